// zektool make-update on small trees: the manifest, items and precomplete list it writes, and
// the trees it refuses with a message naming the path.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zektool_fixture.hpp"

namespace zektool_test {
namespace {

// 64 KiB of lines that do not repeat, so that only a patch stores a small change compactly.
std::string varied_text() {
  std::string text;
  // Unsigned arithmetic wraps modulo 2^32, so the sequence is fixed and repeats no line within 64
  // KiB.
  std::uint32_t state = 12345;
  while (text.size() < (64 << 10)) {
    state = state * 1103515245u + 12345u;
    text += "line " + std::to_string(state) + " " + std::to_string(state >> 7) + "\n";
  }
  return text;
}

class MakeUpdateTest : public ZektoolTest {
 protected:
  std::string old_dir() { return path("old"); }
  std::string new_dir() { return path("new"); }

  RunResult make_update(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"make-update", "--from",    old_dir(),     "--to",
                                     new_dir(),     "--out",     path("u.zek"), "--channel",
                                     "release",     "--version", "64.0"};
    // Extra options go after the fixed ones, so a test can add flags or a stray argument.
    args.insert(args.end(), more.begin(), more.end());
    return zektool(args);
  }

  // Extracts the archive made by make_update() into "x".
  void extract() {
    RunResult extracted = zektool({"extract", path("u.zek"), path("x")});
    // An ASSERT here returns only from extract(); the calling test keeps running and fails on its
    // next checks.
    ASSERT_EQ(extracted.status, 0) << extracted.err;
  }

