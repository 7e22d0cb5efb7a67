/*
 * Writes two startup records from libcurl's runtime version data. The first is a line naming the
 * HTTP client and the features it can offer. The second is a JSON object of libcurl's version
 * strings with a true or false member for each bit in kFeatures. json_text quotes the strings,
 * client_features picks the bits the client makes use of, and write_startup_lines joins both and
 * flushes.
 */
#include "server/startup_lines.hpp"

#include <curl/curl.h>

#include <string>

#include "check/client_identity.hpp"

namespace sentrel::server {
namespace {

// One bit of curl_version_info_data::features together with the JSON key it is reported under.
struct Feature {
  const char* name;
  int bit;
};

// libcurl's optional features, in the order of their bits.
constexpr Feature kFeatures[] = {
    {"ipv6", CURL_VERSION_IPV6},
    {"kerberos4", CURL_VERSION_KERBEROS4},
    {"ssl", CURL_VERSION_SSL},
    {"libz", CURL_VERSION_LIBZ},
    {"ntlm", CURL_VERSION_NTLM},
    {"gss_negotiate", CURL_VERSION_GSSNEGOTIATE},
    {"debug", CURL_VERSION_DEBUG},
    {"async_dns", CURL_VERSION_ASYNCHDNS},
    {"spnego", CURL_VERSION_SPNEGO},
    {"largefile", CURL_VERSION_LARGEFILE},
    {"idn", CURL_VERSION_IDN},
    {"sspi", CURL_VERSION_SSPI},
    {"conv", CURL_VERSION_CONV},
    {"curl_debug", CURL_VERSION_CURLDEBUG},
    {"tls_srp", CURL_VERSION_TLSAUTH_SRP},
    {"ntlm_wb", CURL_VERSION_NTLM_WB},
    {"http2", CURL_VERSION_HTTP2},
    {"gssapi", CURL_VERSION_GSSAPI},
    {"kerberos5", CURL_VERSION_KERBEROS5},
    {"unix_sockets", CURL_VERSION_UNIX_SOCKETS},
    {"psl", CURL_VERSION_PSL},
    {"https_proxy", CURL_VERSION_HTTPS_PROXY},
    {"multi_ssl", CURL_VERSION_MULTI_SSL},
    {"brotli", CURL_VERSION_BROTLI},
    {"altsvc", CURL_VERSION_ALTSVC},
    {"http3", CURL_VERSION_HTTP3},
    {"zstd", CURL_VERSION_ZSTD},
    {"unicode", CURL_VERSION_UNICODE},
    {"hsts", CURL_VERSION_HSTS},
    {"gsasl", CURL_VERSION_GSASL},
    {"threadsafe", CURL_VERSION_THREADSAFE},
};

// A JSON string, or null for a missing text.
std::string json_text(const char* text) {
  // A field libcurl leaves null is written as the JSON literal null, unquoted.
  if (text == nullptr) return "null";
  std::string quoted = "\"";
  for (const char* c = text; *c != '\0'; ++c) {
    // Only a double quote and a backslash get a backslash in front; for the text ab"c the result
    // is "ab\"c".
    if (*c == '"' || *c == '\\') quoted += '\\';
    quoted += *c;
  }
  return quoted + '"';
}

// The HTTP client speaks through libcurl's multi interface; the protocols and transport
// features it can offer are the ones libcurl was built with.
std::string client_features(const curl_version_info_data& info) {
  // Always begins with "multi"; each set bit appends ", name", so a build with only SSL and HTTP2
  // gives "multi, tls, http2".
  std::string features = "multi";
  if (info.features & CURL_VERSION_SSL) features += ", tls";
  if (info.features & CURL_VERSION_HTTP2) features += ", http2";
  if (info.features & CURL_VERSION_ASYNCHDNS) features += ", async-dns";
  if (info.features & CURL_VERSION_LIBZ) features += ", gzip";
  if (info.features & CURL_VERSION_BROTLI) features += ", brotli";
  if (info.features & CURL_VERSION_ZSTD) features += ", zstd";
  return features;
}

}  // namespace

void write_startup_lines(std::ostream& out) {
  // curl_version_info returns a pointer to libcurl's own static data, so nothing here frees it.
  const curl_version_info_data& info = *curl_version_info(CURLVERSION_NOW);

  out << "HTTP Client:\n"
      << check::kClientName << '/' << check::kClientVersion
      << " (features: " << client_features(info) << ") " << curl_version() << "\n\n";

  out << "curl version is {\"version\": " << json_text(info.version)
      << ", \"host\": " << json_text(info.host) << ", \"features\": {";
  // Empty before the first member and ", " afterwards, so the members are comma-separated with no
  // leading comma.
  const char* separator = "";
  for (const Feature& feature : kFeatures) {
    out << separator << '"' << feature.name
        << "\": " << ((info.features & feature.bit) ? "true" : "false");
    separator = ", ";
  }
  out << "}, \"ssl_version\": " << json_text(info.ssl_version)
      << ", \"libz_version\": " << json_text(info.libz_version)
      << ", \"ares_version\": " << json_text(info.ares)
      << ", \"libidn_version\": " << json_text(info.libidn) << "}\n";
  // Flushed so that both records are out before the caller goes on, whatever buffering the stream
  // has.
  out.flush();
}

}  // namespace sentrel::server
