#include "messages/utf8.hpp"

#include <cstddef>

namespace sentrel::messages {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the sequence that `lead` starts and the allowed range of its second byte, which is
// where overlong forms, surrogates and values above U+10FFFF are excluded; 0 for an invalid lead.
struct SequenceShape {
  std::size_t length;
  unsigned char second_min;
  unsigned char second_max;
};

SequenceShape shape_of(unsigned char lead) {
  if (lead < 0x80) return {1, 0, 0};
  if (lead < 0xC2) return {0, 0, 0};  // continuation byte, or overlong two-byte form
  if (lead < 0xE0) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};  // overlong below U+0800
  if (lead == 0xED) return {3, 0x80, 0x9F};  // surrogates
  if (lead < 0xF0) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};  // overlong below U+10000
  if (lead < 0xF4) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};  // above U+10FFFF
  return {0, 0, 0};
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const SequenceShape shape = shape_of(lead);
    if (shape.length == 0 || shape.length > text.size() - i) return false;
    if (shape.length > 1) {
      const auto second = static_cast<unsigned char>(text[i + 1]);
      if (second < shape.second_min || second > shape.second_max) return false;
      for (std::size_t k = 2; k < shape.length; ++k) {
        if (!is_continuation(static_cast<unsigned char>(text[i + k]))) return false;
      }
    }
    i += shape.length;
  }
  return true;
}

}  // namespace sentrel::messages
