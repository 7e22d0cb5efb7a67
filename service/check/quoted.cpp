/*
 * Repairs text into well-formed UTF-8 and renders it as a quoted, escaped literal for diagnostics.
 * valid_utf8 walks the input with utf8_sequence_length, copying each well-formed sequence and
 * replacing each bad byte with U+FFFD. quoted runs that repair first and then escapes byte by
 * byte, so multi-byte characters pass through unchanged.
 */
#include "check/quoted.hpp"

#include <cstddef>
#include <cstdio>

namespace sentrel::check {
namespace {

// Length of the UTF-8 sequence starting at text[i], or 0 when it is not well-formed.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // The narrowed bounds on the second byte refuse overlong forms (E0, F0), UTF-16 surrogates (ED)
  // and code points above U+10FFFF (F4). For example, E0 80 80 fails because 80 is below A0.
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF)
    length = 2;
  else if (lead == 0xE0)
    length = 3, low = 0xA0;
  else if (lead >= 0xE1 && lead <= 0xEC)
    length = 3;
  else if (lead == 0xED)
    length = 3, high = 0x9F;
  else if (lead >= 0xEE && lead <= 0xEF)
    length = 3;
  else if (lead == 0xF0)
    length = 4, low = 0x90;
  else if (lead >= 0xF1 && lead <= 0xF3)
    length = 4;
  else if (lead == 0xF4)
    length = 4, high = 0x8F;
  else
    return 0;
  // A sequence cut off by the end of the text counts as malformed, which also keeps every byte
  // read in bounds.
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return length;
}

}  // namespace

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t n = utf8_sequence_length(text, i)) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // Only the lead byte is replaced and skipped, so the next byte is examined afresh: C3 41
      // gives U+FFFD then "A".
      ++i;
    }
  }
  return out;
}

std::string quoted(std::string_view text) {
  const std::string clean = valid_utf8(text);
  std::string out = "\"";
  for (char c : clean) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char escape[12];
          std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned>(c));
          out += escape;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace sentrel::check
