// The lines the service writes to standard output before it binds its socket.
#pragma once

#include <ostream>

namespace sentrel::server {

// "HTTP Client:", the HTTP client's version text (its name and version, its enabled features
// and libcurl's curl_version()), an empty line, then "curl version is " and libcurl's
// curl_version_info as one JSON record.
void write_startup_lines(std::ostream& out);

}  // namespace sentrel::server
