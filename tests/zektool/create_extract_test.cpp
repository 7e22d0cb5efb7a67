// create, list, info, set-info and extract over real trees, read back through the archive
// library, with every item checked by the xz CLI.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "archive/archive_reader.hpp"
#include "zektool/archive/archive_layout.hpp"
#include "zektool/archive/xz_item.hpp"
#include "zektool/util/files.hpp"
#include "zektool_fixture.hpp"

namespace zektool_test {
namespace {

// A name relative to the tree, with the mode it should have both in the listing and after
// extraction.
struct TreeFile {
  std::string name;
  mode_t mode;
};

class ZektoolCreateExtractTest : public ZektoolTest {
 protected:
  // A tree with subdirectories, several modes, an x86 executable, an empty file and a
  // binary file larger than the reader's 256 KiB buffers.
  std::vector<TreeFile> make_tree() {
    // The expected names and modes; they must match what the statements below write.
    std::vector<TreeFile> files = {{"bin/true", 0755},    {"docs/readme.txt", 0644},
                                   {"private/key", 0600}, {"data/random.bin", 0644},
                                   {"empty", 0644},       {"deep/a/b/c/leaf.txt", 0640}};
    fs::create_directories(path("tree/bin"));
    // /bin/true stands as the x86 executable; the mode is then set explicitly, so the expected
    // 0755 holds.
    fs::copy_file("/bin/true", path("tree/bin/true"));
    fs::permissions(path("tree/bin/true"), static_cast<fs::perms>(0755));
    write_file(path("tree/docs/readme.txt"), "read me\n");
    write_file(path("tree/private/key"), "secret", 0600);
    // The fixed seed gives the same 600 KiB of noise on every run. That is more than two 256 KiB
    // buffers, so reading it takes three fills.
    std::mt19937 random(7);
    std::string noise(600 * 1024, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    write_file(path("tree/data/random.bin"), noise);
    write_file(path("tree/empty"), "");
    write_file(path("tree/deep/a/b/c/leaf.txt"), std::string(5000, 'x'), 0640);
    return files;
  }

  // A compressed item for archives laid out by hand: its stored bytes in a scratch file.
  struct StoredItem {
    // A scratch file holding the compressed bytes. std::tmpfile removes it when it is closed.
    zektool::UniqueFile file;
    std::uint32_t length;
    // Every name made from one StoredItem shares the same file and length, so one compressed
    // payload can appear under several names in an archive.
    zektool::Item named(const std::string& name) const {
      return {name, 0644, file.get(), 0, length};
    }
  };
  StoredItem stored_item(const std::string& content) {
    write_file(path("payload"), content);
    StoredItem item{zektool::UniqueFile(std::tmpfile()), 0};
    // The stored length is cut to 32 bits; the payloads used here are tiny.
    item.length = static_cast<std::uint32_t>(zektool::compress_file_to_item(
        path("payload"), zektool::CompressionLevel{}, item.file.get()));
    return item;
  }
};

TEST_F(ZektoolCreateExtractTest, RealTreeRoundTripsWithBytesAndModes) {
  std::vector<TreeFile> files = make_tree();
  std::string archive = path("tree.zek");
  // "." takes the whole tree, including the empty file and the deep subdirectories.
  ASSERT_EQ(zektool({"create", archive, "--channel", "beta", "--version", "64.0.1", "-C",
                     path("tree"), "."})
                .status,
            0);

  RunResult listed = zektool({"list", archive});
  ASSERT_EQ(listed.status, 0) << listed.err;
  for (const TreeFile& file : files) {
    char mode[8];
    // Formats the expected mode as four octal digits, so 0755 is looked for as "0755".
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(file.mode));
    EXPECT_NE(listed.out.find(mode), std::string::npos) << file.name;
    EXPECT_NE(listed.out.find(" " + file.name + "\n"), std::string::npos) << file.name;
  }

