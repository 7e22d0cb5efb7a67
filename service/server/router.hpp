// The route table: exact method and exact path; the query string takes no part in the match, and
// a target in absolute form is matched by its path (request_target.hpp).
#pragma once

#include <string_view>

namespace sentrel::server {

enum class Route {
  Banner,        // GET "/"
  WebsiteCheck,  // POST "/monitor/website"
  NotFound,      // everything else, including other methods on the paths above
};

Route route(std::string_view method, std::string_view target);

}  // namespace sentrel::server
