/*
 * Turns a WebsiteResponse into a 200 answer with a protobuf body, or into a ReplyError whose
 * render gives a 400 plain-text answer with the encoder's description.
 */
#include "messages/reply_protobuf.hpp"

namespace sentrel::messages {

std::string ReplyError::message() const {
  return "ProtoBuf serialize error: " + cause.description;
}

HttpAnswer ReplyError::render() const { return text_answer(400, message()); }

Result<HttpAnswer, ReplyError> reply_protobuf(const WebsiteResponse& response) {
  HttpAnswer answer{200, std::string("application/protobuf"), {}};
  auto encoded = encode_website_response(response, answer.body);
  if (!encoded) return ReplyError{std::move(encoded).error()};
  return answer;
}

}  // namespace sentrel::messages
