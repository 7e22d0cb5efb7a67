/*
 * Renders a WebsiteRequest as one line by walking its field table. show_message writes the message
 * name, then visits each row in field-number order; show_member picks list, optional or plain form
 * from the member's type, and show picks the value's form from the row's kind. Nested messages
 * recurse back into show_message. DebugWriter accumulates the text and tracks whether the next
 * field needs a comma, and Redacted rows go through secret.
 */
#include "messages/debug_form.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "messages/website_fields.hpp"

namespace sentrel::messages {
namespace {

// Each name_of gives nullopt for a number the enum does not name, and enumeration then prints the
// bare number.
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
  // Only Basic has a name; any other number shows as its digits.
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
    // "Name {}" when no field was written, "Name { a: 1 }" otherwise.
    out_.append(first_field_ ? "}" : " }");
    first_field_ = false;
  }

  void field(std::string_view name) {
    // The first field follows the brace after a space, later ones after a comma: "{ a: 1, b: 2".
    out_.append(first_field_ ? " " : ", ").append(name).append(": ");
    first_field_ = false;
  }

  void value(std::uint64_t number) { out_.append(std::to_string(number)); }
  void value(std::uint32_t number) { out_.append(std::to_string(number)); }
  void value(bool flag) { out_.append(flag ? "true" : "false"); }
  void string(std::string_view text) { quoted(text, /*escape_non_ascii=*/false); }
  void bytes(std::string_view data) { quoted(data, /*escape_non_ascii=*/true); }
  // An empty secret still shows as "", so a log tells an unsent password from a sent one without
  // showing it.
  void secret(std::string_view data) { out_.append(data.empty() ? "\"\"" : "<redacted>"); }

  template <class Enum>
  void enumeration(std::int32_t number) {
    if (auto name = name_of(static_cast<Enum>(number))) {
      out_.append(*name);
    } else {
      out_.append(std::to_string(number));
    }
  }

  template <class Element, class Show>
  void list(const std::vector<Element>& elements, Show show_element) {
    out_.push_back('[');
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (i > 0) out_.append(", ");
      show_element(elements[i]);
    }
    out_.push_back(']');
  }

  template <class Message, class Show>
  void optional(const std::optional<Message>& message, Show show_message) {
    if (message) {
      show_message(*message);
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
      // Quotes and backslashes get a backslash; control bytes become \xNN, so a tab shows as \x09,
      // and for bytes 0x80-0xFF do too, while strings keep them raw.
      if (c == '"' || c == '\\') {
        out_.push_back('\\');
        out_.push_back(c);
      } else if (byte < 0x20 || byte == 0x7F || (escape_non_ascii && byte >= 0x80)) {
        // Five bytes hold the four characters of \xNN and the terminating null.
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

// Declared ahead because show for MessageKind calls it before its definition.
template <class Message>
void show_message(DebugWriter& w, const Message& message);

void show(DebugWriter& w, fields::Uint64Kind, std::uint64_t number, fields::Shown) {
  w.value(number);
}
void show(DebugWriter& w, fields::Uint32Kind, std::uint32_t number, fields::Shown) {
  w.value(number);
}
void show(DebugWriter& w, fields::BoolKind, bool flag, fields::Shown) { w.value(flag); }
template <class Enum>
void show(DebugWriter& w, fields::EnumKind<Enum>, std::int32_t number, fields::Shown) {
  w.enumeration<Enum>(number);
}
void show(DebugWriter& w, fields::StringKind, const std::string& text, fields::Shown shown) {
  if (shown == fields::Shown::Redacted) return w.secret(text);
  w.string(text);
}
void show(DebugWriter& w, fields::BytesKind, const std::string& data, fields::Shown shown) {
  if (shown == fields::Shown::Redacted) return w.secret(data);
  w.bytes(data);
}
template <class Message>
void show(DebugWriter& w, fields::MessageKind, const Message& message, fields::Shown) {
  show_message(w, message);
}

template <class Kind, class Value>
void show_member(DebugWriter& w, Kind kind, const Value& value, fields::Shown shown) {
  show(w, kind, value, shown);
}
// Partial ordering prefers this overload for vector members, so a repeated field shows as a
// bracketed list whose elements keep the row's kind and redaction.
template <class Kind, class Value>
void show_member(DebugWriter& w, Kind kind, const std::vector<Value>& list, fields::Shown shown) {
  w.list(list, [&](const Value& element) { show(w, kind, element, shown); });
}
// Only MessageKind rows take this form: an absent message shows as absent.
template <class Message>
void show_member(DebugWriter& w, fields::MessageKind kind, const std::optional<Message>& message,
                 fields::Shown shown) {
  w.optional(message, [&](const Message& present) { show(w, kind, present, shown); });
}

template <class Message>
void show_message(DebugWriter& w, const Message& message) {
  w.open(fields::Table<Message>::name);
  fields::for_each_field<Message>([&](const auto& row) {
    w.field(row.name);
    // row.member points to a member, so message.*row.member reaches the field with its declared
    // type.
    show_member(w, row.kind, message.*row.member, row.shown);
  });
  w.close();
}

}  // namespace

std::string debug_form(const WebsiteRequest& request) {
  // A fresh writer starts with first_field_ true and an empty text.
  DebugWriter w;
  show_message(w, request);
  return w.take();
}

}  // namespace sentrel::messages
