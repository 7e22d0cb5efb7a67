// The Protocol Buffers responder: turns a finished WebsiteResponse into the HTTP answer.
#pragma once

#include <string>

#include "common/http_answer.hpp"
#include "common/result.hpp"
#include "messages/response_encoder.hpp"
#include "messages/website.hpp"

namespace sentrel::check {

// The encoder refused the message.
struct ReplyError {
  messages::EncodeError cause;

  // "ProtoBuf serialize error: " followed by the encoder's description.
  std::string message() const;
  // Status 400 with message() as its text body.
  HttpAnswer render() const;
};

// Status 200, Content-Type "application/protobuf", the encoded response as body. The body grows
// as needed, so the error is reached only when the encoding cannot be held in memory at all.
Result<HttpAnswer, ReplyError> reply_protobuf(const messages::WebsiteResponse& response);

}  // namespace sentrel::check
