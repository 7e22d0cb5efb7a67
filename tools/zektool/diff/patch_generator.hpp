// The patch generator: finds how a new file is made of pieces of an old one and writes the
// "XBDIFF10" patch that apply_patch turns back into the new file.
//
// Matching follows the classic suffix-array binary diff: the old file's suffixes are sorted
// once; the new file is scanned for long matches, and each match is extended forwards and
// backwards approximately, so that regions that differ only in scattered bytes (addresses,
// offsets) become one "add" run whose diff bytes are mostly zero. Such patches are small after
// general-purpose compression.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "archive/patch.hpp"

namespace zektool {

// Inputs must be below this size: seeks are signed 32-bit and the suffix array uses 32-bit
// positions.
inline constexpr uint64_t kPatchInputLimit = INT32_MAX;

// The control triples that rebuild `target` from `source`. Both are below kPatchInputLimit.
// Throws std::bad_alloc when memory for the suffix array runs out.
std::vector<PatchTriple> plan_patch(std::span<const uint8_t> source,
                                    std::span<const uint8_t> target);

// Writes the complete patch file for `triples` (from plan_patch on the same inputs) to `out`.
// Returns false when a write fails.
bool write_patch(std::span<const uint8_t> source, std::span<const uint8_t> target,
                 const std::vector<PatchTriple>& triples, std::FILE* out);

}  // namespace zektool
