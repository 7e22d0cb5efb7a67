// The ZEK container reader over archives written byte by byte, well-formed and broken.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "archive/coding.hpp"
#include "archive/zek_container.hpp"
#include "zek_builder.hpp"

using namespace zek_test;

namespace {

// An archive written to a temporary file and opened with zek_open.
class OpenArchive {
 public:
  explicit OpenArchive(const std::string& bytes) {
    write_file(dir_.file("a.zek"), bytes);
    archive_ = zek_open(dir_.file("a.zek").c_str());
  }
  ~OpenArchive() { zek_close(archive_); }
  ZekArchive* get() const { return archive_; }

 private:
  // Declared before archive_, so the file outlives the open archive; the destructor body closes
  // the archive before either member is destroyed.
  TempDir dir_;
  ZekArchive* archive_;
};

// Concatenates encoded index entries, which lie end to end in an index.
std::string entries(std::initializer_list<std::string> list) {
  std::string out;
  for (const std::string& e : list) out += e;
  return out;
}

struct IndexCase {
  const char* what;
  std::string index;
  bool loads;
};

}  // namespace

TEST(ZekHash, MultipliesBy37AndKeepsTheLowByte) {
  // Buckets worked out beforehand from h = h * 37 + byte, modulo 256.
  const std::pair<const char*, std::size_t> cases[] = {
      {"", 0},
      {"a", 97},
      {"ab", 103},                // 97 * 37 + 98 = 3687 = 14 * 256 + 103
      {"\xff\xff", 218},          // bytes count as unsigned: 255 * 37 + 255 = 9690
      {"\x01=", 98},              // 1 * 37 + 61: the bucket of "b"
      {"updatev3.manifest", 69},  // long enough to wrap any width
  };
  for (const auto& [name, bucket] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(zek_hash(name), bucket);
  }
}

TEST(ZekOpen, MissingFileReportsAndReturnsNull) {
  TempDir dir;
  // The message goes to stderr; capturing it lets the test compare the exact text, ending in the
  // path and the system's error message.
  testing::internal::CaptureStderr();
  EXPECT_EQ(zek_open(dir.file("absent.zek").c_str()), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "ERROR: could not open file in zek_open()\n" + dir.file("absent.zek") +
                     ": No such file or directory\n");
}

TEST(ZekLoadIndex, EntryBoundaries) {
  // As asserted, an index loads only if it splits exactly into whole NUL-terminated entries; stray
  // trailing bytes fail. An empty name loads in the middle of the index but not as its final
  // 13-byte entry.
  const IndexCase cases[] = {
      {"empty index", "", true},
      {"one entry, NUL is the last index byte", index_entry(20, 0, 0644, "a"), true},
      {"empty name in the middle", entries({index_entry(20, 0, 0, ""), index_entry(20, 0, 0, "b")}),
       true},
      {"empty name as the last entry (13 bytes)",
       entries({index_entry(20, 0, 0, "b"), index_entry(20, 0, 0, "")}), false},
      {"last name not terminated", index_entry(20, 0, 0, "a").substr(0, 14) + "b", false},
      {"one stray byte", index_entry(20, 0, 0, "a") + std::string(1, 'x'), false},
      {"thirteen stray bytes", index_entry(20, 0, 0, "a") + std::string(13, 'x'), false},
      {"fourteen bytes without a NUL", std::string(14, 'x'), false},
  };
  for (const IndexCase& c : cases) {
    SCOPED_TRACE(c.what);
    OpenArchive archive(ZekBuilder().raw_index(c.index).build());
    // The archive itself always opens; only the loading of its index is judged.
    ASSERT_NE(archive.get(), nullptr);
    EXPECT_EQ(zek_load_index(archive.get()), c.loads ? 0 : -1);
  }
}

TEST(ZekLoadIndex, HeaderAndIndexOutsideTheFile) {
  std::string good = ZekBuilder().item("a", "data").build();
  std::string bad_magic = good;
  // Byte 3 lies in the magic, so changing it gives a header that is not recognised.
  bad_magic[3] = '2';
  std::string offset_past_end = good;
  // Bytes 4 to 7 hold the index offset, big-endian; setting it to the file's size leaves no room
  // for the index.
  encode_be32(&offset_past_end.at(4), static_cast<std::uint32_t>(good.size()));
  const std::size_t index = decode_be32(&good.at(4));
  std::string huge_length = good;
  // The index begins with its own 32-bit length; a length of 0xffffffff must fail like the other
  // cases.
  encode_be32(&huge_length.at(index), 0xffffffffu);
  std::string length_one_past = good;
  // One more than the true length makes the index end one byte past the file.
  encode_be32(&length_one_past.at(index), decode_be32(&good.at(index)) + 1);
  const std::pair<const char*, std::string> cases[] = {
      {"empty file", ""},
      {"truncated header", good.substr(0, 6)},
      {"bad magic", bad_magic},
      {"index offset at the end of the file", offset_past_end},
      {"index length of 4 GiB", huge_length},
      {"index one byte longer than the file", length_one_past},
      {"file cut inside the index", good.substr(0, good.size() - 1)},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    OpenArchive archive(bytes);
    // After any failed load, lookups find nothing and index_loaded stays 0.
    EXPECT_EQ(zek_load_index(archive.get()), -1);
    EXPECT_EQ(zek_lookup(archive.get(), "a"), nullptr);
    EXPECT_EQ(archive.get()->index_loaded, 0u);
  }
  // Only a lookup is called here, yet index_loaded becomes 1, so zek_lookup loads the index when
  // needed.
  OpenArchive archive(good);
  EXPECT_NE(zek_lookup(archive.get(), "a"), nullptr);
  EXPECT_EQ(archive.get()->index_loaded, 1u);
}