  // An existing file with other contents checks that extraction overwrites it.
  write_file(path("out/docs/readme.txt"), "an older file that extraction replaces");
  RunResult extracted = zektool({"extract", archive, path("out")});
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  for (const TreeFile& file : files) {
    EXPECT_EQ(read_file(path("out/" + file.name)), read_file(path("tree/" + file.name)))
        << file.name;
    EXPECT_EQ(mode_of(path("out/" + file.name)), file.mode) << file.name;
  }
}

TEST_F(ZektoolCreateExtractTest, ItemsAreCrc64XzStreamsWithTheX86FilterOnlyForX86Executables) {
  make_tree();
  std::string archive = path("tree.zek");
  // Only bin and docs go in, which gives one x86 executable and one text file.
  ASSERT_EQ(zektool({"create", archive, "--channel", "beta", "--version", "1", "-C", path("tree"),
                     "bin", "docs"})
                .status,
            0);

  struct Case {
    std::string name;
    bool x86;
  };
  for (const Case& item : {Case{"bin/true", true}, Case{"docs/readme.txt", false}}) {
    std::string stream_file = path("item.xz");
    // The raw stored bytes of the item are written to a file so the xz command-line tool can read
    // them.
    write_file(stream_file, stored_bytes(archive, item.name));
    EXPECT_EQ(shell("xz -t " + stream_file), 0) << item.name;
    std::string listing = path("item.list");
    // --robot -lvv prints each stream's check type and filter chain in a form that can be
    // searched.
    ASSERT_EQ(shell("xz --robot -lvv " + stream_file + " > " + listing), 0);
    std::string text = read_file(listing);
    EXPECT_NE(text.find("CRC64"), std::string::npos) << text;
    // "--x86" must appear exactly when the item is the executable.
    EXPECT_EQ(text.find("--x86") != std::string::npos, item.x86) << text;
  }
}

TEST_F(ZektoolCreateExtractTest, X86ElfDetection) {
  std::string elf_head = read_file("/bin/true").substr(0, 64);
  auto bytes = [](std::string text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
  std::vector<std::uint8_t> x86_64 = bytes(elf_head);
  std::vector<std::uint8_t> i386 = x86_64;
  // ELF bytes 18 and 19 are the little-endian machine field: 3 is i386 (still x86), 40 is ARM,
  // which must be refused.
  i386[18] = 3;
  i386[19] = 0;
  std::vector<std::uint8_t> arm = x86_64;
  arm[18] = 40;
  std::vector<std::uint8_t> big_endian = x86_64;
  // Byte 5 is the ELF data encoding; 2 marks big-endian, which is refused even when the machine
  // field says x86.
  big_endian[5] = 2;
  EXPECT_TRUE(zektool::is_x86_elf(x86_64));
  EXPECT_TRUE(zektool::is_x86_elf(i386));
  EXPECT_FALSE(zektool::is_x86_elf(arm));
  EXPECT_FALSE(zektool::is_x86_elf(big_endian));
  EXPECT_FALSE(zektool::is_x86_elf(bytes("#!/bin/sh\n echo not an executable")));
  // Nineteen bytes end partway through the two-byte machine field, so the check must say no.
  EXPECT_FALSE(zektool::is_x86_elf(std::vector<std::uint8_t>(x86_64.begin(), x86_64.begin() + 19)));
}

TEST_F(ZektoolCreateExtractTest, InfoAndSetInfoAreReadByTheUpdatersAcceptanceCheck) {
  std::string archive = make_archive();
  RunResult info = zektool({"info", archive});
  // make_archive builds release 64.0 with two items and no signatures.
  EXPECT_EQ(info.out, "channel: release\nversion: 64.0\nsignatures: 0\nitems: 2\n");

  std::string changed = path("changed.zek");
  ASSERT_EQ(
      zektool({"set-info", archive, changed, "--channel", "nightly", "--version", "65.0a1"}).status,
      0);
  EXPECT_EQ(zektool({"info", changed}).out,
            "channel: nightly\nversion: 65.0a1\nsignatures: 0\nitems: 2\n");

  UpdateArchiveReader reader;
  ASSERT_EQ(reader.open_archive(changed.c_str()), 0);
  // 22 comes back when the archive's channel, nightly, is not in the accepted list.
  EXPECT_EQ(reader.check_acceptance("release", "63.0"), 22);
  // A comma-separated list accepts the archive when nightly is among its channels.
  EXPECT_EQ(reader.check_acceptance("release, nightly", "63.0"), 0);
  // The channel matches here, but version 66 against the archive's 65.0a1 gives 23.
  EXPECT_EQ(reader.check_acceptance("nightly", "66"), 23);
  std::string manifest = path("manifest.out");
  ASSERT_EQ(reader.extract_to_file("manifest", manifest.c_str()), 0);
  // set-info changes only the product information; the items, here the manifest, come through
  // unchanged.
  EXPECT_EQ(read_file(manifest), "add \"a\"\n");
}

TEST_F(ZektoolCreateExtractTest, SetInfoKeepsBlocksOfOtherIdsAndReplacesTheProductInformation) {
  // An archive whose product information follows a block of another ID.
  StoredItem payload = stored_item("payload");
  zektool::ArchiveLayout layout;
  // Block 1 holds the product information, channel and version each ended by a NUL ("old" and
  // "1"); block 7 is an ID the tool does not interpret.
  layout.blocks = {{7, {1, 2, 3}}, {1, {'o', 'l', 'd', 0, '1', 0}}};
  layout.items = {payload.named("payload")};
  std::string archive = path("blocks.zek");
  zektool::write_archive_file(layout, archive);
  EXPECT_EQ(zektool({"info", archive}).out, "channel: old\nversion: 1\nsignatures: 0\nitems: 1\n");

  std::string changed = path("changed.zek");
  ASSERT_EQ(zektool({"set-info", archive, changed, "--channel", "new", "--version", "2"}).status,
            0);
  EXPECT_EQ(zektool({"info", changed}).out, "channel: new\nversion: 2\nsignatures: 0\nitems: 1\n");
  // The other block stays, in its place, ahead of the product information.
  std::string bytes = read_file(changed);
  // The 4 + 11 bytes from offset 20 end with ID 7 and its payload 1, 2, 3, so that block is still
  // first and unchanged.
  EXPECT_EQ(bytes.substr(20, 4 + 11), std::string("\0\0\0\2\0\0\0\x0b\0\0\0\x07\1\2\3", 15));
  ASSERT_EQ(zektool({"extract", changed, path("out")}).status, 0);
  EXPECT_EQ(read_file(path("out/payload")), "payload");
}

TEST_F(ZektoolCreateExtractTest, ExtractRefusesNamesThatWouldEscapeTheDirectory) {
  StoredItem escaped = stored_item("escaped");
  fs::create_directories(path("outside"));
  fs::create_directories(path("dest"));
  // dest/link leads to a directory outside dest, and dest/leaf to a file there that does not yet
  // exist; writing through either would put data in outside.
  fs::create_directory_symlink(path("outside"), path("dest/link"));
  fs::create_symlink(path("outside/target"), path("dest/leaf"));

  struct Case {
    std::string name;
    std::string message;
  };
  const Case cases[] = {
      {path("outside/absolute"), "is absolute"},
      {"../outside/up", "leaves the destination directory"},
      {"sub/../../outside/up", "leaves the destination directory"},
      {"link/through", "symbolic link"},
      {"leaf", "symbolic link"},
      {"./", "names no file"},
  };
  for (const Case& bad : cases) {
    zektool::ArchiveLayout layout;
    layout.blocks = {{1, {'c', 0, '1', 0}}};
    // fine.txt always comes first, so every failure happens after a harmless item could already
    // have been written.
    layout.items = {escaped.named("fine.txt"), escaped.named(bad.name)};
    std::string archive = path("bad.zek");
    zektool::write_archive_file(layout, archive);
    RunResult result = zektool({"extract", archive, path("dest")});
    EXPECT_EQ(result.status, 1) << bad.name;
    EXPECT_NE(result.err.find(bad.message), std::string::npos) << result.err;
  }
  // Nothing from any case may land in outside, whether by "..", an absolute name or a link.
  EXPECT_TRUE(fs::is_empty(path("outside")));
  // Names are checked before anything is written; links are found while writing.
  EXPECT_TRUE(fs::exists(path("dest/fine.txt")));
}

TEST_F(ZektoolCreateExtractTest, CreateRefusesWhatItCannotStore) {
  write_file(path("tree/file"), "x");
  fs::create_symlink("file", path("tree/link"));
  fs::create_directories(path("tree/empty-dir"));
  struct Case {
    std::vector<std::string> paths;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"link"}, 1, "not a regular file or directory"},
      {{"."}, 1, "not a regular file or directory"},
      {{"missing"}, 1, "cannot examine"},
      {{"file", "./file"}, 1, "given more than once"},
      {{"empty-dir"}, 1, "no files"},
      {{"/etc/hostname"}, 2, "is absolute"},
      {{"../tree/file"}, 2, "leaves the base directory"},
  };
  for (const Case& bad : cases) {
    std::vector<std::string> args = {"create", path("out.zek"), "--channel", "c", "--version", "1",
                                     "-C",     path("tree")};
    args.insert(args.end(), bad.paths.begin(), bad.paths.end());
    RunResult result = zektool(args);
    EXPECT_EQ(result.status, bad.status) << bad.paths.front();
    EXPECT_NE(result.err.find(bad.message), std::string::npos) << result.err;
    // No failed create may leave a partial archive behind.
    EXPECT_FALSE(fs::exists(path("out.zek")));
  }
}

}  // namespace
}  // namespace zektool_test
