/*
 * Pins down decode_website_request's behaviour on hand-built wire bytes. One table lists byte
 * strings that must decode to an exact WebsiteRequest, and the others list bytes that must fail
 * with an exact error text. Each failure text names the field path from the innermost field
 * outward, one "Message.field: " segment per level, before the reason. Errors in keys or in
 * unknown fields carry only the enclosing path. A final test feeds several malformed UTF-8
 * sequences into a string field.
 */
#include "messages/request_decoder.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <ostream>
#include <string>

#include "wire_bytes.hpp"

namespace sentrel::messages {
namespace {

using testing::delimited_field;
using testing::key;
using testing::varint;
using testing::varint_field;

// One table row: name becomes the test name suffix, and body holds the raw wire bytes.
struct DecodeCase {
  const char* name;
  std::string body;
  WebsiteRequest expected;
};

// gtest finds this by argument-dependent lookup, so failure output shows the case name instead of
// the raw body bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodesTo : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodesTo, ExpectedRequest) {
  const auto& param = GetParam();
  auto decoded = decode_website_request(param.body);
  ASSERT_TRUE(decoded) << decoded.error().text;
  EXPECT_EQ(decoded.value(), param.expected);
}

// Nine 0xFF bytes supply 63 one-bits, seven each, and the final 0x01 sets bit 63. This is the
// ten-byte encoding of UINT64_MAX, which an enum field reads as -1.
const std::string kTenByteMax = std::string(9, '\xFF') + '\x01';

// Uint32 and enum fields keep the low 32 bits: 4294967296 + 5 leaves 5, and 0xFFFFFFFF80000000
// leaves 0x80000000, which is INT32_MIN as a signed enum. A bool is true for any non-zero varint.
// Repeated fields append, while singular scalars and strings take the last value. Singular
// messages merge field by field, and an empty length-delimited submessage still marks it present.
// Unknown fields of every wire type are skipped at any depth.
INSTANTIATE_TEST_SUITE_P(
    Rules, DecodesTo,
    ::testing::Values(
        DecodeCase{"EmptyBodyIsAllDefaults", "", WebsiteRequest{}},
        DecodeCase{"LargestVarint", key(1, 0) + kTenByteMax,
                   WebsiteRequest{.monitor_id = UINT64_MAX}},
        DecodeCase{"Uint32KeepsLowBits", varint_field(16, 4294967296ULL + 5),
                   WebsiteRequest{.redirect_limit = 5}},
        DecodeCase{"EnumKeepsUnknownNumber", varint_field(3, 9), WebsiteRequest{.version = 9}},
        DecodeCase{"EnumKeepsLowBitsSigned", varint_field(11, 0xFFFFFFFF80000000ULL),
                   WebsiteRequest{.method = INT32_MIN}},
        DecodeCase{"EnumTenByteNegative", key(3, 0) + kTenByteMax, WebsiteRequest{.version = -1}},
        DecodeCase{"EnumHighBitsDropped", varint_field(3, (1ULL << 32) + 3),
                   WebsiteRequest{.version = 3}},
        DecodeCase{"BoolAnyNonZero", varint_field(9, 2) + varint_field(23, 1ULL << 40),
                   WebsiteRequest{.tls_no_verify_peer = true, .enable_logs = true}},
        DecodeCase{"BoolZeroAfterTrue", varint_field(23, 1) + varint_field(23, 0),
                   WebsiteRequest{.enable_logs = false}},
        DecodeCase{"LastScalarWins", varint_field(1, 1) + varint_field(1, 2),
                   WebsiteRequest{.monitor_id = 2}},
        DecodeCase{"LastStringWins",
                   delimited_field(2, "http://a/") + delimited_field(2, "http://b/"),
                   WebsiteRequest{.url = "http://b/"}},
        DecodeCase{"MultiByteUtf8",
                   delimited_field(2, "http://\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80/"),
                   WebsiteRequest{.url = "http://\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80/"}},
        DecodeCase{"BytesNeedNotBeUtf8", delimited_field(15, std::string("\xFF\x00\xC0", 3)),
                   WebsiteRequest{.body = std::string("\xFF\x00\xC0", 3)}},
        DecodeCase{"RepeatedStringsAppend",
                   delimited_field(4, "1.1.1.1:53") + delimited_field(5, "x") +
                       delimited_field(4, "") + delimited_field(4, "[::1]:53"),
                   WebsiteRequest{.dns_servers = {"1.1.1.1:53", "", "[::1]:53"},
                                  .force_ip_addresses = {"x"}}},
        DecodeCase{"RepeatedMessagesAppend",
                   delimited_field(12, delimited_field(1, "a") + delimited_field(2, "\xFF")) +
                       delimited_field(12, "") +
                       delimited_field(18, varint_field(1, 200) + varint_field(2, 299)),
                   WebsiteRequest{.headers = {{"a", "\xFF"}, {}},
                                  .accept_status_code_ranges = {{200, 299}}}},
        DecodeCase{"SingularMessageMerges",
                   delimited_field(19, delimited_field(1, "a") + varint_field(3, 1)) +
                       delimited_field(13, delimited_field(2, "user")) +
                       delimited_field(19, delimited_field(1, "b") + delimited_field(4, "r")) +
                       delimited_field(13, delimited_field(3, "secret")),
                   WebsiteRequest{.credentials = Credentials{0, "user", "secret"},
                                  .text_check = TextCheck{{"a", "b"}, {}, true, {"r"}}}},
        DecodeCase{
            "EmptyMessageIsPresent", delimited_field(21, "") + delimited_field(20, ""),
            WebsiteRequest{.header_check = HeaderCheck{}, .modified_check = ModifiedCheck{}}},
        DecodeCase{"NestedEnumKeepsUnknownNumber", delimited_field(14, varint_field(1, 7)),
                   WebsiteRequest{.certificate = Certificate{.type = 7}}},
        DecodeCase{"UnknownFieldsSkipped",
                   varint_field(99, UINT64_MAX) + key(100, 1) + std::string(8, '\x01') +
                       delimited_field(101, "\xFF\xFF") + key(102, 5) + std::string(4, '\x02') +
                       varint_field(1, 7) + key(536870911, 0) + varint(1),
                   WebsiteRequest{.monitor_id = 7}},
        DecodeCase{"UnknownFieldsInNestedSkipped",
                   delimited_field(21, varint_field(1, 5) + delimited_field(2, "x")) +
                       delimited_field(20, delimited_field(1, varint_field(9, 1) +
                                                                  delimited_field(1, "n"))),
                   WebsiteRequest{.header_check = HeaderCheck{{Header{"n", ""}}},
                                  .modified_check = ModifiedCheck{}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A row whose body must be refused; text is compared as the whole message after the fixed prefix.
struct FailureCase {
  const char* name;
  std::string body;
  const char* text;  // after "failed to decode Protobuf message: "
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailsWith : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailsWith, ExactText) {
  const auto& param = GetParam();
  auto decoded = decode_website_request(param.body);
  ASSERT_FALSE(decoded);
  // The whole string is compared, so a change to the prefix, the path or the reason breaks these
  // tests.
  EXPECT_EQ(decoded.error().text, std::string("failed to decode Protobuf message: ") + param.text);
}

// A malformed two-byte sequence reused by several rows below.
const std::string kNotUtf8 = "\xC3\x28";

// A key is the varint field_number << 3 | wire_type and must fit in 32 bits. So 2^32 (4294967296)
// is refused outright, while 4294967295 fits but its low three bits give wire type 7. Group types
// 3 and 4, type 6 and type 7 are refused, and field 0 is invalid even after a valid field. A
// varint is at most ten bytes, and the tenth may only supply bit 63, so 0x02 there overflows.
INSTANTIATE_TEST_SUITE_P(
    Keys, FailsWith,
    ::testing::Values(
        FailureCase{"TruncatedKey", "\x80", "buffer underflow"},
        FailureCase{"ElevenByteVarint", std::string(10, '\x80') + '\x00', "invalid varint"},
        FailureCase{"TenthByteOverflows", std::string(9, '\xFF') + '\x02', "invalid varint"},
        FailureCase{"KeyAbove32Bits", varint(4294967296ULL), "invalid key value: 4294967296"},
        FailureCase{"LargestKeyWithGroupType", varint(4294967295ULL), "invalid wire type value: 7"},
        FailureCase{"StartGroup", key(1, 3), "invalid wire type value: 3"},
        FailureCase{"EndGroup", key(99, 4), "invalid wire type value: 4"},
        FailureCase{"WireType6", key(2, 6), "invalid wire type value: 6"},
        FailureCase{"TagZero", varint_field(0, 1), "invalid tag value: 0"},
        FailureCase{"TagZeroAfterValidField", varint_field(1, 1) + key(0, 2),
                    "invalid tag value: 0"}),
    [](const auto& info) { return std::string(info.param.name); });

// A known field must arrive with the wire type its kind expects, and the error names the field. A
// declared length reaching past the body is an underflow, even when it is as large as 2^62.
// Unknown fields have no name, so their truncation errors carry no path. Only string fields are
// checked for UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Values, FailsWith,
    ::testing::Values(
        FailureCase{
            "VarintFieldAsDelimited", delimited_field(1, "x"),
            "WebsiteRequest.monitor_id: invalid wire type: LengthDelimited (expected Varint)"},
        FailureCase{"StringFieldAsVarint", varint_field(2, 1),
                    "WebsiteRequest.url: invalid wire type: Varint (expected LengthDelimited)"},
        FailureCase{"EnumFieldAsFixed32", key(3, 5) + "abcd",
                    "WebsiteRequest.version: invalid wire type: ThirtyTwoBit (expected Varint)"},
        FailureCase{"MessageFieldAsFixed64", key(19, 1) + "abcdefgh",
                    "WebsiteRequest.text_check: invalid wire type: SixtyFourBit (expected "
                    "LengthDelimited)"},
        FailureCase{"TruncatedValue", key(1, 0) + "\x80\x80",
                    "WebsiteRequest.monitor_id: buffer underflow"},
        FailureCase{"OverlongValue", key(22, 0) + std::string(10, '\x80') + '\x01',
                    "WebsiteRequest.collection_time: invalid varint"},
        FailureCase{"StringPastEnd", key(2, 2) + varint(5) + "ab",
                    "WebsiteRequest.url: buffer underflow"},
        FailureCase{"BytesPastEnd", key(15, 2) + varint(1ULL << 62),
                    "WebsiteRequest.body: buffer underflow"},
        FailureCase{"UrlNotUtf8", delimited_field(2, kNotUtf8),
                    "WebsiteRequest.url: invalid string value: data is not UTF-8 encoded"},
        FailureCase{"DnsServerNotUtf8", delimited_field(4, "ok") + delimited_field(4, "\xFF"),
                    "WebsiteRequest.dns_servers: invalid string value: data is not UTF-8 encoded"},
        FailureCase{"UnknownFieldPastEnd", key(99, 1) + "1234567", "buffer underflow"},
        FailureCase{"UnknownFixed32PastEnd", key(99, 5) + "12", "buffer underflow"},
        FailureCase{"UnknownDelimitedPastEnd", key(99, 2) + varint(3) + "ab", "buffer underflow"}),
    [](const auto& info) { return std::string(info.param.name); });

// Errors inside a submessage gain one path segment per level, innermost first: ThreeLevels reads
// Header.name, then HeaderCheck.headers, then WebsiteRequest.header_check. Key errors inside a
// submessage carry only the enclosing field. A submessage's declared length bounds its contents.
// Crossing that bound while still inside the whole body reports "delimited length exceeded", while
// running off the whole body reports "buffer underflow". In the second-header row, the 0xFF value
// is accepted and only the name fails.
INSTANTIATE_TEST_SUITE_P(
    NestedPaths, FailsWith,
    ::testing::Values(
        FailureCase{"HeaderNameNotUtf8", delimited_field(12, delimited_field(1, kNotUtf8)),
                    "Header.name: WebsiteRequest.headers: invalid string value: data is not UTF-8 "
                    "encoded"},
        FailureCase{"SecondHeaderNameNotUtf8",
                    delimited_field(12, delimited_field(1, "a")) +
                        delimited_field(12, delimited_field(2, "\xFF") +
                                                delimited_field(1, "\xED\xA0\x80")),
                    "Header.name: WebsiteRequest.headers: invalid string value: data is not UTF-8 "
                    "encoded"},
        FailureCase{"ContainStringNotUtf8", delimited_field(19, delimited_field(1, kNotUtf8)),
                    "TextCheck.contain_strings: WebsiteRequest.text_check: invalid string value: "
                    "data is not UTF-8 encoded"},
        FailureCase{"ThreeLevels", delimited_field(20, delimited_field(1, varint_field(1, 3))),
                    "Header.name: HeaderCheck.headers: WebsiteRequest.header_check: invalid wire "
                    "type: Varint (expected LengthDelimited)"},
        FailureCase{"NestedEnumWireType", delimited_field(13, delimited_field(1, "x")),
                    "Credentials.type: WebsiteRequest.credentials: invalid wire type: "
                    "LengthDelimited (expected Varint)"},
        FailureCase{"NestedUint32Truncated", delimited_field(18, key(2, 0) + "\xFF"),
                    "StatusCodeRange.upper: WebsiteRequest.accept_status_code_ranges: buffer "
                    "underflow"},
        FailureCase{"NestedTagZero", delimited_field(13, varint_field(0, 0)),
                    "WebsiteRequest.credentials: invalid tag value: 0"},
        FailureCase{"NestedGroup", delimited_field(21, key(1, 3)),
                    "WebsiteRequest.modified_check: invalid wire type value: 3"},
        FailureCase{"NestedLengthPastEnd", key(19, 2) + varint(10) + "ab",
                    "WebsiteRequest.text_check: buffer underflow"},
        // The declared length is 2, but the string inside claims 3 bytes, which the whole
        // body still has: the nested message overran its own length.
        FailureCase{"NestedRunsPastItsLength",
                    key(19, 2) + varint(2) + key(1, 2) + varint(3) + "abc" + varint_field(1, 1),
                    "WebsiteRequest.text_check: delimited length exceeded"},
        FailureCase{"NestedValueStraddlesItsLength",
                    key(14, 2) + varint(2) + key(1, 0) + "\x80\x01",
                    "WebsiteRequest.certificate: delimited length exceeded"},
        FailureCase{"UnknownInNestedPastEnd", delimited_field(21, key(7, 2) + varint(9)),
                    "WebsiteRequest.modified_check: buffer underflow"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every byte sequence the validator must refuse, each inside an otherwise valid request.
TEST(DecodeStrings, RefusesMalformedUtf8) {
  const char* malformed[] = {
      "\x80",              // stray continuation byte
      "\xC0\xAF",          // overlong '/'
      "\xE0\x80\xAF",      // overlong '/' in three bytes
      "\xED\xA0\x80",      // surrogate U+D800
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80",  // invalid lead byte
      "a\xE2\x82",         // sequence cut off at the end
      "\xE2\x28\xA1",      // continuation missing
  };
  // Each sample goes through as a C string, so none may contain a zero byte; conversion would stop
  // there.
  for (const char* bytes : malformed) {
    auto decoded = decode_website_request(delimited_field(2, bytes));
    // ASSERT stops at the first accepted sample and names it in printable form.
    ASSERT_FALSE(decoded) << "accepted: " << ::testing::PrintToString(std::string(bytes));
  }
}

}  // namespace
}  // namespace sentrel::messages
