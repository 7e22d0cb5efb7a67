// The head of the final response of a transfer, built from the lines libcurl hands over one at a
// time (status lines of every response on the way, header fields, the blank line ending a head).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "messages/website.hpp"

namespace sentrel::check {

struct ResponseHead {
  messages::Version version = messages::Version::Auto;
  std::uint32_t status = 0;
  std::vector<messages::Header> headers;  // names in lower case, in arrival order
};

class HeadParser {
 public:
  // Takes one line with its line ending. A status line ("HTTP/..." and a three-digit status of
  // 100-999) starts a new head and drops the fields collected so far; "\r\n" is ignored; any
  // other line must be a header field (a token name, a colon, a value without control bytes
  // other than tab once spaces, tabs, CR, LF and form feeds are trimmed from both ends).
  // Returns false for a line that is none of these: the transfer is to be aborted.
  bool feed(std::string_view line);

  // True once a status line was seen.
  bool has_head() const { return status_ != 0; }

  // The head collected so far; the parser is left empty.
  ResponseHead take();

 private:
  bool feed_status_line(std::string_view line);

  messages::Version version_ = messages::Version::Auto;
  std::uint32_t status_ = 0;
  // The fields so far, each as "name:value\n" (a name holds no colon, a value no line feed), in
  // one string: a head held for the whole of a slow body then costs one small allocation.
  std::string fields_;
};

// The version a status line's first token names: "HTTP/0.9", "HTTP/1.0", "HTTP/1.1" and
// "HTTP/2" their own, any other "HTTP/..." HTTP/1.1.
messages::Version version_of(std::string_view protocol_token);

}  // namespace sentrel::check
