#include "server/request.hpp"

#include "common/header_rules.hpp"

namespace sentrel::server {
namespace {

void keep_first(std::optional<std::string>& field, std::string_view value) {
  if (!field) field.emplace(value);
}

}  // namespace

void RequestHead::add_field(std::string_view name, std::string_view value) {
  if (equals_ignoring_case(name, "content-type")) {
    keep_first(content_type, value);
  } else if (equals_ignoring_case(name, "content-length")) {
    keep_first(content_length, value);
  } else if (equals_ignoring_case(name, "host")) {
    keep_first(host, value);
    ++host_fields;
  } else if (equals_ignoring_case(name, "expect")) {
    expects_continue = expects_continue || equals_ignoring_case(value, "100-continue");
  }
}

void RequestHead::clear() {
  method.clear();
  target.clear();
  content_type.reset();
  content_length.reset();
  host.reset();
  host_fields = 0;
  expects_continue = false;
}

}  // namespace sentrel::server
