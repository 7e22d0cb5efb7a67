// Base64 (RFC 4648, with padding) for exported signatures.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zektool {

// One line of base64, without a line break.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Decodes `text`, ignoring white space (line breaks included); nullopt when it is not base64.
std::optional<std::vector<std::uint8_t>> base64_decode(const std::string& text);

}  // namespace zektool
