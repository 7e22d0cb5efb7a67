/*
 * Maps libcurl results to the failures a check reports. Each listed CURLcode gets its own error
 * code and kind: some have a fixed description, others carry the text of the transfer's error
 * buffer. Any other code, and every multi-interface failure, becomes TransferFailed with libcurl's
 * own message. The three helpers build the fields; the public functions only choose among them.
 */
#include "check/transfer_failure.hpp"

#include "check/quoted.hpp"
#include "messages/website.hpp"

namespace sentrel::check {
namespace {

using messages::CheckErrorCode;

// The diagnostic is the kind alone, e.g. "Timeout", and the description is the fixed text,
// whatever the error buffer holds.
TransferFailure fixed(CheckErrorCode code, const char* kind, const char* description) {
  return {static_cast<std::int32_t>(code), kind, description};
}

// Kind(Some("detail")): detail, or Kind(None): unknown error.
TransferFailure with_detail(CheckErrorCode code, const char* kind, std::string_view detail) {
  // An empty error buffer gives, e.g., diagnostic "SSLEngineError(None)" and description "unknown
  // error"; otherwise the detail is quoted inside "Some(...)" and the description is valid_utf8 of
  // the detail.
  if (detail.empty())
    return {static_cast<std::int32_t>(code), std::string(kind) + "(None)", "unknown error"};
  return {static_cast<std::int32_t>(code), std::string(kind) + "(Some(" + quoted(detail) + "))",
          valid_utf8(detail)};
}

// The same libcurl text serves twice: quoted inside "Curl(...)" as the diagnostic, and as it
// stands as the description.
TransferFailure curl_failure(const char* description) {
  return {static_cast<std::int32_t>(CheckErrorCode::TransferFailed),
          "Curl(" + quoted(description) + ")", description};
}

}  // namespace

TransferFailure failure_from_curl(CURLcode result, std::string_view detail) {
  switch (result) {
    // Several libcurl codes share one error code and kind; here a bad CA certificate file is also
    // reported as BadClientCertificate.
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
      return with_detail(CheckErrorCode::BadClientCertificate, "BadClientCertificate", detail);
    case CURLE_PEER_FAILED_VERIFICATION:
      return with_detail(CheckErrorCode::BadServerCertificate, "BadServerCertificate", detail);
    case CURLE_COULDNT_CONNECT:
      return fixed(CheckErrorCode::ConnectFailed, "ConnectFailed",
                   "failed to connect to the server");
    case CURLE_COULDNT_RESOLVE_HOST:
      return fixed(CheckErrorCode::CouldntResolveHost, "CouldntResolveHost",
                   "couldn't resolve host name");
    case CURLE_COULDNT_RESOLVE_PROXY:
      return fixed(CheckErrorCode::CouldntResolveProxy, "CouldntResolveProxy",
                   "couldn't resolve proxy host name");
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_CONV_FAILED:
      return with_detail(CheckErrorCode::InvalidContentEncoding, "InvalidContentEncoding", detail);
    case CURLE_LOGIN_DENIED:
      return fixed(CheckErrorCode::InvalidCredentials, "InvalidCredentials",
                   "credentials were rejected by the server");
    case CURLE_GOT_NOTHING:
      return fixed(CheckErrorCode::NoResponse, "NoResponse", "server did not send a response");
    case CURLE_RANGE_ERROR:
      return fixed(CheckErrorCode::RangeRequestUnsupported, "RangeRequestUnsupported",
                   "server does not support or accept range requests");
    case CURLE_READ_ERROR:
    // A transfer aborted by a callback is reported as a request body error, alongside a read
    // error.
    case CURLE_ABORTED_BY_CALLBACK:
      return with_detail(CheckErrorCode::RequestBodyError, "RequestBodyError", detail);
    case CURLE_WRITE_ERROR:
    case CURLE_PARTIAL_FILE:
      return with_detail(CheckErrorCode::ResponseBodyError, "ResponseBodyError", detail);
    case CURLE_SSL_CONNECT_ERROR:
      return with_detail(CheckErrorCode::SslConnectFailed, "SSLConnectFailed", detail);
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
      return with_detail(CheckErrorCode::SslEngineError, "SSLEngineError", detail);
    case CURLE_OPERATION_TIMEDOUT:
      return fixed(CheckErrorCode::Timeout, "Timeout",
                   "request took longer than the configured timeout");
    case CURLE_TOO_MANY_REDIRECTS:
      return fixed(CheckErrorCode::TooManyRedirects, "TooManyRedirects",
                   "max redirect limit exceeded");
    // Any code not listed above: the error buffer text is dropped and only libcurl's generic
    // message for the code is used.
    default: return curl_failure(curl_easy_strerror(result));
  }
}

// Multi-interface failures are always TransferFailed, with libcurl's message for the code.
TransferFailure failure_from_multi(CURLMcode result) {
  return curl_failure(curl_multi_strerror(result));
}

TransferFailure aborted_failure() {
  return fixed(CheckErrorCode::Aborted, "Aborted", "request aborted unexpectedly");
}

}  // namespace sentrel::check
