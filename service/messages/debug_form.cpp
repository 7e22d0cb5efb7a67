#include "messages/debug_form.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace sentrel::messages {
namespace {

std::optional<std::string_view> name_of(Version value) {
  switch (value) {
    case Version::Auto: return "Auto";
    case Version::Http09: return "Http09";
    case Version::Http10: return "Http10";
    case Version::Http11: return "Http11";
    case Version::Http2: return "Http2";
  }
  return std::nullopt;
}

std::optional<std::string_view> name_of(Method value) {
  switch (value) {
    case Method::Get: return "Get";
    case Method::Head: return "Head";
    case Method::Post: return "Post";
    case Method::Put: return "Put";
    case Method::Delete: return "Delete";
    case Method::Patch: return "Patch";
  }
  return std::nullopt;
}

std::optional<std::string_view> name_of(CredentialsType value) {
  if (value == CredentialsType::Basic) return "Basic";
  return std::nullopt;
}

std::optional<std::string_view> name_of(CertificateType value) {
  switch (value) {
    case CertificateType::P12: return "P12";
    case CertificateType::Pem: return "Pem";
  }
  return std::nullopt;
}

// Builds "Name { field: value, ... }". Text is quoted with control characters (and, for bytes,
// everything outside printable ASCII) escaped, so a record stays on one line whatever a client
// sent.
class DebugWriter {
 public:
  void open(std::string_view message) {
    out_.append(message).append(" {");
    first_field_ = true;
  }
  // Back in the enclosing message, which has at least the field that held this one.
  void close() {
    out_.append(first_field_ ? "}" : " }");
    first_field_ = false;
  }

  DebugWriter& field(std::string_view name) {
    out_.append(first_field_ ? " " : ", ").append(name).append(": ");
    first_field_ = false;
    return *this;
  }

  void value(std::uint64_t number) { out_.append(std::to_string(number)); }
  void value(std::uint32_t number) { out_.append(std::to_string(number)); }
  void value(bool flag) { out_.append(flag ? "true" : "false"); }
  void string(std::string_view text) { quoted(text, /*escape_non_ascii=*/false); }
  void bytes(std::string_view data) { quoted(data, /*escape_non_ascii=*/true); }
  // Passwords and private keys never reach a log record: only whether one was sent shows.
  void secret(std::string_view data) { out_.append(data.empty() ? "\"\"" : "<redacted>"); }

  template <class Enum>
  void enumeration(std::int32_t number) {
    if (auto name = name_of(static_cast<Enum>(number))) {
      out_.append(*name);
    } else {
      out_.append(std::to_string(number));
    }
  }

  template <class Element, class Write>
  void list(const std::vector<Element>& elements, Write write) {
    out_.push_back('[');
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (i > 0) out_.append(", ");
      write(*this, elements[i]);
    }
    out_.push_back(']');
  }

  template <class Message, class Write>
  void optional(const std::optional<Message>& message, Write write) {
    if (message) {
      write(*this, *message);
    } else {
      out_.append("absent");
    }
  }

  std::string take() { return std::move(out_); }

 private:
  void quoted(std::string_view text, bool escape_non_ascii) {
    out_.push_back('"');
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out_.push_back('\\');
        out_.push_back(c);
      } else if (byte < 0x20 || byte == 0x7F || (escape_non_ascii && byte >= 0x80)) {
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
        out_.append(escaped);
      } else {
        out_.push_back(c);
      }
    }
    out_.push_back('"');
  }

  std::string out_;
  bool first_field_ = true;
};

void write(DebugWriter& w, const std::string& text) { w.string(text); }

void write(DebugWriter& w, const Header& header) {
  w.open("Header");
  w.field("name").string(header.name);
  w.field("value").bytes(header.value);
  w.close();
}

void write(DebugWriter& w, const Credentials& credentials) {
  w.open("Credentials");
  w.field("type").enumeration<CredentialsType>(credentials.type);
  w.field("username").string(credentials.username);
  w.field("password").secret(credentials.password);
  w.close();
}

void write(DebugWriter& w, const Certificate& certificate) {
  w.open("Certificate");
  w.field("type").enumeration<CertificateType>(certificate.type);
  w.field("certificate").bytes(certificate.certificate);
  w.field("key").secret(certificate.key);
  w.field("password").secret(certificate.password);
  w.close();
}

void write(DebugWriter& w, const StatusCodeRange& range) {
  w.open("StatusCodeRange");
  w.field("lower").value(range.lower);
  w.field("upper").value(range.upper);
  w.close();
}

// Passes the overload set above to list() and optional().
constexpr auto kWrite = [](DebugWriter& w, const auto& element) { write(w, element); };

void write(DebugWriter& w, const TextCheck& check) {
  w.open("TextCheck");
  w.field("contain_strings").list(check.contain_strings, kWrite);
  w.field("not_contain_strings").list(check.not_contain_strings, kWrite);
  w.field("is_case_sensitive").value(check.is_case_sensitive);
  w.field("regular_expressions").list(check.regular_expressions, kWrite);
  w.close();
}

void write(DebugWriter& w, const HeaderCheck& check) {
  w.open("HeaderCheck");
  w.field("headers").list(check.headers, kWrite);
  w.close();
}

void write(DebugWriter& w, const ModifiedCheck&) {
  w.open("ModifiedCheck");
  w.close();
}

}  // namespace

std::string debug_form(const WebsiteRequest& r) {
  DebugWriter w;
  w.open("WebsiteRequest");
  w.field("monitor_id").value(r.monitor_id);
  w.field("url").string(r.url);
  w.field("version").enumeration<Version>(r.version);
  w.field("dns_servers").list(r.dns_servers, kWrite);
  w.field("force_ip_addresses").list(r.force_ip_addresses, kWrite);
  w.field("connect_timeout").value(r.connect_timeout);
  w.field("idle_timeout").value(r.idle_timeout);
  w.field("request_timeout").value(r.request_timeout);
  w.field("tls_no_verify_peer").value(r.tls_no_verify_peer);
  w.field("tls_no_verify_host").value(r.tls_no_verify_host);
  w.field("method").enumeration<Method>(r.method);
  w.field("headers").list(r.headers, kWrite);
  w.field("credentials").optional(r.credentials, kWrite);
  w.field("certificate").optional(r.certificate, kWrite);
  w.field("body").bytes(r.body);
  w.field("redirect_limit").value(r.redirect_limit);
  w.field("content_limit").value(r.content_limit);
  w.field("accept_status_code_ranges").list(r.accept_status_code_ranges, kWrite);
  w.field("text_check").optional(r.text_check, kWrite);
  w.field("header_check").optional(r.header_check, kWrite);
  w.field("modified_check").optional(r.modified_check, kWrite);
  w.field("collection_time").value(r.collection_time);
  w.field("enable_logs").value(r.enable_logs);
  w.close();
  return w.take();
}

}  // namespace sentrel::messages
