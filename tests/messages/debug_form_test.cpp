/*
 * Tests debug_form, which renders a WebsiteRequest as one line of text. Each field appears in
 * field-number order as "name: value", and nested messages use the same "Type { ... }" shape.
 * Lists print in brackets, unset optional messages print as "absent", and enum numbers print as
 * names where one is known. The credentials password and the certificate key print as <redacted>,
 * and string bytes that could break the line or are not valid UTF-8 are escaped.
 */
#include "messages/debug_form.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sentrel::messages {
namespace {

// Every field appears even at its default: empty strings as "", empty lists as [], unset optional
// messages as absent, and enum zero under its name (Auto, Get).
TEST(DebugForm, DefaultRequestShowsEveryFieldInNumberOrder) {
  EXPECT_EQ(debug_form(WebsiteRequest{}),
            "WebsiteRequest { monitor_id: 0, url: \"\", version: Auto, dns_servers: [], "
            "force_ip_addresses: [], connect_timeout: 0, idle_timeout: 0, request_timeout: 0, "
            "tls_no_verify_peer: false, tls_no_verify_host: false, method: Get, headers: [], "
            "credentials: absent, certificate: absent, body: \"\", redirect_limit: 0, "
            "content_limit: 0, accept_status_code_ranges: [], text_check: absent, "
            "header_check: absent, modified_check: absent, collection_time: 0, "
            "enable_logs: false }");
}

// Enum numbers map to names here: version 3 is Http11, method 2 is Post, credentials type 0 is
// Basic and certificate type 1 is Pem. An empty ModifiedCheck still prints as present, as
// "ModifiedCheck {}".
TEST(DebugForm, FilledRequestShowsNestedMessagesListsAndNamedEnums) {
  const WebsiteRequest request{
      .monitor_id = 7,
      .url = "http://a.test/\xC3\xA4",
      .version = 3,
      .dns_servers = {"1.1.1.1:53", "[::1]:53"},
      .connect_timeout = 1000,
      .tls_no_verify_peer = true,
      .method = 2,
      .headers = {{"x-a", "1"}, {"x-b", "\xFF"}},
      .credentials = Credentials{0, "u", "p"},
      .certificate = Certificate{1, "c", "k", ""},
      .body = "a\"b",
      .redirect_limit = 5,
      .content_limit = 10,
      .accept_status_code_ranges = {{200, 299}},
      .text_check = TextCheck{{"x"}, {}, true, {}},
      .header_check = HeaderCheck{{{"h", ""}}},
      .modified_check = ModifiedCheck{},
      .collection_time = 9,
      .enable_logs = true,
  };
  // Valid multi-byte UTF-8 in the URL is copied unchanged, while the lone 0xFF byte in a header
  // value becomes the four characters \xFF. The certificate password stays visible even though its
  // key is redacted.
  EXPECT_EQ(
      debug_form(request),
      "WebsiteRequest { monitor_id: 7, url: \"http://a.test/\xC3\xA4\", version: Http11, "
      "dns_servers: [\"1.1.1.1:53\", \"[::1]:53\"], force_ip_addresses: [], "
      "connect_timeout: 1000, idle_timeout: 0, request_timeout: 0, "
      "tls_no_verify_peer: true, tls_no_verify_host: false, method: Post, "
      "headers: [Header { name: \"x-a\", value: \"1\" }, Header { name: \"x-b\", value: "
      "\"\\xFF\" }], credentials: Credentials { type: Basic, username: \"u\", password: "
      "<redacted> }, certificate: Certificate { type: Pem, certificate: \"c\", key: <redacted>, "
      "password: \"\" }, body: \"a\\\"b\", redirect_limit: 5, content_limit: 10, "
      "accept_status_code_ranges: [StatusCodeRange { lower: 200, upper: 299 }], "
      "text_check: TextCheck { contain_strings: [\"x\"], not_contain_strings: [], "
      "is_case_sensitive: true, regular_expressions: [] }, header_check: HeaderCheck { "
      "headers: [Header { name: \"h\", value: \"\" }] }, modified_check: ModifiedCheck {}, "
      "collection_time: 9, enable_logs: true }");
}

TEST(DebugForm, UnnamedEnumValuesAsBareNumbers) {
  // Numbers with no enum name, including negative ones, print in decimal, both at the top level
  // and inside a nested message.
  const std::string form =
      debug_form(WebsiteRequest{.version = 9, .method = -1, .certificate = Certificate{.type = 7}});
  EXPECT_NE(form.find("version: 9,"), std::string::npos) << form;
  EXPECT_NE(form.find("method: -1,"), std::string::npos) << form;
  EXPECT_NE(form.find("Certificate { type: 7,"), std::string::npos) << form;
}

// A client-chosen string cannot break a record into several lines or end its quotes early.
TEST(DebugForm, ControlCharactersAndQuotesEscaped) {
  const std::string form = debug_form(WebsiteRequest{.url = "a\nb\"\\\x7F"});
  // Newline becomes \x0A, the quote and the backslash each gain a backslash, and DEL (0x7F)
  // becomes \x7F.
  EXPECT_NE(form.find("url: \"a\\x0Ab\\\"\\\\\\x7F\","), std::string::npos) << form;
  // No raw newline remains anywhere in the output, so one request is always one log line.
  EXPECT_EQ(form.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace sentrel::messages
