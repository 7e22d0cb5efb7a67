/*
 * Encodes a WebsiteResponse as the body of a 200 answer with Content-Type application/protobuf. An
 * encoder refusal is wrapped in ReplyError, whose render gives a 400 text answer with the prefixed
 * description.
 */
#include "check/reply_protobuf.hpp"

#include <utility>

namespace sentrel::check {

std::string ReplyError::message() const { return "ProtoBuf serialize error: " + cause.description; }

HttpAnswer ReplyError::render() const { return text_answer(400, message()); }

Result<HttpAnswer, ReplyError> reply_protobuf(const messages::WebsiteResponse& response) {
  HttpAnswer answer{200, std::string("application/protobuf"), {}};
  auto encoded = messages::encode_website_response(response, answer.body);
  if (!encoded) return ReplyError{std::move(encoded).error()};
  return answer;
}

}  // namespace sentrel::check
