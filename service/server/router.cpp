/*
 * Resolves a method and a target to a route by exact comparison of the method and of the target's
 * path without its query; every other pair is NotFound.
 */
#include "server/router.hpp"

#include "server/request_target.hpp"

namespace sentrel::server {

Route route(std::string_view method, std::string_view target) {
  const std::string_view path = request_path(target);
  if (method == "GET" && path == "/") return Route::Banner;
  if (method == "POST" && path == "/monitor/website") return Route::WebsiteCheck;
  return Route::NotFound;
}

}  // namespace sentrel::server
