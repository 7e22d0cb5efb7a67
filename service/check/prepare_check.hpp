// Validation of a check request and its translation into a transfer description and a check
// context, before anything is sent.
#pragma once

#include <cstdint>

#include "check/check_context.hpp"
#include "check/transfer_description.hpp"
#include "common/http_answer.hpp"
#include "common/result.hpp"
#include "messages/website.hpp"

namespace sentrel::check {

inline constexpr std::uint64_t kMaxContentLimit = 10485760;  // 10 MiB

struct PreparedCheck {
  TransferDescription transfer;
  std::uint64_t content_limit = kMaxContentLimit;  // body bytes the transfer reads, at least 1
  CheckContext context;                            // `start` is still unset
};

// Checks `version`, then every DNS server address, then `method`, and only then reports a URI
// or header that did not pass, so the first refusal in that order wins:
//   400 "Error parsing version: N"             (no Content-Type)
//   400 "invalid IP address syntax"            (text/plain)
//   400 "Error parsing method: N"              (no Content-Type)
//   400 URI fault or "invalid HTTP header name" / "failed to parse header value" (text/plain).
// Otherwise the timeouts are clamped (connect 1-60000 ms, else 60000; total 1-1200000 ms, else
// 1200000), redirects capped at 100, the content limit taken when it lies in 1-10485760 (else
// 10485760), and an empty range list replaced by 200-299.
Result<PreparedCheck, HttpAnswer> prepare_check(messages::WebsiteRequest request);

}  // namespace sentrel::check
