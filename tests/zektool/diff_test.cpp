// The patch generator round-tripping real binaries through apply_patch, and the diff and patch
// commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "archive/patch.hpp"
#include "patch_application.hpp"
#include "temp_dir.hpp"
#include "zektool/commands/dispatcher.hpp"
#include "zektool/diff/patch_generator.hpp"
#include "zektool/diff/suffix_matcher.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Reads the whole file as bytes; the extra parentheses around the first iterator keep the line
// from parsing as a function declaration, and a file that cannot be opened yields an empty vector.
Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before the next line runs.
void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// What a rebuild does to a program: changed words, inserted and deleted runs.
Bytes edited(const Bytes& old, unsigned seed) {
  // A fixed seed gives the same edits on every run, so a failing case can be reproduced.
  std::mt19937 rng(seed);
  Bytes out;
  size_t i = 0;
  while (i < old.size()) {
    // Copies an unchanged run of 200 to 599 bytes, clipped to what is left: with i at 1000 in a
    // 1100-byte source the run is 100 bytes.
    const size_t gap = std::min<size_t>(old.size() - i, 200 + rng() % 400);
    out.insert(out.end(), old.begin() + i, old.begin() + i + gap);
    i += gap;
    // One time in ten inserts, one in ten deletes, and the other eight change a word.
    switch (rng() % 10) {
      case 0:  // insert a run copied from elsewhere, and a few new bytes
        // The copied run starts at a random offset and stops early at the end of the source; the
        // modulo is defined because the loop only runs while the source is non-empty.
        for (size_t n = rng() % 300, at = rng() % old.size(); n > 0 && at < old.size(); --n)
          out.push_back(old[at++]);
        for (int n = 0; n < 5; ++n) out.push_back(static_cast<uint8_t>(rng()));
        break;
      case 1:  // delete a run
        // Skips up to 299 source bytes; if this passes the end, the outer loop simply stops.
        i += rng() % 300;
        break;
      default:  // change a word
        // Each byte gets 1 to 3 added, wrapping modulo 256, so it always differs from the old byte
        // (0xFF plus 1 becomes 0x00).
        for (int n = 0; n < 4 && i < old.size(); ++n, ++i)
          out.push_back(static_cast<uint8_t>(old[i] + 1 + rng() % 3));
    }
  }
  return out;
}

// Makes the patch into a real file and applies it the way the updater does.
zek_test::PatchApplication round_trip(const Bytes& source, const Bytes& target) {
  // The plan is computed first and passed to write_patch; EXPECT rather than ASSERT lets the apply
  // step still run and report its own status.
  FILE* patch = std::tmpfile();
  EXPECT_TRUE(zektool::write_patch(source, target, zektool::plan_patch(source, target), patch));
  // The write leaves the position at the end, so the reader must start from the beginning.
  std::rewind(patch);
  const zek_test::PatchApplication applied = zek_test::apply_patch_file(patch, source);
  std::fclose(patch);
  return applied;
}

// Truncates to `max` bytes; SIZE_MAX keeps the whole file.
Bytes program(const char* path, size_t max) {
  Bytes bytes = read_file(path);
  if (bytes.size() > max) bytes.resize(max);
  return bytes;
}

