// Human-readable form of a WebsiteRequest for diagnostic records.
#pragma once

#include <string>

#include "messages/website.hpp"

namespace sentrel::messages {

// The message name, then every field in field-number order as `name: value`, for example
//   WebsiteRequest { monitor_id: 7, url: "http://a.test/", version: Http11, dns_servers: [], ...,
//   credentials: absent, ... }
// Strings and bytes are quoted (bytes that are not printable ASCII as \xNN), lists bracketed,
// absent messages shown as `absent`, enum values by name or as the bare number when unnamed.
std::string debug_form(const WebsiteRequest& request);

}  // namespace sentrel::messages
