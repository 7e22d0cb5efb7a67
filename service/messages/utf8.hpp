// UTF-8 validation for the string fields of decoded messages.
#pragma once

#include <string_view>

namespace sentrel::messages {

// True when `text` is well-formed UTF-8: no stray continuation bytes, no overlong forms, no
// surrogates (U+D800 to U+DFFF), nothing above U+10FFFF, no sequence cut off at the end.
bool is_valid_utf8(std::string_view text);

}  // namespace sentrel::messages
