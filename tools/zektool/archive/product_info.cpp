/*
 * Builds and places the product information header block. The channel ID and version are checked
 * against their length limits and forbidden characters, then stored as two NUL-terminated strings
 * back to back.
 */
#include "zektool/archive/product_info.hpp"

#include <utility>

#include "archive/zek_format.hpp"
#include "zektool/util/failure.hpp"

namespace zektool {

HeaderBlock make_product_info_block(const std::string& channel_id, const std::string& version) {
  if (channel_id.empty() || channel_id.size() > kZekMaxChannelIdLength)
    throw UsageError("the channel ID must have 1 to 63 characters");
  // The explicit length 4 is needed to include the NUL; built from the literal alone, the string
  // would stop before it.
  if (channel_id.find_first_of(std::string(" ,\t\0", 4)) != std::string::npos) {
    throw UsageError("the channel ID must not contain spaces, commas, tabs or NUL");
  }
  if (version.empty() || version.size() > kZekMaxProductVersionLength)
    throw UsageError("the version must have 1 to 31 characters");
  if (version.find('\0') != std::string::npos) throw UsageError("the version must not contain NUL");
  // Channel "beta" and version "2.1" give the payload "beta\0" then "2.1\0", 9 bytes.
  HeaderBlock block{kZekProductInfoBlockId, {}};
  block.payload.assign(channel_id.begin(), channel_id.end());
  block.payload.push_back(0);
  block.payload.insert(block.payload.end(), version.begin(), version.end());
  block.payload.push_back(0);
  return block;
}

std::vector<HeaderBlock> with_product_info(std::vector<HeaderBlock> blocks, HeaderBlock info) {
  for (HeaderBlock& block : blocks) {
    if (block.id == kZekProductInfoBlockId) {
      block = std::move(info);
      return blocks;
    }
  }
  // A new block goes before all others; an existing one keeps its position.
  blocks.insert(blocks.begin(), std::move(info));
  return blocks;
}

}  // namespace zektool
