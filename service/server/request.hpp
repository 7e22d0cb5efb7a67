// A request as the router and the handlers see it, whichever protocol carried it: the head, and
// the body as a stream of pieces that the handler pulls when it wants them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/asio.hpp"

namespace sentrel::server {

// The head fields the router and the handlers use, copied out of the connection's input as the
// head arrives. Both protocols fill it the same way.
struct RequestHead {
  std::string method;                         // as sent, e.g. "GET"
  std::string target;                         // path and query, e.g. "/monitor/website?x=1"
  std::optional<std::string> content_type;    // first Content-Type value, raw
  std::optional<std::string> content_length;  // first Content-Length value, raw
  std::optional<std::string> host;            // first Host value, raw
  unsigned host_fields = 0;                   // Host field lines in the head
  // An Expect field asks for "100-continue": the client waits for an interim 100 answer before
  // it sends the body.
  bool expects_continue = false;

  // Takes one header field of the head. Names and the Expect value compare without regard to
  // case; of Content-Type, Content-Length and Host only the first value counts.
  void add_field(std::string_view name, std::string_view value);

  // Empties the head for the next request of a connection; method and target keep their
  // storage.
  void clear();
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
