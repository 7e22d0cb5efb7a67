/*
 * Checks and case-folds header bytes with fixed ASCII rules that do not depend on the locale. A
 * table built at compile time answers the name test, and range tests on each byte answer the value
 * and visible-text tests. No function keeps state.
 */
#include "common/header_rules.hpp"

#include <algorithm>
#include <array>

namespace sentrel {
namespace {

// Filled at compile time, so the name test costs one lookup per byte; every byte not set here
// stays false, including all of 0x80-0xFF.
constexpr std::array<bool, 256> make_token_table() {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) table[c] = true;
  return table;
}
constexpr std::array<bool, 256> kTokenChar = make_token_table();

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool is_header_name(std::string_view name) {
  // An empty name fails, while an empty value passes is_header_value; the cast to unsigned char
  // keeps bytes 0x80-0xFF from indexing with a negative number.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return kTokenChar[static_cast<unsigned char>(c)];
  });
}

bool is_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    // Differs from is_visible_ascii only above 0x7E: bytes 0x80-0xFF pass here and fail there.
    return b == '\t' || (b >= 0x20 && b != 0x7F);
  });
}

bool is_visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b < 0x7F);
  });
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // Sizes are compared first so std::equal never reads past the end of b; "Host" matches "hOST",
  // while a non-ASCII byte must match exactly.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace sentrel
