// In-memory form of the two messages the check service speaks: the check request a monitoring
// client posts, and the result the service answers with. Members are named after the fields of
// website.proto; their numbers and kinds are stated in website_fields.hpp. Enum fields are plain
// int32 so that unknown numbers survive decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sentrel::messages {

enum class Version : std::int32_t { Auto = 0, Http09 = 1, Http10 = 2, Http11 = 3, Http2 = 4 };
enum class Method : std::int32_t { Get = 0, Head = 1, Post = 2, Put = 3, Delete = 4, Patch = 5 };
enum class CredentialsType : std::int32_t { Basic = 0 };
enum class CertificateType : std::int32_t { P12 = 0, Pem = 1 };

// One header field; `value` holds raw bytes and need not be UTF-8.
struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

struct Credentials {
  std::int32_t type = 0;
  std::string username;
  std::string password;
  bool operator==(const Credentials&) const = default;
};

struct Certificate {
  std::int32_t type = 0;
  std::string certificate;
  std::string key;
  std::string password;
  bool operator==(const Certificate&) const = default;
};

struct StatusCodeRange {
  std::uint32_t lower = 0;
  std::uint32_t upper = 0;
  bool operator==(const StatusCodeRange&) const = default;
};

struct TextCheck {
  std::vector<std::string> contain_strings;
  std::vector<std::string> not_contain_strings;
  bool is_case_sensitive = false;
  std::vector<std::string> regular_expressions;
  bool operator==(const TextCheck&) const = default;
};

struct HeaderCheck {
  std::vector<Header> headers;
  bool operator==(const HeaderCheck&) const = default;
};

// A message without fields: only its presence carries information.
struct ModifiedCheck {
  bool operator==(const ModifiedCheck&) const = default;
};

struct WebsiteRequest {
  std::uint64_t monitor_id = 0;
  std::string url;
  std::int32_t version = 0;
  std::vector<std::string> dns_servers;
  std::vector<std::string> force_ip_addresses;
  std::uint64_t connect_timeout = 0;  // ms
  std::uint64_t idle_timeout = 0;
  std::uint64_t request_timeout = 0;  // ms
  bool tls_no_verify_peer = false;
  bool tls_no_verify_host = false;
  std::int32_t method = 0;
  std::vector<Header> headers;
  std::optional<Credentials> credentials;
  std::optional<Certificate> certificate;
  std::string body;
  std::uint32_t redirect_limit = 0;
  std::uint64_t content_limit = 0;  // bytes
  std::vector<StatusCodeRange> accept_status_code_ranges;
  std::optional<TextCheck> text_check;
  std::optional<HeaderCheck> header_check;
  std::optional<ModifiedCheck> modified_check;
  std::uint64_t collection_time = 0;
  bool enable_logs = false;
  bool operator==(const WebsiteRequest&) const = default;
};

enum class CheckErrorCode : std::int32_t {
  BodyReadFailed = 2,
  TransferFailed = 3,
  IoFailed = 4,
  Aborted = 5,
  BadClientCertificate = 6,
  BadServerCertificate = 7,
  ConnectFailed = 8,
  CouldntResolveHost = 9,
  CouldntResolveProxy = 10,
  InvalidContentEncoding = 11,
  InvalidCredentials = 12,
  InvalidHttpFormat = 13,
  InvalidUtf8 = 14,
  NoResponse = 15,
  RangeRequestUnsupported = 16,
  RequestBodyError = 17,
  ResponseBodyError = 18,
  SslConnectFailed = 19,
  SslEngineError = 20,
  Timeout = 21,
  TooManyRedirects = 22,
  StatusNotAccepted = 23,
  ContentTooLarge = 24,
};

// The code's name as website.proto spells it; "Unknown" for a number that names no error.
constexpr std::string_view check_error_code_name(std::int32_t code) {
  constexpr std::string_view kNames[] = {
      "Unspecified",          "Unknown",           "BodyReadFailed",
      "TransferFailed",       "IoFailed",          "Aborted",
      "BadClientCertificate", "BadServerCertificate", "ConnectFailed",
      "CouldntResolveHost",   "CouldntResolveProxy", "InvalidContentEncoding",
      "InvalidCredentials",   "InvalidHttpFormat", "InvalidUtf8",
      "NoResponse",           "RangeRequestUnsupported", "RequestBodyError",
      "ResponseBodyError",    "SslConnectFailed",  "SslEngineError",
      "Timeout",              "TooManyRedirects",  "StatusNotAccepted",
      "ContentTooLarge"};
  const bool named = code >= 2 && code < static_cast<std::int32_t>(std::size(kNames));
  return named ? kNames[code] : "Unknown";
}

struct CheckError {
  std::int32_t code = 0;
  std::string message;
  bool operator==(const CheckError&) const = default;
};

struct Timings {
  std::uint64_t total_time = 0;   // ms
  std::uint64_t header_time = 0;  // ms
  bool operator==(const Timings&) const = default;
};

// Only the fields the service fills are held; the schema's others are declared for clients and
// never set, so they never appear in the encoding.
struct WebsiteResponse {
  std::uint64_t monitor_id = 0;
  std::vector<CheckError> errors;
  std::int32_t version = 0;
  std::uint32_t status_code = 0;
  std::vector<Header> headers;
  std::uint64_t content_size = 0;
  std::optional<Timings> timings;
  bool operator==(const WebsiteResponse&) const = default;
};

}  // namespace sentrel::messages
