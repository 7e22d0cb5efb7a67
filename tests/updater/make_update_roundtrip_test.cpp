// Updates made by `zektool make-update` from two versions of a tree of this machine's binaries,
// applied by the real updater: the installation ends up exactly as the new tree, modes
// included, in place and staged (then swapped in by a replace request), partial and complete.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "updater_test.hpp"

namespace update_test {
namespace {

namespace fs = std::filesystem;

// Regular files of /usr/bin between 16 KiB and 1 MiB, in name order, up to `count`: real
// machine code, as the updates of an installation carry.
std::vector<fs::path> real_binaries(std::size_t count) {
  std::vector<fs::path> found;
  for (const fs::directory_entry& entry : fs::directory_iterator("/usr/bin")) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_symlink() && entry.is_regular_file() && entry.file_size() >= (16 << 10) &&
        entry.file_size() <= (1 << 20) && name.find_first_of("\".") == std::string::npos) {
      found.push_back(entry.path());
    }
  }
  std::sort(found.begin(), found.end());
  if (found.size() > count) found.resize(count);
  return found;
}

void copy_binary(const fs::path& from, const fs::path& to, fs::perms mode = fs::perms(0755)) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to);
  fs::permissions(to, mode);
}

// A few bytes changed in place, as a rebuild changes addresses: the update patches such files.
void flip_bytes(const fs::path& file) {
  std::string bytes = *read_optional(file.string());
  for (std::size_t at = bytes.size() / 3; at < bytes.size(); at += bytes.size() / 5)
    bytes[at] ^= 0x5a;
  write_bytes(file.string(), bytes);
}

// Two versions of an installation: files changed (patched), with a new mode (added whole),
// unchanged, added, removed, moved between directories, and a directory removed with its
// subdirectory.
void make_versions(const fs::path& old_dir, const fs::path& new_dir) {
  const std::vector<fs::path> bins = real_binaries(12);
  ASSERT_EQ(bins.size(), 12u) << "/usr/bin holds too few programs";
  for (std::size_t i = 0; i < 4; ++i) copy_binary(bins[i], old_dir / "bin" / bins[i].filename());
  copy_binary(bins[4], old_dir / "lib/moved", fs::perms(0644));
  copy_binary(bins[5], old_dir / "lib/kept", fs::perms(0644));
  copy_binary(bins[6], old_dir / "plugins/old/one");
  copy_binary(bins[7], old_dir / "plugins/old/deeper/two");
  write_bytes((old_dir / "readme.txt").string(), "version 1\n");

  fs::copy(old_dir, new_dir, fs::copy_options::recursive);
  flip_bytes(new_dir / "bin" / bins[0].filename());
  flip_bytes(new_dir / "bin" / bins[1].filename());
  fs::permissions(new_dir / "bin" / bins[2].filename(), fs::perms(0700));
  fs::remove(new_dir / "bin" / bins[3].filename());
  fs::rename(new_dir / "lib/moved", new_dir / "bin/moved");
  fs::remove_all(new_dir / "plugins/old");
  copy_binary(bins[8], new_dir / "plugins/new/three");
  copy_binary(bins[9], new_dir / "bin" / bins[9].filename(), fs::perms(0750));
  write_bytes((new_dir / "readme.txt").string(), "version 2, longer\n");
}

// One line per entry with a digest of its contents, so that a difference prints briefly.
std::vector<std::string> summary(const Tree& tree) {
  std::vector<std::string> lines;
  for (const TreeEntry& entry : tree) {
    lines.push_back(entry.path + " kind " + std::to_string(static_cast<int>(entry.kind)) +
                    " mode " + std::to_string(entry.mode) + " size " +
                    std::to_string(entry.data.size()) + " digest " +
                    std::to_string(std::hash<std::string>()(entry.data)));
  }
  return lines;
}

// The installation without the file that a complete update leaves at its root.
Tree without_precomplete(Tree tree) {
  std::erase_if(tree, [](const TreeEntry& entry) { return entry.path == "precomplete"; });
  return tree;
}

struct Case {
  const char* name;
  bool staged;
  bool complete;
};

