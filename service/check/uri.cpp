/*
 * Checks a URI's syntax in two passes: every byte is looked up in a 256-entry table built at
 * compile time, switching to a wider table from the first '?' or '#', and then the part before
 * "://" is checked as a scheme only when "://" comes before that point.
 */
#include "check/uri.hpp"

#include <array>
#include <cstddef>

namespace sentrel::check {
namespace {

constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Letters, digits and the listed punctuation, including '%', are allowed, plus `extra`; every
// other byte, such as space or any byte of 128 or above, stays false.
constexpr std::array<bool, 256> make_uri_table(std::string_view extra) {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[c] = is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c));
  for (unsigned char c : std::string_view("-._~:/?#[]@!$&'()*+,;=%")) table[c] = true;
  for (unsigned char c : extra) table[c] = true;
  return table;
}
constexpr std::array<bool, 256> kUriChar = make_uri_table("");
constexpr std::array<bool, 256> kQueryChar = make_uri_table("\"{}|^`");

// A letter first, then letters, digits, '+', '-' or '.': "https" passes, "1http" fails, and an
// empty scheme, as in "://host", fails.
bool is_scheme(std::string_view scheme) {
  if (scheme.empty() || !is_alpha(scheme.front())) return false;
  for (char c : scheme)
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

}  // namespace

Result<void, std::string_view> validate_uri(std::string_view uri) {
  if (uri.empty()) return "empty string";
  // npos when there is neither '?' nor '#', so every index stays below it and only kUriChar is
  // used.
  const std::size_t query = uri.find_first_of("?#");
  for (std::size_t i = 0; i < uri.size(); ++i) {
    const auto& table = i < query ? kUriChar : kQueryChar;
    if (!table[static_cast<unsigned char>(uri[i])]) return "invalid uri character";
  }
  const std::size_t separator = uri.find("://");
  if (separator == std::string_view::npos || separator > query) return {};
  if (!is_scheme(uri.substr(0, separator))) return "invalid scheme";
  return {};
}

}  // namespace sentrel::check
