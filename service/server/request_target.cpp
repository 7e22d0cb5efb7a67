#include "server/request_target.hpp"

#include "common/header_rules.hpp"

namespace sentrel::server {
namespace {

// The part of an http or https URI after "scheme://", or an empty view when `target` is no such
// URI.
std::string_view after_http_scheme(std::string_view target) {
  for (const std::string_view scheme :
       {std::string_view("http://"), std::string_view("https://")}) {
    if (target.size() >= scheme.size() &&
        equals_ignoring_case(target.substr(0, scheme.size()), scheme)) {
      return target.substr(scheme.size());
    }
  }
  return {};
}

}  // namespace

std::string_view request_path(std::string_view target) {
  const std::string_view without_query = target.substr(0, target.find('?'));
  if (without_query.empty() || without_query.front() == '/') return without_query;
  const std::string_view rest = after_http_scheme(without_query);
  if (rest.empty()) return without_query;
  const auto path_start = rest.find('/');
  if (path_start == std::string_view::npos) return "/";
  return rest.substr(path_start);
}

}  // namespace sentrel::server
