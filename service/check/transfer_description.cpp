/*
 * Turns a transfer description into one readable line for diagnostic records. The method and
 * version enums map to fixed names, and debug_form joins the method, the quoted URI, the version
 * name, each header as a quoted name and value, and the quoted body.
 */
#include "check/transfer_description.hpp"

#include "check/quoted.hpp"

namespace sentrel::check {
namespace {

const char* version_name(messages::Version version) {
  switch (version) {
    case messages::Version::Auto: return "Auto";
    case messages::Version::Http09: return "HTTP/0.9";
    case messages::Version::Http10: return "HTTP/1.0";
    case messages::Version::Http11: return "HTTP/1.1";
    case messages::Version::Http2: return "HTTP/2";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an integer.
  return "?";
}

}  // namespace

const char* method_name(messages::Method method) {
  switch (method) {
    case messages::Method::Get: return "GET";
    case messages::Method::Head: return "HEAD";
    case messages::Method::Post: return "POST";
    case messages::Method::Put: return "PUT";
    case messages::Method::Delete: return "DELETE";
    case messages::Method::Patch: return "PATCH";
  }
  return "?";
}

std::string debug_form(const TransferDescription& description) {
  std::string out = "Request { method: ";
  out += method_name(description.method);
  out += ", uri: " + quoted(description.uri);
  out += ", version: ";
  out += version_name(description.version);
  out += ", headers: {";
  // Empty before the first header, so the first pair gets no leading ", " and a description
  // without headers gives "headers: {}".
  const char* separator = "";
  for (const auto& header : description.headers) {
    out += separator + quoted(header.name) + ": " + quoted(header.value);
    separator = ", ";
  }
  out += "}, body: " + quoted(description.body) + " }";
  return out;
}

}  // namespace sentrel::check
