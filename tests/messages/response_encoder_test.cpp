/*
 * Checks the website-response encoder against exact protobuf wire layouts and against its buffer
 * rules. A table of LayoutCase values feeds one parameterized test, which compares the string
 * output of encode_website_response and the result of encoded_length with hand-written bytes.
 * PrintTo and the name generator label each case, so a failure names the layout that broke.
 * Separate tests use one fixed response, kDelivered. They drive the span overload with a buffer
 * that is too small, one of exact size and one that is larger, and the string overload with a
 * string that already holds text.
 */
#include "messages/response_encoder.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <ostream>
#include <span>
#include <string>

namespace sentrel::messages {
namespace {

// Each value becomes one char, so 0xC8 gives the single byte 0xC8. The tables only pass values up
// to 0xFF.
std::string hex_bytes(std::initializer_list<unsigned> bytes) {
  std::string out;
  for (unsigned byte : bytes) out.push_back(static_cast<char>(byte));
  return out;
}

// Appends to an empty string. A refusal is recorded as a non-fatal failure that shows the error
// description, and whatever was written is still returned, so the other cases keep running.
std::string encode(const WebsiteResponse& response) {
  std::string out;
  auto written = encode_website_response(response, out);
  EXPECT_TRUE(written) << written.error().description;
  return out;
}

struct LayoutCase {
  const char* name;
  WebsiteResponse response;
  std::string bytes;
};

// Lets gtest print a failing parameter by its name instead of dumping the whole response.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class EncodesTo : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(EncodesTo, ExactBytesAndLength) {
  const auto& param = GetParam();
  EXPECT_EQ(encode(param.response), param.bytes);
  // The predicted length is checked against the same bytes, so the computed size and the written
  // size cannot drift apart.
  EXPECT_EQ(encoded_length(param.response), param.bytes.size());
}

// Its 46 characters give the inner length 0x2E in ConnectionRefused. Adding two key bytes for code
// 8 (0x08 0x08) and two for the string's key and length makes the outer error length 0x32 = 50.
const std::string kConnectFailed = "ConnectFailed: failed to connect to the server";

// In DeliveredResponse, 200 is written as 0xC8 0x01: the low seven bits 0x48 get the continuation
// bit, then 1 follows. The header length 0x19 = 25 is 2+12 for the name plus 2+9 for the value.
// 5120 is written as 0x80 0x28, and 153 as 0x99 0x01. Fields holding zero or empty strings are
// omitted, but a present empty Timings still writes 0x42 0x00. A -1 enum sign-extends to a
// ten-byte varint, which is why that error's length is 0x0B. The 200-byte value needs the two-byte
// lengths 0xC8 0x01 and 0xCB 0x01 (203).
INSTANTIATE_TEST_SUITE_P(
    Layout, EncodesTo,
    ::testing::Values(
        LayoutCase{"ConnectionRefused",
                   WebsiteResponse{.monitor_id = 7, .errors = {{8, kConnectFailed}}},
                   hex_bytes({0x08, 0x07, 0x12, 0x32, 0x08, 0x08, 0x12, 0x2E}) + kConnectFailed},
        LayoutCase{"DeliveredResponse",
                   WebsiteResponse{.monitor_id = 7,
                                   .version = 3,
                                   .status_code = 200,
                                   .headers = {{"content-type", "text/html"}},
                                   .content_size = 5120,
                                   .timings = Timings{153, 87}},
                   hex_bytes({0x08, 0x07, 0x18, 0x03, 0x20, 0xC8, 0x01, 0x2A, 0x19, 0x0A, 0x0C}) +
                       "content-type" + hex_bytes({0x12, 0x09}) + "text/html" +
                       hex_bytes({0x30, 0x80, 0x28, 0x42, 0x05, 0x08, 0x99, 0x01, 0x10, 0x57})},
        LayoutCase{"AllDefaultsIsEmpty", WebsiteResponse{}, ""},
        LayoutCase{
            "ZeroScalarsOmitted",
            WebsiteResponse{.monitor_id = 1, .version = 0, .status_code = 0, .content_size = 0},
            hex_bytes({0x08, 0x01})},
        LayoutCase{"EmptyTimingsPresent", WebsiteResponse{.timings = Timings{}},
                   hex_bytes({0x42, 0x00})},
        LayoutCase{"EmptyHeaderElements",
                   WebsiteResponse{.headers = {{"", ""}, {"x-a", ""}, {"", "v"}}},
                   hex_bytes({0x2A, 0x00, 0x2A, 0x05, 0x0A, 0x03}) + "x-a" +
                       hex_bytes({0x2A, 0x03, 0x12, 0x01}) + "v"},
        LayoutCase{
            "ListOrderKept",
            WebsiteResponse{.errors = {{23, "b"}, {2, ""}}, .headers = {{"z", "1"}, {"a", "2"}}},
            hex_bytes({0x12, 0x05, 0x08, 0x17, 0x12, 0x01}) + "b" +
                hex_bytes({0x12, 0x02, 0x08, 0x02, 0x2A, 0x06, 0x0A, 0x01}) + "z" +
                hex_bytes({0x12, 0x01}) + "1" + hex_bytes({0x2A, 0x06, 0x0A, 0x01}) + "a" +
                hex_bytes({0x12, 0x01}) + "2"},
        LayoutCase{
            "NegativeEnumsTakeTenBytes", WebsiteResponse{.errors = {{-1, ""}}, .version = -2},
            hex_bytes({0x12, 0x0B, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                       0x01, 0x18, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
        LayoutCase{"LargestValues",
                   WebsiteResponse{.monitor_id = UINT64_MAX, .status_code = UINT32_MAX},
                   hex_bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01,
                              0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
        LayoutCase{"LongHeaderValueTwoByteLength",
                   WebsiteResponse{.headers = {{"", std::string(200, 'v')}}},
                   hex_bytes({0x2A, 0xCB, 0x01, 0x12, 0xC8, 0x01}) + std::string(200, 'v')}),
    [](const auto& info) { return std::string(info.param.name); });

// Shared by the buffer tests below, which compare against encode() rather than against fixed
// bytes.
const WebsiteResponse kDelivered{.monitor_id = 7,
                                 .version = 4,
                                 .status_code = 204,
                                 .headers = {{"server", "t"}},
                                 .timings = Timings{2, 1}};

TEST(EncodeIntoBuffer, RefusesTooSmallBufferAndWritesNothing) {
  const std::size_t length = encoded_length(kDelivered);
  // Filled with dots so the test can see whether the refused call touched any byte.
  std::string buffer(length - 1, '.');
  auto written = encode_website_response(kDelivered, std::span<char>(buffer));
  ASSERT_FALSE(written);
  // The error description must name the length that was needed.
  EXPECT_NE(written.error().description.find(std::to_string(length)), std::string::npos);
  // The buffer is left unchanged, so the size is checked before anything is written.
  EXPECT_EQ(buffer, std::string(length - 1, '.'));
}

TEST(EncodeIntoBuffer, ExactSizeSucceedsAndLargerKeepsTail) {
  const std::string expected = encode(kDelivered);
  std::string exact(expected.size(), '\0');
  auto written = encode_website_response(kDelivered, std::span<char>(exact));
  ASSERT_TRUE(written);
  EXPECT_EQ(written.value(), expected.size());
  EXPECT_EQ(exact, expected);

  // The three trailing '#' bytes must survive, so the span overload writes only the encoded bytes
  // and nothing past them.
  std::string larger(expected.size() + 3, '#');
  ASSERT_TRUE(encode_website_response(kDelivered, std::span<char>(larger)));
  EXPECT_EQ(larger, expected + "###");
}

TEST(EncodeIntoString, AppendsToWhatIsThere) {
  std::string out = "prefix";
  auto written = encode_website_response(kDelivered, out);
  ASSERT_TRUE(written);
  EXPECT_EQ(out, "prefix" + encode(kDelivered));
  // The returned count covers only the appended bytes: the string's size minus the six characters
  // of "prefix".
  EXPECT_EQ(written.value(), out.size() - 6);
}

}  // namespace
}  // namespace sentrel::messages
