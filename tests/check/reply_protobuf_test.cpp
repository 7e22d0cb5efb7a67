// The Protocol Buffers responder: the answer that carries an encoded WebsiteResponse, and the
// rendering of the error when the encoder refuses.
#include "check/reply_protobuf.hpp"

#include <gtest/gtest.h>

#include <array>
#include <span>
#include <string>

namespace sentrel::check {
namespace {

using messages::Timings;
using messages::WebsiteResponse;

// Non-default fields make the encoding non-empty, so comparing bodies checks real content.
WebsiteResponse delivered() {
  WebsiteResponse response;
  response.monitor_id = 7;
  response.version = 4;
  response.status_code = 204;
  response.headers = {{"server", "t"}};
  response.timings = Timings{2, 1};
  return response;
}

std::string encode(const WebsiteResponse& response) {
  std::string out;
  auto written = messages::encode_website_response(response, out);
  EXPECT_TRUE(written) << written.error().description;
  return out;
}

TEST(ReplyProtobuf, AnswersWithEncodedBody) {
  auto reply = reply_protobuf(delivered());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply.value().status, 200u);
  EXPECT_EQ(reply.value().content_type, "application/protobuf");
  // The body must equal what the encoder itself produces for the same response.
  EXPECT_EQ(reply.value().body, encode(delivered()));

  // A default response encodes to zero bytes, and that still counts as a successful 200 answer.
  auto empty = reply_protobuf(WebsiteResponse{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.value().body, "");
}

TEST(ReplyProtobuf, ErrorRendersAs400WithEncoderDescription) {
  // A one-byte buffer is too small for the encoding, so the encoder refuses. That refusal supplies
  // the error the responder renders.
  std::array<char, 1> tiny{};
  auto refused = messages::encode_website_response(delivered(), std::span<char>(tiny));
  ASSERT_FALSE(refused);
  const ReplyError error{refused.error()};
  const std::string text = "ProtoBuf serialize error: " + refused.error().description;
  EXPECT_EQ(error.message(), text);
  // The rendered answer is a 400 plain-text answer whose body is the same text as message().
  const HttpAnswer answer = error.render();
  EXPECT_EQ(answer.status, 400u);
  EXPECT_EQ(answer.content_type, "text/plain");
  EXPECT_EQ(answer.body, text);
}

}  // namespace
}  // namespace sentrel::check