  // Two versions: a tiny file changed, a large one changed by one line, one unchanged, one
  // with a new mode, one added in a new directory, one removed with its directory.
  void make_versions() {
    const std::string text = varied_text();
    std::string changed = text;
    // Replaces four bytes in place, so the length stays the same and only a patch stores the
    // change compactly.
    changed.replace(text.size() / 2, 4, "EDIT");
    write_file(old_dir() + "/a.txt", "one\n");
    write_file(old_dir() + "/big.txt", text);
    write_file(old_dir() + "/keep.txt", "kept\n");
    write_file(old_dir() + "/mode.sh", "#!/bin/sh\n");
    write_file(old_dir() + "/gone/x", "x\n");
    write_file(new_dir() + "/a.txt", "two\n");
    write_file(new_dir() + "/big.txt", changed);
    write_file(new_dir() + "/keep.txt", "kept\n");
    // Same contents with a new mode, which the update must carry as an add.
    write_file(new_dir() + "/mode.sh", "#!/bin/sh\n", 0755);
    write_file(new_dir() + "/sub/new.txt", "new\n", 0600);
  }
};

TEST_F(MakeUpdateTest, PartialUpdateAddsPatchesAndRemovesWhatChanged) {
  make_versions();
  RunResult made = make_update();
  ASSERT_EQ(made.status, 0) << made.err;
  // Added: a.txt, mode.sh and sub/new.txt; patched: big.txt; removed: gone/x; and its directory
  // gone.
  EXPECT_EQ(made.out, "added 3, patched 1, removed 1, directories removed 1\n");
  extract();
  // Removals come first, then adds and patches in name order, with the patch stored under
  // updatev3.patches, then the rmdir lines.
  EXPECT_EQ(read_file(path("x/updatev3.manifest")),
            "remove \"gone/x\"\n"
            "add \"a.txt\"\n"
            "patch \"updatev3.patches/big.txt\" \"big.txt\"\n"
            "add \"mode.sh\"\n"
            "add \"sub/new.txt\"\n"
            "rmdir \"gone/\"\n");
  EXPECT_EQ(mode_of(path("x/mode.sh")), 0755u);
  EXPECT_EQ(mode_of(path("x/sub/new.txt")), 0600u);
  // An unchanged file is not carried, and a partial update writes no precomplete.
  EXPECT_FALSE(fs::exists(path("x/keep.txt")));
  EXPECT_FALSE(fs::exists(path("x/precomplete")));
  // The stored patch rebuilds the new file from the old one.
  RunResult patched = zektool(
      {"patch", old_dir() + "/big.txt", path("x/updatev3.patches/big.txt"), path("rebuilt")});
  ASSERT_EQ(patched.status, 0) << patched.err;
  EXPECT_EQ(read_file(path("rebuilt")), read_file(new_dir() + "/big.txt"));
}

TEST_F(MakeUpdateTest, CompleteUpdateAddsEveryFileAndListsWhatTheNextOneRemoves) {
  make_versions();
  // The stale list in the new tree must not survive; the update writes its own.
  write_file(new_dir() + "/precomplete", "remove \"stale\"\n");  // replaced by the update's own
  RunResult made = make_update({"--complete"});
  ASSERT_EQ(made.status, 0) << made.err;
  extract();
  EXPECT_EQ(read_file(path("x/updatev3.manifest")),
            "type \"complete\"\n"
            "remove \"gone/x\"\n"
            "add \"a.txt\"\n"
            "add \"big.txt\"\n"
            "add \"keep.txt\"\n"
            "add \"mode.sh\"\n"
            "add \"sub/new.txt\"\n"
            "add \"precomplete\"\n"
            "rmdir \"gone/\"\n");
  // Lists every file of the new tree in name order, itself included, then its subdirectories.
  EXPECT_EQ(read_file(path("x/precomplete")),
            "remove \"a.txt\"\n"
            "remove \"big.txt\"\n"
            "remove \"keep.txt\"\n"
            "remove \"mode.sh\"\n"
            "remove \"precomplete\"\n"
            "remove \"sub/new.txt\"\n"
            "rmdir \"sub/\"\n");
  // The written precomplete gets 0644 whatever mode the new tree had.
  EXPECT_EQ(mode_of(path("x/precomplete")), 0644u);
}

TEST_F(MakeUpdateTest, SignsWithTheGivenKey) {
  make_versions();
  ASSERT_EQ(make_update({"--key", UPDATER_DEV_PRIMARY_KEY}).status, 0);
  RunResult verified = zektool({"verify", path("u.zek"), "--cert", UPDATER_DEV_PRIMARY_CERT});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}

// Passed to each lay_out function, since those lambdas capture nothing from the fixture.
struct Trees {
  std::string old_dir;
  std::string new_dir;
};

struct Refusal {
  const char* name;
  std::function<void(const Trees&)> lay_out;  // changes made to the two versions
  std::vector<std::string> options;
  std::string message;  // found in the error output
};

TEST_F(MakeUpdateTest, RefusesTreesThatAnUpdateCannotCarry) {
  // Built inside the test so the expected messages can include the fixture's directory paths.
  const std::vector<Refusal> refusals = {
      {"symlink in the new tree",
       [](const Trees& t) { fs::create_symlink("a.txt", t.new_dir + "/link"); },
       {},
       "not a regular file or directory: " + new_dir() + "/link"},
      {"symlink in the old tree",
       [](const Trees& t) { fs::create_symlink("gone", t.old_dir + "/dirlink"); },
       {},
       "not a regular file or directory: " + old_dir() + "/dirlink"},
      {"fifo in the new tree",
       [](const Trees& t) { ASSERT_EQ(mkfifo((t.new_dir + "/fifo").c_str(), 0644), 0); },
       {},
       "not a regular file or directory: " + new_dir() + "/fifo"},
      {"double quote in a name",
       [](const Trees& t) { write_file(t.new_dir + "/say \"hi\"", "x"); },
       {},
       "cannot name \"say \"hi\"\" in a manifest"},
      {"line feed in a removed name",
       [](const Trees& t) { write_file(t.old_dir + "/two\nlines", "x"); },
       {},
       "paths there cannot hold a double quote or a line break"},
      {"two dots in a name",
       [](const Trees& t) { write_file(t.new_dir + "/a..b", "x"); },
       {},
       "cannot name a..b in a manifest: the updater refuses any \"..\""},
      {"the manifest's name",
       [](const Trees& t) { write_file(t.new_dir + "/updatev3.manifest", "x"); },
       {},
       "the name updatev3.manifest is reserved"},
      {"the patches' name",
       [](const Trees& t) { write_file(t.new_dir + "/updatev3.patches/big.txt", "x"); },
       {},
       "the name updatev3.patches is reserved"},
      {"a directory turned into a file",
       [](const Trees& t) { write_file(t.new_dir + "/gone", "x"); },
       {},
       "cannot turn a directory into a file"},
      {"an empty new directory",
       [](const Trees& t) { fs::create_directories(t.new_dir + "/empty/inner"); },
       {},
       "directory empty of the new tree holds no file"},
      {"precomplete as a directory",
       [](const Trees& t) { write_file(t.new_dir + "/precomplete/x", "x"); },
       {"--complete"},
       "the new tree has a directory of that name"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    // Each refusal starts from freshly laid out trees, so one case's changes never reach the next.
    fs::remove_all(old_dir());
    fs::remove_all(new_dir());
    make_versions();
    // An ASSERT inside lay_out returns only from that lambda, so the refusal is still run.
    refusal.lay_out({old_dir(), new_dir()});
    RunResult made = make_update(refusal.options);
    EXPECT_EQ(made.status, 1);
    EXPECT_NE(made.err.find(refusal.message), std::string::npos) << made.err;
    // A refused tree must leave no archive behind.
    EXPECT_FALSE(fs::exists(path("u.zek")));
  }
}

TEST_F(MakeUpdateTest, IdenticalTreesMakeNoUpdate) {
  write_file(old_dir() + "/same", "same\n");
  write_file(new_dir() + "/same", "same\n");
  RunResult made = make_update();
  // Status 1, not 2: the arguments are valid and the refusal comes from the trees.
  EXPECT_EQ(made.status, 1);
  EXPECT_EQ(made.err,
            "zektool: make-update: the two trees hold the same files: nothing to update\n");
}

TEST_F(MakeUpdateTest, CommandLineFaultsAreUsageErrors) {
  make_versions();
  // Without --from the command line is incomplete, which is a usage error with status 2.
  EXPECT_EQ(zektool({"make-update", "--to", new_dir(), "--out", path("u.zek"), "--channel", "r",
                     "--version", "1"})
                .status,
            2);
  // A thread count of zero and a stray positional argument are also treated as usage errors.
  EXPECT_EQ(make_update({"--threads", "0"}).status, 2);
  EXPECT_EQ(make_update({"extra"}).status, 2);
}

}  // namespace
}  // namespace zektool_test
