/*
 * Parses the --level option: absent yields the default CompressionLevel, otherwise one digit,
 * optionally followed by e for extreme.
 */
#include "zektool/archive/compression_level.hpp"

#include "zektool/util/failure.hpp"

namespace zektool {

CompressionLevel parse_compression_level(const std::optional<std::string>& option) {
  if (!option) return {};
  const std::string& text = *option;
  const bool digit_first = !text.empty() && text[0] >= '0' && text[0] <= '9';
  const bool extreme = text.size() == 2 && text[1] == 'e';
  // "7e" gives level 7 extreme; "10" fails because its second character is not e.
  if (!digit_first || (text.size() != 1 && !extreme))
    throw UsageError("--level must be a digit from 0 to 9, optionally followed by e (extreme)");
  return {static_cast<unsigned>(text[0] - '0'), extreme};
}

}  // namespace zektool
