/*
 * Turns a decoded WebsiteRequest into a PreparedCheck, which holds a transfer description, a
 * content limit and a check context. prepare_check fills the description field by field. A bad
 * version, DNS server or method returns a 400 at once. URI and header faults are only held as one
 * pending error and reported after those fields have passed, so the earlier kinds of refusal win.
 * Timeouts, the redirect count and the content limit are bounded by the constants at the top.
 */
#include "check/prepare_check.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "check/socket_address.hpp"
#include "check/uri.hpp"
#include "common/header_rules.hpp"

namespace sentrel::check {
namespace {

constexpr std::uint64_t kMaxConnectTimeoutMs = 60000;
constexpr std::uint64_t kMaxTotalTimeoutMs = 1200000;
constexpr std::uint32_t kMaxRedirects = 100;

// Zero and anything above max both become max, so 0 stands for the maximum, not for no time. With
// max 60000, a value of 5000 stays 5000, while 0 or 90000 become 60000.
std::uint64_t clamp_or_default(std::uint64_t value, std::uint64_t max) {
  return (value == 0 || value > max) ? max : value;
}

// These ranges are checked before the casts to messages::Version and messages::Method below, so a
// value outside them is refused instead of cast.
bool is_known_version(std::int32_t v) { return v >= 0 && v <= 4; }
bool is_known_method(std::int32_t m) { return m >= 0 && m <= 5; }

// The DNS servers joined by "," in their usual text form; fails on the first that does not parse.
Result<std::string, AddressSyntaxError> joined_dns_servers(
    const std::vector<std::string>& servers) {
  std::string joined;
  for (const auto& server : servers) {
    auto text = socket_address_text(server);
    if (!text) return text.error();
    if (!joined.empty()) joined += ',';
    joined += text.value();
  }
  return joined;
}

}  // namespace

Result<PreparedCheck, HttpAnswer> prepare_check(messages::WebsiteRequest request) {
  PreparedCheck check;
  TransferDescription& transfer = check.transfer;
  std::optional<std::string> build_error;

  // The URI fault is recorded, not returned, so version, DNS and method refusals checked below
  // take precedence over it. The URL is moved into the description either way.
  if (auto uri = validate_uri(request.url); !uri) build_error = std::string(uri.error());
  transfer.uri = std::move(request.url);

  if (!is_known_version(request.version))
    return HttpAnswer{400, std::nullopt,
                      "Error parsing version: " + std::to_string(request.version)};
  transfer.version = static_cast<messages::Version>(request.version);

  auto dns_servers = joined_dns_servers(request.dns_servers);
  if (!dns_servers) return text_answer(400, dns_servers.error().description);
  transfer.dns_servers = std::move(dns_servers).value();

  // A connect timeout of 0 or over 60000 ms becomes 60000. A total timeout of 0 or over 1200000 ms
  // becomes 1200000.
  transfer.connect_timeout_ms = clamp_or_default(request.connect_timeout, kMaxConnectTimeoutMs);
  transfer.total_timeout_ms = clamp_or_default(request.request_timeout, kMaxTotalTimeoutMs);
  transfer.verify_tls = !request.tls_no_verify_peer;

  if (!is_known_method(request.method))
    return HttpAnswer{400, std::nullopt, "Error parsing method: " + std::to_string(request.method)};
  transfer.method = static_cast<messages::Method>(request.method);

  transfer.headers.reserve(request.headers.size());
  for (auto& header : request.headers) {
    // Only the first fault is kept, and every header is still stored. Names are stored in lower
    // case, which find_header in the transfer relies on.
    if (!build_error && !is_header_name(header.name)) build_error = "invalid HTTP header name";
    if (!build_error && !is_header_value(header.value))
      build_error = "failed to parse header value";
    transfer.headers.push_back({ascii_lower(header.name), std::move(header.value)});
  }

  // Zero is kept and turns redirect following off; anything above 100 becomes 100.
  transfer.max_redirects = std::min(request.redirect_limit, kMaxRedirects);
  transfer.body = std::move(request.body);
  // The pending URI or header fault surfaces only here, after every field with an immediate
  // refusal has passed.
  if (build_error) return text_answer(400, *build_error);

  check.content_limit = clamp_or_default(request.content_limit, kMaxContentLimit);
  CheckContext& context = check.context;
  // An empty list would accept no status at all, so it is replaced by the single range 200-299.
  context.accepted_ranges = request.accept_status_code_ranges.empty()
                                ? std::vector<messages::StatusCodeRange>{{200, 299}}
                                : std::move(request.accept_status_code_ranges);
  context.response.monitor_id = request.monitor_id;
  return check;
}

}  // namespace sentrel::check
