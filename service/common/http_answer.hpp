// A complete HTTP answer as the handlers produce it, independent of the protocol (HTTP/1 or
// HTTP/2) that carries it. The connection code adds the framing headers (Content-Length, Date).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sentrel {

struct HttpAnswer {
  unsigned status = 200;
  std::optional<std::string> content_type;  // absent: no Content-Type header at all
  std::string body;
};

// Status with an empty body and no Content-Type (404, 408).
inline HttpAnswer empty_answer(unsigned status) { return HttpAnswer{status, std::nullopt, {}}; }

// Status with a short explanatory body of type "text/plain".
inline HttpAnswer text_answer(unsigned status, std::string_view text) {
  return HttpAnswer{status, std::string("text/plain"), std::string(text)};
}

}  // namespace sentrel
