// The product information block (header block ID 1): the channel ID and the product version,
// each NUL-terminated, back to back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zektool/archive/archive_layout.hpp"

namespace zektool {

// Builds the block. Throws UsageError when the channel ID is empty, longer than 63 bytes or
// holds a space, comma, tab or NUL (the updater splits its accepted-channel list at the first
// three, so such an ID could never be accepted), or when the version is empty, longer than 31
// bytes or holds a NUL.
HeaderBlock make_product_info_block(const std::string& channel_id, const std::string& version);

// `blocks` with its product information replaced by `info` in place, or `info` appended first
// when there was none; blocks of other IDs are kept as they were.
std::vector<HeaderBlock> with_product_info(std::vector<HeaderBlock> blocks, HeaderBlock info);

}  // namespace zektool
