// A request as the router and the handlers see it, whichever protocol carried it: the head, and
// the body as a stream of pieces that the handler pulls when it wants them.
#pragma once

#include <optional>
#include <string_view>

#include "common/asio.hpp"

namespace sentrel::server {

// Views into storage owned by the connection; valid while the request's handler runs.
struct RequestHead {
  std::string_view method;                        // as sent, e.g. "GET"
  std::string_view target;                        // path and query, e.g. "/monitor/website?x=1"
  std::optional<std::string_view> content_type;   // first Content-Type value, raw
  std::optional<std::string_view> content_length; // first Content-Length value, raw
};

struct BodyPiece {
  enum class Kind { Data, End, Failed };
  Kind kind;
  // Data: the piece's bytes, valid until the next call to next_piece().
  // Failed: the protocol layer's description of the failure.
  std::string_view bytes;
};

// The request body as it arrives. A handler that does not read the body to its end leaves the
// rest unread; the connection then makes sure it is never mistaken for another request.
class BodySource {
 public:
  // The next piece of the body, the end of the body, or the failure of the body stream. After
  // End or Failed, every further call returns the same.
  virtual asio::awaitable<BodyPiece> next_piece() = 0;

 protected:
  ~BodySource() = default;
};

}  // namespace sentrel::server