class MakeUpdateRoundTrip : public UpdaterTest, public ::testing::WithParamInterface<Case> {
 protected:
  std::string old_dir() const { return ws_.path("v1"); }
  std::string new_dir() const { return ws_.path("v2"); }

  // make-update into the patch directory, signed with the development key.
  RunResult make_update(const std::string& from, const std::string& to, bool complete) const {
    std::vector<std::string> args = {"make-update",
                                     "--from",
                                     from,
                                     "--to",
                                     to,
                                     "--out",
                                     ws_.patch_dir() + "/update.zek",
                                     "--channel",
                                     "release",
                                     "--version",
                                     "64.0",
                                     "--key",
                                     UPDATER_DEV_PRIMARY_KEY};
    if (complete) args.push_back("--complete");
    return run_program(ZEKTOOL_PROGRAM, args);
  }

  // Applies the archive in the patch directory as the case says; the final status text.
  std::string apply(bool staged) const {
    if (!staged) {
      RunResult result = run_in_place();
      EXPECT_EQ(result.exit_code, 0) << result.err;
      return ws_.status().value_or("none");
    }
    const std::string staging = ws_.install_dir() + "/updated";
    RunResult result = run_updater({ws_.patch_dir(), ws_.install_dir(), staging, "-1"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(ws_.status(), "applied\n") << ws_.log().value_or("");
    result = run_updater({ws_.patch_dir(), ws_.install_dir(), staging, "0/replace"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return ws_.status().value_or("none");
  }
};

TEST_P(MakeUpdateRoundTrip, TheUpdatedInstallationIsTheNewTree) {
  const Case& c = GetParam();
  make_versions(old_dir(), new_dir());
  fs::copy(old_dir(), ws_.install_dir(), fs::copy_options::recursive);

  RunResult made = make_update(old_dir(), new_dir(), c.complete);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(made.out, c.complete ? "added 9, patched 0, removed 4, directories removed 2\n"
                                 : "added 5, patched 2, removed 4, directories removed 2\n");
  EXPECT_EQ(apply(c.staged), "succeeded\n") << ws_.log().value_or("");

  const Tree installed = snapshot_tree(ws_.install_dir());
  EXPECT_EQ(summary(without_precomplete(installed)), summary(snapshot_tree(new_dir())));
  if (c.complete) {
    const std::string precomplete = read_optional(ws_.install_dir() + "/precomplete").value();
    EXPECT_NE(precomplete.find("remove \"readme.txt\"\n"), std::string::npos) << precomplete;
    EXPECT_NE(precomplete.find("rmdir \"plugins/new/\"\nrmdir \"bin/\"\n"), std::string::npos)
        << precomplete;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, MakeUpdateRoundTrip,
    ::testing::Values(Case{"InPlacePartial", false, false}, Case{"InPlaceComplete", false, true},
                      Case{"StagedPartial", true, false}, Case{"StagedComplete", true, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A complete update made against an empty tree fits any installed version: the precomplete
// list that the previous complete update left removes what the new version no longer has.
TEST_F(MakeUpdateRoundTrip, PrecompleteListOfThePreviousCompleteUpdateRemovesWhatIsGone) {
  make_versions(old_dir(), new_dir());
  const std::string empty = ws_.path("empty");
  fs::create_directories(empty);
  fs::create_directories(ws_.install_dir());

  ASSERT_EQ(make_update(empty, old_dir(), true).exit_code, 0);
  ASSERT_EQ(apply(false), "succeeded\n") << ws_.log().value_or("");
  ASSERT_EQ(summary(without_precomplete(snapshot_tree(ws_.install_dir()))),
            summary(snapshot_tree(old_dir())));

  RunResult made = make_update(empty, new_dir(), true);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(made.out, "added 9, patched 0, removed 0, directories removed 0\n");
  EXPECT_EQ(apply(false), "succeeded\n") << ws_.log().value_or("");
  EXPECT_EQ(summary(without_precomplete(snapshot_tree(ws_.install_dir()))),
            summary(snapshot_tree(new_dir())));
}

}  // namespace
}  // namespace update_test