TEST(ZekLookup, FindsItemsByExactName) {
  // A name in the same bucket as "b" (98, see the hash test), so that one chain holds several
  // items.
  const std::string collide = "\x01=";
  // Of the two entries named "b", the first (5 bytes, mode 0755) is found. collide shares b's
  // chain and is still found by its own full name.
  OpenArchive archive(ZekBuilder()
                          .item("b", "first", 0755)
                          .item(collide, "second", 0600)
                          .item("dir/file", "third", 0644)
                          .item("b", "duplicate", 0700)
                          .item("", "empty name", 0640)
                          .item("c", "last", 0644)
                          .build());
  const ZekEntry* b = zek_lookup(archive.get(), "b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->length, 5u);  // the first of the two "b" entries
  EXPECT_EQ(b->mode, 0755u);
  const ZekEntry* other = zek_lookup(archive.get(), collide.c_str());
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->length, 6u);
  // The empty name is a name that can be looked up like any other.
  const ZekEntry* empty = zek_lookup(archive.get(), "");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->mode, 0640u);
  EXPECT_NE(zek_lookup(archive.get(), "dir/file"), nullptr);
  // Matching is exact and case-sensitive: a prefix, another case or a trailing slash finds
  // nothing.
  EXPECT_EQ(zek_lookup(archive.get(), "dir"), nullptr);
  EXPECT_EQ(zek_lookup(archive.get(), "B"), nullptr);
  EXPECT_EQ(zek_lookup(archive.get(), "dir/file/"), nullptr);
}

TEST(ZekLookup, EmptyIndexFindsNothing) {
  OpenArchive archive(ZekBuilder().build());
  EXPECT_EQ(zek_lookup(archive.get(), ""), nullptr);
  EXPECT_EQ(zek_lookup(archive.get(), "a"), nullptr);
  // An empty index still counts as loaded.
  EXPECT_EQ(archive.get()->index_loaded, 1u);
}

