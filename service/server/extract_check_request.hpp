// Turns the head and body of a POST to "/monitor/website" into a WebsiteRequest, or into the
// error answer that is sent instead of running a check.
#pragma once

#include <optional>
#include <string_view>

#include "common/asio.hpp"
#include "common/http_answer.hpp"
#include "common/result.hpp"
#include "messages/website.hpp"
#include "server/request.hpp"

namespace sentrel::server {

// The decoded request, or the error answer that refuses it.
using ExtractedRequest = Result<messages::WebsiteRequest, HttpAnswer>;

// In this order:
// 1. the media type (the Content-Type before its first ";", trimmed) must be exactly
//    "application/protobuf", else 400 "Content type error";
// 2. a declared Content-Length above 262144 gives 413 "Payload size is bigger than 256k";
// Neither of these reads the body.
// 3. the body is collected piece by piece; a piece that would take it past 262144 bytes gives
//    413 before it is copied; a failing body stream gives 400 "Error that occur during reading
//    payload: " and the stream's description;
// 4. the collected bytes are decoded; a failure gives 400 "ProtoBuf deserialize error: " and
//    the decoder's text.
asio::awaitable<ExtractedRequest> extract_check_request(const RequestHead& head, BodySource& body);

// The media type of a Content-Type value: empty when absent or not visible ASCII.
std::string_view media_type(std::optional<std::string_view> content_type);

}  // namespace sentrel::server
