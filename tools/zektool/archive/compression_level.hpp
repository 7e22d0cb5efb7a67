// The level at which an archive's items are compressed: a number from 0 (fastest, largest) to
// 9 (slowest, smallest), optionally in its extreme variant, which searches harder for matches
// at the same memory cost. Written on the command line as "--level 3" or "--level 6e".
//
// The default is 6 extreme (nice length 273, match-finder depth 512): at plain 6 the parser
// takes any match longer than 64 bytes at once, which on the long zero runs of a patch's diff
// block costs needlessly expensive distances; items are compressed once and downloaded by every
// updater. Each level fixes the largest dictionary that an item may declare (8 MiB at 6, 64 MiB
// at 9); all of them are within the updater's dictionary limit of 64 MiB.
#pragma once

#include <optional>
#include <string>

namespace zektool {

struct CompressionLevel {
  unsigned number = 6;
  bool extreme = true;
};

// The value of a --level option: a digit, optionally followed by "e", or the default when the
// option was not given. Throws UsageError for anything else.
CompressionLevel parse_compression_level(const std::optional<std::string>& option);

}  // namespace zektool
