// The archive reader object: opening, closing and extracting real .xz items made by the xz CLI.
#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "archive/archive_reader.hpp"
#include "archive/coding.hpp"
#include "zek_builder.hpp"

using namespace zek_test;

// The buffer fallback test asks for buffers no allocator can give; under AddressSanitizer or
// ThreadSanitizer such a request must return null instead of aborting, as it does without them.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
// The same allocator setting for a ThreadSanitizer build.
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// Byte i is (7i + i/1000) mod 256; the i/1000 term shifts the sequence every thousand bytes, so
// the data does not repeat every 256 bytes.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 1000) & 0xff);
  return out;
}

// An .xz stream whose block header declares an LZMA2 dictionary property of `value`.
std::string with_dictionary_property(std::string xz, unsigned char value) {
  const std::size_t header = 12;  // the block header follows the stream header
  // The first block header byte encodes its size in four-byte units less one; the header's last
  // four bytes are its CRC32.
  const std::size_t size = (static_cast<unsigned char>(xz[header]) + 1) * 4;
  // Flags byte 0 (one filter, no sizes): ID 0x21, property size 1, then the property.
  EXPECT_EQ(xz.substr(header + 1, 3), std::string("\x00\x21\x01", 3));
  xz[header + 4] = static_cast<char>(value);
  // The CRC32 covers the header without its own four bytes and is stored little-endian; without it
  // the decoder rejects the header before it reads the property.
  std::uint32_t crc = lzma_crc32(reinterpret_cast<const uint8_t*>(xz.data() + header), size - 4, 0);
  for (int i = 0; i < 4; ++i) xz[header + size - 4 + i] = static_cast<char>(crc >> (8 * i));
  return xz;
}

// Each test gets its own temporary directory and reader; `open` writes the archive to the one
// fixed path and fails the test unless opening returns 0.
class ReaderTest : public testing::Test {
 protected:
  std::string archive_path() const { return dir_.file("update.zek"); }
  void open(const std::string& bytes) {
    write_file(archive_path(), bytes);
    ASSERT_EQ(reader_.open_archive(archive_path().c_str()), 0);
  }
  TempDir dir_;
  UpdateArchiveReader reader_;
};

struct ExtractCase {
  const char* what;
  std::string stored;
  int result;
  std::string content;  // expected file content
};

}  // namespace

// The statuses here are 0 when decoded, 39 when the stream is rejected or incomplete, and 40 for
// an empty stored item, which still leaves an empty file.
TEST_F(ReaderTest, ExtractToFileResults) {
  const std::string text = "add \"bin/app\"\n";
  const std::string big = pattern(512 * 1024);  // exactly two output buffers
  const std::string odd = pattern(300001);
  const std::string good = xz_compress(text);
  const ExtractCase cases[] = {
      {"small item, CRC64", good, 0, text},
      {"CRC32, x86 BCJ", xz_compress(odd, "--check=crc32 --x86 --lzma2=preset=1"), 0, odd},
      {"no check", xz_compress(odd, "--check=none"), 0, odd},
      {"exact multiple of the output buffer", xz_compress(big), 0, big},
      {"empty stream", xz_compress(""), 0, ""},
      {"extra bytes after the stream", good + "trailing bytes", 0, text},
      {"stream cut short", good.substr(0, good.size() - 7), 39, ""},
      {"not an xz stream", "plain text", 39, ""},
      {"64 MiB dictionary", with_dictionary_property(good, 28), 0, text},
      {"96 MiB dictionary", with_dictionary_property(good, 29), 39, ""},
      {"stored length 0", "", 40, ""},
  };
  ZekBuilder builder;
  for (const ExtractCase& c : cases) builder.item(c.what, c.stored);
  open(builder.build());
  for (const ExtractCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = dir_.file("out");
    ::unlink(out.c_str());
    EXPECT_EQ(reader_.extract_to_file(c.what, out.c_str()), c.result);
    ASSERT_EQ(::access(out.c_str(), F_OK), 0);  // created even when decoding fails
    // For status 39 only the file's existence is checked, not what was partly written.
    if (c.result == 0 || c.result == 40) {
      EXPECT_EQ(read_file(out), c.content);
    }
  }
}

