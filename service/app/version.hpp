// The version of this sentrel: the project's version, given by the build.
#pragma once

#include <string_view>

namespace sentrel::app {

inline constexpr std::string_view kVersion = SENTREL_VERSION;

}  // namespace sentrel::app
