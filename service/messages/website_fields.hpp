// The field tables of the check service's messages: every field of website.proto, stated once,
// read by the decoder, the encoder and the debug form (field_table.hpp says how). A row mirrors
// its line in the schema: `uint64 monitor_id = 1;` is `{1, "monitor_id", uint64, member}`.
#pragma once

#include <tuple>

#include "messages/field_table.hpp"
#include "messages/website.hpp"

namespace sentrel::messages::fields {

// Only `name` is checked as UTF-8 when decoded; `value`, being bytes, is taken as it comes, and
// the encoder writes both through put_text alike.
template <>
struct Table<Header> {
  // Each table's name starts the decoder's failure context: after the fixed prefix, a bad header
  // name in a request ends as "Header.name: WebsiteRequest.headers: invalid string value: data is
  // not UTF-8 encoded".
  static constexpr std::string_view name = "Header";
  // Rows stay in ascending field number, the order the encoded layout follows.
  static constexpr std::tuple fields{
      Field{1, "name", string, &Header::name},
      Field{2, "value", bytes, &Header::value},
  };
};

// An unknown type number, say 7, decodes without failure and stays 7 in `type`, since enum rows
// keep the low 32 bits as int32.
template <>
struct Table<Credentials> {
  static constexpr std::string_view name = "Credentials";
  // Neither the decoder nor the encoder reads this mark; to them the password is a string like
  // `username`.
  static constexpr std::tuple fields{
      Field{1, "type", enumeration<CredentialsType>, &Credentials::type},
      Field{2, "username", string, &Credentials::username},
      Field{3, "password", string, &Credentials::password, Shown::Redacted},
  };
};

template <>
struct Table<Certificate> {
  static constexpr std::string_view name = "Certificate";
  // The certificate and key are bytes, so binary forms decode without the UTF-8 check; the
  // password is a string and is checked.
  static constexpr std::tuple fields{
      Field{1, "type", enumeration<CertificateType>, &Certificate::type},
      Field{2, "certificate", bytes, &Certificate::certificate},
      Field{3, "key", bytes, &Certificate::key, Shown::Redacted},
      Field{4, "password", string, &Certificate::password, Shown::Redacted},
  };
};

// A bound sent as 4294967297 (2^32 + 1) decodes to 1, since uint32 rows keep only the low 32 bits.
template <>
struct Table<StatusCodeRange> {
  static constexpr std::string_view name = "StatusCodeRange";
  static constexpr std::tuple fields{
      Field{1, "lower", uint32, &StatusCodeRange::lower},
      Field{2, "upper", uint32, &StatusCodeRange::upper},
  };
};

template <>
struct Table<TextCheck> {
  static constexpr std::string_view name = "TextCheck";
  // The three string lists gain one element per occurrence; is_case_sensitive is true for any
  // non-zero varint, so 2 reads as true.
  static constexpr std::tuple fields{
      Field{1, "contain_strings", string, &TextCheck::contain_strings},
      Field{2, "not_contain_strings", string, &TextCheck::not_contain_strings},
      Field{3, "is_case_sensitive", boolean, &TextCheck::is_case_sensitive},
      Field{4, "regular_expressions", string, &TextCheck::regular_expressions},
  };
};

template <>
struct Table<HeaderCheck> {
  static constexpr std::string_view name = "HeaderCheck";
  // Each occurrence of field 1 appends one Header decoded from its own length-delimited value.
  static constexpr std::tuple fields{
      Field{1, "headers", message, &HeaderCheck::headers},
  };
};

template <>
struct Table<ModifiedCheck> {
  static constexpr std::string_view name = "ModifiedCheck";
  // With no rows, every field inside a ModifiedCheck is skipped by its wire type; an occurrence of
  // length 0 still makes `modified_check` present.
  static constexpr std::tuple<> fields{};
};

template <>
struct Table<WebsiteRequest> {
  static constexpr std::string_view name = "WebsiteRequest";
  // Rows 13, 14 and 19 to 21 fill optional members, so a second occurrence merges: credentials
  // sent once with a username and again with a password keep both.
  static constexpr std::tuple fields{
      Field{1, "monitor_id", uint64, &WebsiteRequest::monitor_id},
      Field{2, "url", string, &WebsiteRequest::url},
      Field{3, "version", enumeration<Version>, &WebsiteRequest::version},
      Field{4, "dns_servers", string, &WebsiteRequest::dns_servers},
      Field{5, "force_ip_addresses", string, &WebsiteRequest::force_ip_addresses},
      Field{6, "connect_timeout", uint64, &WebsiteRequest::connect_timeout},
      Field{7, "idle_timeout", uint64, &WebsiteRequest::idle_timeout},
      Field{8, "request_timeout", uint64, &WebsiteRequest::request_timeout},
      Field{9, "tls_no_verify_peer", boolean, &WebsiteRequest::tls_no_verify_peer},
      Field{10, "tls_no_verify_host", boolean, &WebsiteRequest::tls_no_verify_host},
      Field{11, "method", enumeration<Method>, &WebsiteRequest::method},
      Field{12, "headers", message, &WebsiteRequest::headers},
      Field{13, "credentials", message, &WebsiteRequest::credentials},
      Field{14, "certificate", message, &WebsiteRequest::certificate},
      Field{15, "body", bytes, &WebsiteRequest::body},
      Field{16, "redirect_limit", uint32, &WebsiteRequest::redirect_limit},
      Field{17, "content_limit", uint64, &WebsiteRequest::content_limit},
      Field{18, "accept_status_code_ranges", message, &WebsiteRequest::accept_status_code_ranges},
      Field{19, "text_check", message, &WebsiteRequest::text_check},
      Field{20, "header_check", message, &WebsiteRequest::header_check},
      Field{21, "modified_check", message, &WebsiteRequest::modified_check},
      Field{22, "collection_time", uint64, &WebsiteRequest::collection_time},
      Field{23, "enable_logs", boolean, &WebsiteRequest::enable_logs},
  };
};

// CheckErrorCode names neither 0 nor 1; check_error_code_name gives "Unknown" for those and for
// any number outside 2 to 24.
template <>
struct Table<CheckError> {
  static constexpr std::string_view name = "CheckError";
  static constexpr std::tuple fields{
      Field{1, "code", enumeration<CheckErrorCode>, &CheckError::code},
      Field{2, "message", string, &CheckError::message},
  };
};

template <>
struct Table<Timings> {
  static constexpr std::string_view name = "Timings";
  static constexpr std::tuple fields{
      Field{1, "total_time", uint64, &Timings::total_time},
      Field{2, "header_time", uint64, &Timings::header_time},
  };
};

template <>
struct Table<WebsiteResponse> {
  static constexpr std::string_view name = "WebsiteResponse";
  // NeverFilled rows hold a number and a name but no member, so the encoder writes nothing for
  // them while the table still lists numbers 7 and 9 to 14.
  static constexpr std::tuple fields{
      Field{1, "monitor_id", uint64, &WebsiteResponse::monitor_id},
      Field{2, "errors", message, &WebsiteResponse::errors},
      Field{3, "version", enumeration<Version>, &WebsiteResponse::version},
      Field{4, "status_code", uint32, &WebsiteResponse::status_code},
      Field{5, "headers", message, &WebsiteResponse::headers},
      Field{6, "content_size", uint64, &WebsiteResponse::content_size},
      NeverFilled{7, "spare_text_a"},
      Field{8, "timings", message, &WebsiteResponse::timings},
      NeverFilled{9, "text_check_result"},
      NeverFilled{10, "spare_header_list"},
      NeverFilled{11, "spare_text_holder"},
      NeverFilled{12, "spare_text_b"},
      NeverFilled{13, "spare_text_c"},
      NeverFilled{14, "spare_text_d"},
  };
};

}  // namespace sentrel::messages::fields
