// Reading a whole file into memory, for the patch commands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zektool {

// The contents of the regular file at `path`; throws Failure "cannot read PATH: REASON", or
// "PATH is too large" beyond `limit` bytes.
std::vector<uint8_t> read_whole_file(const std::string& path, uint64_t limit);

}  // namespace zektool
