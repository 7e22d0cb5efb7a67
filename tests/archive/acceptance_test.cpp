// Channel and version acceptance of an archive, and the version comparison it uses.
#include <gtest/gtest.h>

#include <string>

#include "archive/acceptance.hpp"
#include "archive/archive_reader.hpp"
#include "zek_builder.hpp"

using namespace zek_test;

TEST(VersionCompare, Examples) {
  struct Case {
    const char* a;
    const char* b;
    int result;
  };
  // Each case compares a with b. Missing and empty parts count as zero ("63.0" equals "63.0.0" and
  // "1..2" equals "1.0.2"). A letter suffix ranks below its plain version ("63.0a1" is older than
  // "63.0").
  const Case cases[] = {
      {"63.0", "63.0", 0},     {"63.0", "63.0.0", 0},
      {"63.0", "62.9", 1},     {"63.0", "63.0.1", -1},
      {"63.0", "64", -1},      {"63.0", "63.0a1", 1},
      {"1.0+", "1.1pre", 0},   {"1.*", "1.99", 1},
      {"1.0b2", "1.0b10", -1}, {"63.0.", "63.0", 0},
      {"1.0a", "1.0b", -1},    {"1.0a", "1.0ab", -1},
      {"1.0a1x", "1.0a1", -1}, {"1.0a1x", "1.0a1y", -1},
      {"1..2", "1.0.2", 0},    {"", "0", 0},
      {"10", "9", 1},          {"1.0-", "1.0", -1},
      {"1.0a", "1.0\xe9", 1},  // letters compare as signed bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(version_compare(c.a, c.b), c.result);
    // Swapping the operands must negate the result, so each row also tests the reverse order.
    EXPECT_EQ(version_compare(c.b, c.a), -c.result);
  }
}

namespace {

struct AcceptanceCase {
  const char* what;
  const char* accepted;  // null: no list at all
  std::string channel;   // empty: the archive has no product information block
  std::string version;
  int result;
};

}  // namespace

TEST(CheckAcceptance, ChannelsThenVersion) {
  // By the case names and results, only the first 511 characters of the list count. Here "nightly"
  // runs past them and is rejected; after 500 commas it ends inside them and is accepted.
  const std::string long_list = std::string(505, ',') + " nightly";  // "nightly" starts at 506
  const std::string cut_list = std::string(500, ',') + " nightly";
  // Results as asserted: 0 accepted, 22 channel not listed, 23 archive older than the running
  // "63.0", 21 no product information. A channel mismatch is reported before the versions are
  // compared.
  const AcceptanceCase cases[] = {
      {"listed channel", "beta, release", "release", "63.0", 0},
      {"channels are case-sensitive", "beta, release", "Release", "63.0", 22},
      {"tab separated", "beta\trelease", "beta", "63.0", 0},
      {"whole names only", "beta, release", "rel", "63.0", 22},
      {"separators only", " , ", "release", "63.0", 22},
      {"empty list accepts every channel", "", "anything", "63.0", 0},
      {"missing list accepts every channel", nullptr, "anything", "63.0", 0},
      {"listed after character 511", long_list.c_str(), "nightly", "63.0", 22},
      {"listed before character 511", cut_list.c_str(), "nightly", "63.0", 0},
      {"newer archive", "release", "release", "64.0", 0},
      {"older archive", "release", "release", "62.0", 23},
      {"pre-release of the same version", "release", "release", "63.0a1", 23},
      {"wrong channel wins over older version", "release", "beta", "1.0", 22},
      {"no product information", "", "", "", 21},
  };
  TempDir dir;
  for (const AcceptanceCase& c : cases) {
    SCOPED_TRACE(c.what);
    ZekBuilder builder;
    // An empty channel leaves out the product information block, which yields 21.
    if (!c.channel.empty()) builder.product_info(c.channel, c.version);
    write_file(dir.file("a.zek"), builder.item("m", "x").build());
    UpdateArchiveReader reader;
    ASSERT_EQ(reader.open_archive(dir.file("a.zek").c_str()), 0);
    EXPECT_EQ(reader.check_acceptance(c.accepted, "63.0"), c.result);
  }
}

TEST(CheckAcceptance, NoArchiveIs20) {
  UpdateArchiveReader reader;
  // With no archive opened at all, the result is 20.
  EXPECT_EQ(reader.check_acceptance("", "63.0"), 20);
}
