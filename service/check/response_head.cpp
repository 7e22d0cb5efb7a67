/*
 * Parses the header lines libcurl delivers into the head of the last response. feed tries each
 * line as a status line first, and a status line clears the fields collected so far, so after
 * redirects or 1xx responses only the final head remains. Every other line must be blank or a
 * valid name:value field, which is appended in lower case to one packed string. take splits that
 * string into a ResponseHead and resets the parser.
 */
#include "check/response_head.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "common/header_rules.hpp"

namespace sentrel::check {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim_left_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim_field_value(std::string_view s) {
  // Form feed is trimmed as well as blanks and line endings, and a value made only of such bytes
  // becomes empty.
  constexpr std::string_view kTrimmed = " \t\r\n\f";
  const auto first = s.find_first_not_of(kTrimmed);
  if (first == std::string_view::npos) return {};
  // find_last_not_of cannot return npos here, since first already found a byte that is kept.
  return s.substr(first, s.find_last_not_of(kTrimmed) - first + 1);
}

// The token at the start of `s` (up to a blank, CR or LF) and what follows it.
std::pair<std::string_view, std::string_view> split_token(std::string_view s) {
  std::size_t end = 0;
  while (end < s.size() && !is_blank(s[end]) && s[end] != '\r' && s[end] != '\n') ++end;
  return {s.substr(0, end), s.substr(end)};
}

}  // namespace

messages::Version version_of(std::string_view token) {
  if (token == "HTTP/0.9") return messages::Version::Http09;
  if (token == "HTTP/1.0") return messages::Version::Http10;
  if (token == "HTTP/1.1") return messages::Version::Http11;
  if (token == "HTTP/2") return messages::Version::Http2;
  return messages::Version::Http11;
}

bool HeadParser::feed_status_line(std::string_view line) {
  auto [protocol, rest] = split_token(trim_left_blanks(line));
  // Only the "HTTP/" prefix is checked here. version_of maps the exact token and falls back to
  // HTTP/1.1.
  if (!protocol.starts_with("HTTP/")) return false;
  auto [code, tail] = split_token(trim_left_blanks(rest));
  if (code.size() != 3 || !is_digit(code[0]) || !is_digit(code[1]) || !is_digit(code[2]))
    return false;
  const auto status =
      static_cast<std::uint32_t>((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));
  // Three digits cannot exceed 999 and 000-099 are refused, so a nonzero status_ reliably marks a
  // seen head for has_head.
  if (status < 100) return false;
  version_ = version_of(protocol);
  status_ = status;
  fields_.clear();
  return true;
}

bool HeadParser::feed(std::string_view line) {
  // The status-line test comes first, so a line with "HTTP/" and a valid code never reaches the
  // field rules.
  if (feed_status_line(line)) return true;
  if (line == "\r\n") return true;
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = line.substr(0, colon);
  // The name runs to the first colon, so later colons stay in the value: "x: a:b" gives name x and
  // value a:b.
  const std::string_view value = trim_field_value(line.substr(colon + 1));
  if (!is_header_name(name) || !is_header_value(value)) return false;
  fields_ += ascii_lower(name);
  fields_ += ':';
  fields_ += value;
  fields_ += '\n';
  return true;
}

ResponseHead HeadParser::take() {
  ResponseHead head{version_, status_, {}};
  // Each record ends in exactly one line feed, so counting them gives the number of headers.
  head.headers.reserve(static_cast<std::size_t>(std::count(fields_.begin(), fields_.end(), '\n')));
  for (std::string_view rest = fields_; !rest.empty();) {
    const std::size_t colon = rest.find(':');
    // The colon found is the record's first, since names hold no colon, and the value runs to that
    // record's line feed.
    const std::size_t end = rest.find('\n', colon);
    head.headers.push_back(
        {std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1, end - colon - 1))});
    rest.remove_prefix(end + 1);
  }
  *this = HeadParser();
  return head;
}

}  // namespace sentrel::check
