/*
 * Validates a check request's headers, collects its body under a size limit and decodes it,
 * yielding either the decoded request or the error answer. The header checks run before any body
 * byte is read, so a mistyped or declared-oversized request is refused without reading its body.
 */
#include "server/extract_check_request.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "common/header_rules.hpp"
#include "messages/request_decoder.hpp"
#include "server/settings.hpp"

namespace sentrel::server {
namespace {

std::string_view trim(std::string_view text) {
  // Trims only spaces and tabs; an all-blank input yields an empty view.
  constexpr std::string_view kWhiteSpace = " \t";
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

// The declared body length when the Content-Length value is an unsigned decimal number.
std::optional<std::uint64_t> declared_length(std::optional<std::string_view> content_length) {
  if (!content_length || content_length->empty() || !is_visible_ascii(*content_length)) {
    return std::nullopt;
  }
  std::uint64_t length = 0;
  const char* end = content_length->data() + content_length->size();
  const auto [stop, error] = std::from_chars(content_length->data(), end, length);
  // from_chars rejects a sign and overflow, and "12abc" stops at 'a'; each of these counts as no
  // declared length.
  if (error != std::errc() || stop != end) return std::nullopt;
  return length;
}

HttpAnswer payload_too_large() { return text_answer(413, "Payload size is bigger than 256k"); }

}  // namespace

std::string_view media_type(std::optional<std::string_view> content_type) {
  if (!content_type || !is_visible_ascii(*content_type)) return {};
  // "application/protobuf ; charset=x" yields "application/protobuf".
  return trim(content_type->substr(0, content_type->find(';')));
}

asio::awaitable<ExtractedRequest> extract_check_request(const RequestHead& head, BodySource& body) {
  if (media_type(head.content_type) != kCheckMediaType) {
    co_return text_answer(400, "Content type error");
  }
  const auto length = declared_length(head.content_length);
  // A missing or unparsable length passes here and leaves the limit to the collecting loop.
  if (length && *length > kCheckBodyLimit) co_return payload_too_large();

  // Sized by the declared length, up to kCheckBodyReserved: a burst of requests then holds no
  // more memory than their bodies while they arrive, and a length declared but never sent
  // reserves little.
  std::string collected;
  if (length) collected.reserve(std::min<std::uint64_t>(*length, kCheckBodyReserved));
  for (;;) {
    const BodyPiece piece = co_await body.next_piece();
    if (piece.kind == BodyPiece::Kind::End) break;
    if (piece.kind == BodyPiece::Kind::Failed) {
      std::string text = "Error that occur during reading payload: ";
      text += piece.bytes;
      co_return text_answer(400, text);
    }
    // Checked before appending, so the collected string never exceeds kCheckBodyLimit even when
    // the declared length understated the body.
    if (collected.size() + piece.bytes.size() > kCheckBodyLimit) co_return payload_too_large();
    collected += piece.bytes;
  }

  auto decoded = messages::decode_website_request(collected);
  if (!decoded) {
    co_return text_answer(400, "ProtoBuf deserialize error: " + decoded.error().text);
  }
  co_return std::move(decoded).value();
}

}  // namespace sentrel::server
