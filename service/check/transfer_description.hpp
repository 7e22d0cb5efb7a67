// What a check hands to the shared HTTP client: one HTTP(S) transfer, fully described.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "messages/website.hpp"

namespace sentrel::check {

struct TransferDescription {
  std::string uri;
  messages::Method method = messages::Method::Get;
  messages::Version version = messages::Version::Auto;  // Auto: libcurl's own choice
  std::string dns_servers;  // "addr:port" joined by ","; empty: the system resolver
  std::uint64_t connect_timeout_ms = 60000;
  std::uint64_t total_timeout_ms = 1200000;
  bool verify_tls = true;                 // certificate and host name
  std::vector<messages::Header> headers;  // names in lower case, request order, duplicates kept
  std::string body;
  std::uint32_t max_redirects = 0;  // 0: redirects are not followed
};

// "GET", "HEAD", "POST", "PUT", "DELETE" or "PATCH".
const char* method_name(messages::Method method);

// One line for diagnostic records: method, URI, version, headers and body, with byte strings
// quoted and escaped.
std::string debug_form(const TransferDescription& description);

}  // namespace sentrel::check
