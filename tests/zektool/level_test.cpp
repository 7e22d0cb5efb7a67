// --level: at every level the items of `create` and `make-update` come back whole through
// `extract` and through the updater's archive reader, on any number of threads the same bytes;
// without the option the archive is the one that 6e makes; and the largest dictionary that a
// level declares is within what the updater decodes.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "archive/archive_reader.hpp"
#include "zektool_fixture.hpp"

namespace zektool_test {
namespace {

// 256 KiB of lines that do not repeat: compressible, and more so at a higher level.
std::string varied_text() {
  std::string text;
  std::uint32_t state = 2024;
  while (text.size() < (256 << 10)) {
    state = state * 1103515245u + 12345u;
    text += "entry " + std::to_string(state % 100000) + " of " + std::to_string(state >> 20) + "\n";
  }
  return text;
}

class LevelTest : public ZektoolTest {
 protected:
  // The new tree (an x86 executable, text, noise, an empty file) and an old one whose text
  // differs by one line, so that make-update stores a patch as well as adds.
  void make_trees() {
    fs::create_directories(path("new/bin"));
    fs::copy_file("/bin/true", path("new/bin/true"));
    fs::permissions(path("new/bin/true"), static_cast<fs::perms>(0755));
    const std::string text = varied_text();
    write_file(path("new/docs/text.txt"), text);
    std::mt19937 random(11);
    std::string noise(64 * 1024, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    write_file(path("new/data/noise.bin"), noise, 0600);
    write_file(path("new/empty"), "");
    std::string old_text = text;
    old_text.replace(text.size() / 2, 5, "EDIT!");
    write_file(path("old/docs/text.txt"), old_text);
  }

  RunResult create(const std::string& out, const std::vector<std::string>& options) {
    std::vector<std::string> args = {"create", out, "--channel", "release", "--version", "64.0",
                                     "-C",     path("new")};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(".");
    return zektool(args);
  }

  RunResult make_update(const std::string& out, const std::vector<std::string>& options) {
    std::vector<std::string> args = {"make-update", "--from",    path("old"), "--to",
                                     path("new"),   "--out",     out,         "--channel",
                                     "release",     "--version", "64.0"};
    args.insert(args.end(), options.begin(), options.end());
    return zektool(args);
  }

  // Extracts `archive` into `dir` with zektool, then reads every item again with the updater's
  // reader and expects the same bytes; `expected_dir` holds what the items must contain.
  void expect_round_trip(const std::string& archive, const std::string& dir,
                         const std::string& expected_dir) {
    RunResult extracted = zektool({"extract", archive, dir});
    ASSERT_EQ(extracted.status, 0) << archive << '\n' << extracted.err;
    UpdateArchiveReader reader;
    ASSERT_EQ(reader.open_archive(archive.c_str()), 0) << archive;
    const std::string decoded = path("decoded");
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      const std::string name = fs::relative(entry.path(), dir).string();
      const std::string bytes = read_file(entry.path().string());
      EXPECT_EQ(bytes, read_file(expected_dir + "/" + name)) << archive << ": " << name;
      EXPECT_EQ(reader.extract_to_file(name.c_str(), decoded.c_str()), 0) << archive << ": " << name;
      EXPECT_EQ(read_file(decoded), bytes) << archive << ": " << name;
    }
  }
};

TEST_F(LevelTest, EveryLevelRoundTripsThroughExtractAndTheUpdatersReaderOnAnyThreadCount) {
  make_trees();
  // The update made at the default level is the reference for what every level's update holds.
  ASSERT_EQ(make_update(path("update-default.zek"), {}).status, 0);
  ASSERT_EQ(zektool({"extract", path("update-default.zek"), path("update-default")}).status, 0);

  std::vector<std::string> levels;
  for (char digit = '0'; digit <= '9'; ++digit) {
    levels.push_back(std::string(1, digit));
    levels.push_back(std::string(1, digit) + "e");
  }
  for (const std::string& level : levels) {
    SCOPED_TRACE("--level " + level);
    const std::string one_thread = path("create-" + level + "-1.zek");
    const std::string three_threads = path("create-" + level + "-3.zek");
    const std::string update = path("update-" + level + ".zek");
    RunResult created = create(one_thread, {"--level", level, "--threads", "1"});
    ASSERT_EQ(created.status, 0) << created.err;
    ASSERT_EQ(create(three_threads, {"--level", level, "--threads", "3"}).status, 0);
    RunResult made = make_update(update, {"--level", level, "--threads", "2"});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out, "added 3, patched 1, removed 0, directories removed 0\n");

    EXPECT_EQ(read_file(one_thread), read_file(three_threads));
    expect_round_trip(one_thread, path("created-" + level), path("new"));
    expect_round_trip(update, path("updated-" + level), path("update-default"));
  }
  // The option takes effect: the fastest level stores this tree in more bytes than the default.
  EXPECT_GT(fs::file_size(path("create-0-1.zek")), fs::file_size(path("create-6e-1.zek")));
  EXPECT_GT(fs::file_size(path("update-0.zek")), fs::file_size(path("update-6e.zek")));
}

TEST_F(LevelTest, WithoutTheOptionTheArchiveIsTheOneThatLevel6eMakes) {
  make_trees();
  ASSERT_EQ(create(path("default.zek"), {}).status, 0);
  ASSERT_EQ(create(path("6e.zek"), {"--level", "6e"}).status, 0);
  ASSERT_EQ(create(path("6.zek"), {"--level", "6"}).status, 0);
  EXPECT_EQ(read_file(path("default.zek")), read_file(path("6e.zek")));
  EXPECT_NE(read_file(path("default.zek")), read_file(path("6.zek")));

  ASSERT_EQ(make_update(path("update-default.zek"), {}).status, 0);
  ASSERT_EQ(make_update(path("update-6e.zek"), {"--level", "6e"}).status, 0);
  EXPECT_EQ(read_file(path("update-default.zek")), read_file(path("update-6e.zek")));
}

// Level 9 declares the largest dictionary, 64 MiB, once a file is large enough to use it; the
// updater's reader, which decodes with its own dictionary limit, reads the item back.
TEST_F(LevelTest, Level9sDictionaryIsWithinTheUpdatersLimit) {
  const std::string big = path("big/zeros");
  fs::create_directories(path("big"));
  std::ofstream(big).close();
  fs::resize_file(big, (64 << 20) + 1);
  const std::string archive = path("big.zek");
  RunResult created = zektool({"create", archive, "--channel", "release", "--version", "64.0",
                               "--level", "9", "--threads", "1", "-C", path("big"), "."});
  ASSERT_EQ(created.status, 0) << created.err;

  write_file(path("item.xz"), stored_bytes(archive, "zeros"));
  ASSERT_EQ(shell("xz --robot -lvv " + path("item.xz") + " > " + path("item.list")), 0);
  EXPECT_NE(read_file(path("item.list")).find("--lzma2=dict=64MiB"), std::string::npos)
      << read_file(path("item.list"));
  UpdateArchiveReader reader;
  ASSERT_EQ(reader.open_archive(archive.c_str()), 0);
  const std::string decoded = path("decoded");
  ASSERT_EQ(reader.extract_to_file("zeros", decoded.c_str()), 0);
  EXPECT_EQ(fs::file_size(decoded), fs::file_size(big));
  EXPECT_EQ(read_file(decoded), read_file(big));
}

}  // namespace
}  // namespace zektool_test