TEST_F(ReaderTest, MissingItemCreatesNoFile) {
  open(ZekBuilder().item("a", xz_compress("a")).build());
  std::string out = dir_.file("out");
  // An unknown name gives 6 for both the file and the stream form; an output path in a missing
  // directory gives 7.
  EXPECT_EQ(reader_.extract_to_file("b", out.c_str()), 6);
  EXPECT_NE(::access(out.c_str(), F_OK), 0);
  EXPECT_EQ(reader_.extract_to_stream("b", stdout), 6);
  EXPECT_EQ(reader_.extract_to_file("a", dir_.file("no/such/dir").c_str()), 7);
  EXPECT_EQ(reader_.extract_to_file("a", out.c_str()), 0);  // still usable after failures
}

TEST_F(ReaderTest, UnreadableStoredBytesAre6) {
  std::string bytes = ZekBuilder().item("a", xz_compress("abc")).build();
  // The big-endian word at byte 4 is taken as a position, and the word four bytes past it is
  // overwritten; reading the stored bytes then fails with 6 rather than a decode status.
  encode_be32(&bytes.at(decode_be32(&bytes.at(4)) + 4),
              0x7fffff00u);  // data offset far past the end
  open(bytes);
  EXPECT_EQ(reader_.extract_to_file("a", dir_.file("out").c_str()), 6);
}

