// The longest path the updater handles: every path it is given or builds fits a buffer of
// kPathBufferSize bytes, so it has at most 1023 characters; a longer one is refused, never cut.
#pragma once

#include <cstddef>

inline constexpr std::size_t kPathBufferSize = 1024;