TEST(PatchGeneratorTest, RoundTripsRealBinaries) {
  // The running test binary and the shell give real machine code, whose rebuilds look like what
  // `edited` produces.
  const Bytes small = program("/proc/self/exe", 300 * 1024);
  const Bytes shell = program("/bin/sh", 200 * 1024);
  Bytes large = program("/proc/self/exe", SIZE_MAX);
  while (large.size() < 3 * 1024 * 1024) large.insert(large.end(), shell.begin(), shell.end());
  struct Case {
    const char* name;
    Bytes source, target;
    bool similar;  // the target is mostly made of the source
  };
  const Case cases[] = {
      {"rebuilt program", small, edited(small, 1), true},
      {"rebuilt program, scanned as two halves", large, edited(large, 2), true},
      {"unrelated programs", shell, small, false},
      {"identical", small, small, true},
      {"from nothing", {}, shell, false},
      {"to nothing", shell, {}, true},
      {"both empty", {}, {}, true},
      {"one byte each", {1}, {2}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const zek_test::PatchApplication r = round_trip(c.source, c.target);
    // ASSERT leaves the whole test, so a bad header skips the remaining cases rather than
    // comparing garbage output.
    ASSERT_EQ(r.header_status, 0);
    ASSERT_EQ(r.apply_status, 0);
    EXPECT_TRUE(r.output == c.target);
    EXPECT_EQ(r.header.source_length, c.source.size());
    EXPECT_EQ(r.header.target_length, c.target.size());
    // A similar target is rebuilt from the source, not shipped in the extra block.
    if (c.similar) {
      // At most 5% of the target may be shipped raw: a 300 KiB target allows 15360 bytes; for "to
      // nothing" this means zero.
      EXPECT_LE(r.header.extra_length, c.target.size() / 20);
    }
  }
}

// A text of 1 MiB or more is indexed as two halves: matches come back with their position in
// the whole text, from either half, and a match across the middle is cut there.
TEST(SuffixMatcherTest, FindsMatchesInEitherHalf) {
  std::mt19937 rng(5);
  // Random bytes make a 64-byte run almost certainly unique, and the odd size makes middle 1572867
  // (3145735 / 2, rounded down).
  Bytes large(3 * 1024 * 1024 + 7);
  for (uint8_t& byte : large) byte = static_cast<uint8_t>(rng());
  // 4096 bytes stays below the split size, so this matcher indexes a single text.
  const Bytes small(large.begin(), large.begin() + 4096);
  const int64_t middle = static_cast<int64_t>(large.size() / 2);
  const int64_t end = static_cast<int64_t>(large.size());
  const zektool::SuffixMatcher small_matcher(small), large_matcher(large);
  struct Case {
    const char* name;
    const Bytes& text;
    const zektool::SuffixMatcher& matcher;
    int64_t start, length;  // the needle: text bytes, then one byte that breaks the match
    int64_t found_length;
  };
  const Case cases[] = {
      {"small text", small, small_matcher, 1000, 64, 64},
      {"first half", large, large_matcher, 1000, 64, 64},
      {"second half", large, large_matcher, middle + 5000, 64, 64},
      {"ends at the middle", large, large_matcher, middle - 64, 64, 64},
      {"starts at the middle", large, large_matcher, middle, 64, 64},
      {"across the middle", large, large_matcher, middle - 10, 40, 10},
      {"end of the text", large, large_matcher, end - 20, 20, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes needle(c.text.begin() + c.start, c.text.begin() + c.start + c.length);
    // The final byte is the following text byte plus one (wrapping), so the match cannot extend
    // past `length`; at the end of the text nothing follows, so any byte will do.
    needle.push_back(static_cast<uint8_t>(c.start + c.length < static_cast<int64_t>(c.text.size())
                                              ? c.text[c.start + c.length] + 1
                                              : 0));
    const zektool::SuffixMatch match = c.matcher.longest_prefix(needle);
    // Positions are offsets in the whole text, even for a match found in the second half; "across
    // the middle" starts 10 bytes before it, so only those 10 bytes match.
    EXPECT_EQ(match.position, c.start);
    EXPECT_EQ(match.length, c.found_length);
  }
}

class PatchCommandsTest : public ::testing::Test {
 protected:
  // Runs the dispatcher in-process; standard output is dropped, and err_ is emptied first so a
  // message left from an earlier call cannot satisfy a later check.
  int zektool(std::vector<std::string> args) {
    std::ostringstream out;
    err_.str("");
    return zektool::run(args, out, err_);
  }
  std::string path(const char* name) const { return (dir_ / name).string(); }

  TempDir temp_;
  // Initialised from temp_, which works only because temp_ is declared first and so is constructed
  // first.
  const fs::path dir_ = temp_.path();
  std::ostringstream err_;
};

TEST_F(PatchCommandsTest, DiffThenPatchRebuildsTheNewFile) {
  const Bytes old_bytes = program("/bin/sh", SIZE_MAX);
  const Bytes new_bytes = edited(old_bytes, 3);
  write_file(path("old"), old_bytes);
  write_file(path("new"), new_bytes);
  ASSERT_EQ(zektool({"diff", path("old"), path("new"), path("patch")}), 0) << err_.str();
  ASSERT_EQ(zektool({"patch", path("old"), path("patch"), path("rebuilt")}), 0) << err_.str();
  EXPECT_TRUE(read_file(path("rebuilt")) == new_bytes);
}

TEST_F(PatchCommandsTest, RefusesWhatItCannotUse) {
  const Bytes old_bytes = program("/bin/sh", 50000);
  Bytes same_size_other = old_bytes;
  // Flipping one bit keeps the length, so the patch fails on the checksum rather than on the size.
  same_size_other[100] ^= 1;
  write_file(path("old"), old_bytes);
  write_file(path("other"), same_size_other);
  // One byte short trips the length check instead.
  write_file(path("shorter"), Bytes(old_bytes.begin(), old_bytes.end() - 1));
  write_file(path("new"), edited(old_bytes, 4));
  write_file(path("not-a-patch"), Bytes(40, 'x'));
  // This patch, from old to new, is the one the first cases try to apply.
  ASSERT_EQ(zektool({"diff", path("old"), path("new"), path("patch")}), 0) << err_.str();

  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {{"patch", path("shorter"), path("patch"), path("out")}, 1, "the patch expects"},
      {{"patch", path("other"), path("patch"), path("out")}, 1, "does not have the checksum"},
      {{"patch", path("old"), path("not-a-patch"), path("out")}, 1, "is not a patch"},
      {{"patch", path("old"), path("missing"), path("out")}, 1, "cannot open"},
      {{"diff", path("missing"), path("new"), path("out")}, 1, "cannot open"},
      {{"diff", path("old"), path("new")}, 2, "expected OLD NEW PATCH"},
      {{"patch", path("old"), path("patch")}, 2, "expected OLD PATCH NEW"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    EXPECT_EQ(zektool(c.args), c.status);
    EXPECT_NE(err_.str().find(c.message), std::string::npos) << err_.str();
    // Every case writes to the same "out", so a file left by any earlier case also fails here.
    EXPECT_FALSE(fs::exists(path("out"))) << "no partial output";
  }
}

}  // namespace
