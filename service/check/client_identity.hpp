// The shared HTTP client's own name and version, as its default User-Agent header and the
// service's start-up lines show them.
#pragma once

#include <string_view>

namespace sentrel::check {

inline constexpr std::string_view kClientName = "sentrel-http-client";
inline constexpr std::string_view kClientVersion = "1.0.0";

}  // namespace sentrel::check
