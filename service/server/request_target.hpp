// The path of a request target, which the router matches.
#pragma once

#include <string_view>

namespace sentrel::server {

// The path of `target` without its query. A target in origin form ("/monitor/website?x=1") is
// its own path. One in absolute form with the http or https scheme ("http://host/monitor/website",
// scheme in any case) names its path after the authority, and an empty one there is "/", as for
// any http URI; so both forms of a request are routed alike. Any other target (asterisk form,
// authority form, another scheme) is returned as it stands, without its query, and matches no
// route.
std::string_view request_path(std::string_view target);

}  // namespace sentrel::server
