// In-memory form of the two messages the check service speaks: the check request a monitoring
// client posts, and the result the service answers with. Field names and numbers follow
// website.proto; enum fields are plain int32 so that unknown numbers survive decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sentrel::messages {

enum class Version : std::int32_t { Auto = 0, Http09 = 1, Http10 = 2, Http11 = 3, Http2 = 4 };
enum class Method : std::int32_t { Get = 0, Head = 1, Post = 2, Put = 3, Delete = 4, Patch = 5 };
enum class CredentialsType : std::int32_t { Basic = 0 };
enum class CertificateType : std::int32_t { P12 = 0, Pem = 1 };

// One header field; `value` holds raw bytes and need not be UTF-8.
struct Header {
  std::string name;   // field 1, string
  std::string value;  // field 2, bytes
  bool operator==(const Header&) const = default;
};

struct Credentials {
  std::int32_t type = 0;  // CredentialsType
  std::string username;
  std::string password;
  bool operator==(const Credentials&) const = default;
};

struct Certificate {
  std::int32_t type = 0;    // CertificateType
  std::string certificate;  // bytes
  std::string key;          // bytes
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
  std::uint64_t monitor_id = 0;                            // 1
  std::string url;                                         // 2
  std::int32_t version = 0;                                // 3, Version
  std::vector<std::string> dns_servers;                    // 4
  std::vector<std::string> force_ip_addresses;             // 5
  std::uint64_t connect_timeout = 0;                       // 6, ms
  std::uint64_t idle_timeout = 0;                          // 7
  std::uint64_t request_timeout = 0;                       // 8, ms
  bool tls_no_verify_peer = false;                         // 9
  bool tls_no_verify_host = false;                         // 10
  std::int32_t method = 0;                                 // 11, Method
  std::vector<Header> headers;                             // 12
  std::optional<Credentials> credentials;                  // 13
  std::optional<Certificate> certificate;                  // 14
  std::string body;                                        // 15, bytes
  std::uint32_t redirect_limit = 0;                        // 16
  std::uint64_t content_limit = 0;                         // 17, bytes
  std::vector<StatusCodeRange> accept_status_code_ranges;  // 18
  std::optional<TextCheck> text_check;                     // 19
  std::optional<HeaderCheck> header_check;                 // 20
  std::optional<ModifiedCheck> modified_check;             // 21
  std::uint64_t collection_time = 0;                       // 22
  bool enable_logs = false;                                // 23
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

struct CheckError {
  std::int32_t code = 0;  // CheckErrorCode
  std::string message;
  bool operator==(const CheckError&) const = default;
};

struct Timings {
  std::uint64_t total_time = 0;   // ms
  std::uint64_t header_time = 0;  // ms
  bool operator==(const Timings&) const = default;
};

// Only the fields the service fills are held; fields 7 and 9 to 14 of the schema are declared
// for clients but never set, so they never appear in the encoding.
struct WebsiteResponse {
  std::uint64_t monitor_id = 0;    // 1
  std::vector<CheckError> errors;  // 2
  std::int32_t version = 0;        // 3, Version
  std::uint32_t status_code = 0;   // 4
  std::vector<Header> headers;     // 5
  std::uint64_t content_size = 0;  // 6
  std::optional<Timings> timings;  // 8
  bool operator==(const WebsiteResponse&) const = default;
};

}  // namespace sentrel::messages