TEST_F(ReaderTest, FileModeGoesThroughTheCreationMask) {
  open(ZekBuilder()
           .item("exe", xz_compress("#!/bin/sh\n"), 0755)
           .item("ro", xz_compress("x"), 0444)
           .build());
  struct Case {
    mode_t mask;
    const char* item;
    mode_t mode;
  };
  // Worked: 0755 under mask 077 keeps 0700; 0444 under 022 is unchanged.
  const Case cases[] = {{022, "exe", 0755}, {077, "exe", 0700}, {022, "ro", 0444}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    std::string out = dir_.file(std::string("m") + std::to_string(c.mask) + c.item);
    // The mask is process-wide, so it is restored straight after the call, before any assertion
    // can return early.
    mode_t old = ::umask(c.mask);
    int result = reader_.extract_to_file(c.item, out.c_str());
    ::umask(old);
    EXPECT_EQ(result, 0);
    struct stat st;
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
}

TEST_F(ReaderTest, ExtractToStreamWritesAndReportsShortWrites) {
  const std::string big = pattern(700000);
  open(ZekBuilder().item("patch", xz_compress(big)).build());
  std::FILE* stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(reader_.extract_to_stream("patch", stream), 0);
  std::fflush(stream);
  std::rewind(stream);
  std::string back(big.size() + 1, '\0');
  EXPECT_EQ(std::fread(back.data(), 1, back.size(), stream), big.size());
  back.resize(big.size());
  EXPECT_EQ(back, big);
  std::fclose(stream);

  std::FILE* full = std::fopen("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  // Writing to /dev/full fails for lack of space, which extract_to_stream reports as 70.
  EXPECT_EQ(reader_.extract_to_stream("patch", full), 70);
  std::fclose(full);
  // A file whose final buffered bytes cannot be written is a short write too.
  EXPECT_EQ(reader_.extract_to_file("patch", "/dev/full"), 70);
}

TEST_F(ReaderTest, OpenCloseLifecycle) {
  // Opening a missing file gives 6 and leaves the reader closed; closing a closed reader does
  // nothing, even twice.
  EXPECT_EQ(reader_.open_archive(dir_.file("absent.zek").c_str()), 6);
  EXPECT_FALSE(reader_.is_open());
  reader_.close_archive();
  reader_.close_archive();
  open(ZekBuilder().item("a", xz_compress("one")).build());
  // Opening again closes the first archive first.
  write_file(dir_.file("second.zek"), ZekBuilder().item("b", xz_compress("two")).build());
  ASSERT_EQ(reader_.open_archive(dir_.file("second.zek").c_str()), 0);
  // "a" was only in the first archive, which the second open replaced.
  EXPECT_EQ(reader_.extract_to_file("a", dir_.file("a").c_str()), 6);
  EXPECT_EQ(reader_.extract_to_file("b", dir_.file("b").c_str()), 0);
  reader_.close_archive();
  reader_.close_archive();
  // Once closed, the reader finds no items and returns 6.
  EXPECT_EQ(reader_.extract_to_file("b", dir_.file("b").c_str()), 6);
}

TEST_F(ReaderTest, BuffersFallBackTo1024Bytes) {
  // Sizes of 2^60 bytes cannot be allocated, so the reader drops to 1024-byte buffers, and 100000
  // bytes still decode through them.
  const std::size_t impossible = std::size_t{1} << 60;
  UpdateArchiveReader small(impossible, impossible);
  const std::string data = pattern(100000);
  write_file(archive_path(), ZekBuilder().item("a", xz_compress(data)).build());
  ASSERT_EQ(small.open_archive(archive_path().c_str()), 0);
  EXPECT_EQ(small.in_buffer_size(), 1024u);
  EXPECT_EQ(small.out_buffer_size(), 1024u);
  EXPECT_EQ(small.extract_to_file("a", dir_.file("out").c_str()), 0);
  EXPECT_EQ(read_file(dir_.file("out")), data);
  small.close_archive();
  ASSERT_EQ(small.open_archive(archive_path().c_str()), 0);
  EXPECT_EQ(small.in_buffer_size(), 1024u);  // the reduced size stays
}

TEST(ProcessReader, OneInstanceWithFullBuffers) {
  // Both calls return the same object, and it has full-size buffers.
  EXPECT_EQ(&update_archive_reader(), &update_archive_reader());
  EXPECT_EQ(update_archive_reader().in_buffer_size(), kArchiveBufferSize);
  EXPECT_EQ(update_archive_reader().out_buffer_size(), kArchiveBufferSize);
}

#ifdef ZEKTOOL_PROGRAM
// The whole engine sequence over an archive that zektool made from a real tree and signed.
TEST_F(ReaderTest, ArchiveMadeAndSignedByZektool) {
  // The archive is signed with the development key, so it can only verify when those certificates
  // are embedded.
  if (!UPDATER_EMBEDS_DEV_CERTS) GTEST_SKIP() << "release certificates are embedded";
  const std::string tree = dir_.file("tree");
  run_or_throw("mkdir -p '" + tree + "/bin' && cp /bin/ls '" + tree + "/bin/ls'");
  const std::string manifest = "type \"complete\"\nadd \"bin/ls\"\n";
  write_file(tree + "/updatev3.manifest", manifest);
  const std::string zektool = ZEKTOOL_PROGRAM;
  run_or_throw("'" + zektool + "' create '" + dir_.file("unsigned.zek") +
               "' --channel release --version 64.0 -C '" + tree + "' updatev3.manifest bin");
  run_or_throw("'" + zektool + "' sign '" + dir_.file("unsigned.zek") + "' '" + archive_path() +
               "' --key '" UPDATER_DEV_SECONDARY_KEY "'");
  const std::string archive = read_file(archive_path());
  EXPECT_TRUE(openssl_verifies(archive, 0, UPDATER_DEV_SECONDARY_CERT));

  ASSERT_EQ(reader_.open_archive(archive_path().c_str()), 0);
  // The capture proves the check wrote nothing to stderr.
  testing::internal::CaptureStderr();
  EXPECT_EQ(reader_.check_signature(), 0);  // the secondary certificate verifies it, silently
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The archive's channel is release and its version 64.0: a list naming release passes, "beta"
  // alone gives 22, and version 64.0.1 gives 23.
  EXPECT_EQ(reader_.check_acceptance("beta, release", "63.0"), 0);
  EXPECT_EQ(reader_.check_acceptance("beta", "63.0"), 22);
  EXPECT_EQ(reader_.check_acceptance("", "64.0.1"), 23);

  // Mask 022 lets the item's 0755 mode come through unchanged, as checked below.
  mode_t old = ::umask(022);
  EXPECT_EQ(reader_.extract_to_file("updatev3.manifest", dir_.file("manifest").c_str()), 0);
  EXPECT_EQ(reader_.extract_to_file("bin/ls", dir_.file("ls").c_str()), 0);
  ::umask(old);
  EXPECT_EQ(read_file(dir_.file("manifest")), manifest);
  EXPECT_EQ(read_file(dir_.file("ls")), read_file("/bin/ls"));
  struct stat st;
  ASSERT_EQ(::stat(dir_.file("ls").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}
#endif