TEST(ZekReadAt, PositionsAndCapacities) {
  OpenArchive archive(ZekBuilder().item("x", "0123456789").item("y", "ab").build());
  const ZekEntry* x = zek_lookup(archive.get(), "x");
  ASSERT_NE(x, nullptr);
  struct Case {
    std::uint32_t position;
    std::size_t capacity;
    long result;
    std::string bytes;
  };
  // x holds 10 bytes. A read returns at most min(capacity, 10 - position), which gives 6 at
  // position 4. Position 10, the item's end, gives 0. Any position beyond it, up to the largest,
  // gives -1.
  const Case cases[] = {
      {0, 4, 4, "0123"}, {4, 100, 6, "456789"}, {9, 1, 1, "9"},
      {10, 4, 0, ""},    {11, 4, -1, ""},       {0xffffffffu, 4, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    char buffer[128] = {};
    long n = zek_read_at(archive.get(), x, c.position, buffer, c.capacity);
    EXPECT_EQ(n, c.result);
    // The buffer is compared only for positive counts; the 0 and -1 cases deliver no bytes.
    if (n > 0) {
      EXPECT_EQ(std::string(buffer, n), c.bytes);
    }
  }
}

TEST(ZekReadAt, ItemRunningPastTheFileReturnsAShortRead) {
  std::string bytes = ZekBuilder().item("x", "0123456789").build();
  // The index offset is at bytes 4 to 7, and the first entry follows the index's 4-byte length.
  // The entry holds its data offset first and its length 4 bytes in.
  std::size_t entry = decode_be32(&bytes.at(4)) + 4;
  encode_be32(&bytes.at(entry + 4), 1000);  // length beyond the end of the file
  OpenArchive archive(bytes);
  const ZekEntry* x = zek_lookup(archive.get(), "x");
  ASSERT_NE(x, nullptr);
  char buffer[2048];
  long n = zek_read_at(archive.get(), x, 0, buffer, sizeof buffer);
  // The read stops at the end of the file: it returns the bytes from the item's data offset to the
  // end, not the 1000 claimed.
  EXPECT_EQ(static_cast<std::size_t>(n), bytes.size() - decode_be32(&bytes.at(entry)));
}

namespace {

struct ProductCase {
  const char* what;
  std::string archive;
  bool reads;
  std::string channel;
  std::string version;
};

// Builds a product payload with each text NUL-terminated; c63 and v31 then make 64 + 32 = 96
// bytes, the most accepted.
std::string nul_joined(const std::string& a, const std::string& b) {
  return a + std::string(1, '\0') + b + std::string(1, '\0');
}

}  // namespace

TEST(ZekReadProductInfo, Blocks) {
  const std::string c63(63, 'c');
  const std::string v31(31, '9');
  std::string nine_signatures = ZekBuilder().product_info("release", "63.0").build();
  // Byte 16 holds the signature count in this layout; a count of 9 must make the read fail.
  encode_be32(&nine_signatures.at(16), 9);
  std::string tiny_block =
      ZekBuilder().block(7, "").product_info("release", "1").item("a", "x").build();
  encode_be32(&tiny_block.at(24), 0);  // the first block claims size 0
  // Limits as asserted: a channel of at most 63 characters, a version of at most 31, and a payload
  // of at most 96 bytes. The first block with ID 1 is read and blocks with other IDs are skipped.
  // A channel without a NUL ends at the payload's end.
  const ProductCase cases[] = {
      {"plain", ZekBuilder().product_info("release", "63.0").item("a", "x").build(), true,
       "release", "63.0"},
      {"after signatures",
       ZekBuilder()
           .signature_slot(2, 512)
           .signature_slot(2, 300)
           .product_info("beta", "64.1")
           .item("a", "x")
           .build(),
       true, "beta", "64.1"},
      {"63 and 31 characters", ZekBuilder().product_info(c63, v31).item("a", "x").build(), true,
       c63, v31},
      {"64-character channel", ZekBuilder().product_info(c63 + "c", "1").item("a", "x").build(),
       false, "", ""},
      {"32-character version", ZekBuilder().product_info("r", v31 + "9").item("a", "x").build(),
       false, "", ""},
      {"96-byte payload", ZekBuilder().block(1, nul_joined(c63, v31)).item("a", "x").build(), true,
       c63, v31},
      {"97-byte payload", ZekBuilder().block(1, nul_joined(c63, v31) + "x").item("a", "x").build(),
       false, "", ""},
      {"bytes after the version are ignored",
       ZekBuilder().block(1, nul_joined("a", "2") + "junk").item("a", "x").build(), true, "a", "2"},
      {"unterminated channel ends at the payload's end",
       ZekBuilder().block(1, "nightly").item("a", "x").build(), true, "nightly", ""},
      {"after a block of another ID",
       ZekBuilder()
           .block(5, std::string(40, 'z'))
           .product_info("esr", "60.2")
           .item("a", "x")
           .build(),
       true, "esr", "60.2"},
      {"the first ID 1 block decides",
       ZekBuilder().product_info("one", "1").product_info("two", "2").item("a", "x").build(), true,
       "one", "1"},
      {"only other blocks", ZekBuilder().block(2, "abc").block(3, "").item("a", "x").build(), false,
       "", ""},
      {"block count 0", ZekBuilder().empty_blocks_section().item("a", "x").build(), false, "", ""},
      {"no additional blocks section", ZekBuilder().item("a", "x").build(), false, "", ""},
      {"nine signatures", nine_signatures, false, "", ""},
      {"block smaller than its header", tiny_block, false, "", ""},
      {"product block size below 8",
       [] {
         std::string b = ZekBuilder().product_info("r", "1").item("a", "x").build();
         // Byte 24 is the first block's size, as in tiny_block; a size of 7 is below 8 and must
         // fail.
         encode_be32(&b.at(24), 7);
         return b;
       }(),
       false, "", ""},
      {"truncated file", ZekBuilder().product_info("release", "1").build().substr(0, 30), false, "",
       ""},
  };
  for (const ProductCase& c : cases) {
    SCOPED_TRACE(c.what);
    OpenArchive archive(c.archive);
    // Both pointers start null, so a failed read can be checked to leave channel_id null.
    ZekProductInfo info{nullptr, nullptr};
    int result = zek_read_product_info(archive.get(), &info);
    ASSERT_EQ(result, c.reads ? 0 : -1);
    if (result == 0) {
      EXPECT_EQ(info.channel_id, c.channel);
      EXPECT_EQ(info.product_version, c.version);
      // On success both strings are heap copies that the caller releases with free().
      std::free(info.channel_id);
      std::free(info.product_version);
    } else {
      EXPECT_EQ(info.channel_id, nullptr);
    }
  }
}

TEST(ZekReadProductInfo, HugeBlockCountOfEmptyBlocksEndsAtTheEndOfTheFile) {
  std::string bytes = ZekBuilder().block(9, "").item("a", "x").build();
  // Bytes 20 to 23 hold the block count; with 0xffffffff empty blocks the read must end at the
  // file's end and return -1.
  encode_be32(&bytes.at(20), 0xffffffffu);
  OpenArchive archive(bytes);
  ZekProductInfo info{nullptr, nullptr};
  EXPECT_EQ(zek_read_product_info(archive.get(), &info), -1);
}
