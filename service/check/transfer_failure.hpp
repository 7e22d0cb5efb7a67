// The ways a transfer can fail, as a check reports them: an error code of the response message,
// the failure's diagnostic form (used alone in log records) and its description.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace sentrel::check {

struct TransferFailure {
  std::int32_t code = 0;    // messages::CheckErrorCode, 3 to 22
  std::string diagnostic;   // "Timeout", "BadServerCertificate(Some(\"...\"))", "Curl(\"...\")"
  std::string description;  // "request took longer than the configured timeout", ...

  // The CheckError message: the diagnostic form, ": " and the description.
  std::string message() const { return diagnostic + ": " + description; }
};

// A libcurl transfer result other than CURLE_OK, with the text libcurl left in the transfer's
// error buffer (empty when it left none).
TransferFailure failure_from_curl(CURLcode result, std::string_view error_buffer);

// A failure of libcurl's multi interface while handing the transfer over.
TransferFailure failure_from_multi(CURLMcode result);

// The transfer ended without a response and without a failure.
TransferFailure aborted_failure();

}  // namespace sentrel::check
