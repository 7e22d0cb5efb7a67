// How what a transfer delivered becomes the fields of a WebsiteResponse.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check/response_head.hpp"
#include "check/result_assembly.hpp"
#include "check/transfer_failure.hpp"
#include "named_values.hpp"

namespace sentrel::check {
namespace {

using messages::check_error;
using messages::CheckErrorCode;
using messages::Header;
using messages::number;
using messages::Version;

// Records whether every fed line was accepted, and holds the head taken from the parser when all
// were.
struct Fed {
  bool accepted;
  ResponseHead head;
};

// Feeds the lines in order and stops at the first one the parser refuses, returning an empty head.
// take() is called only once every line has been accepted.
Fed feed(std::initializer_list<std::string_view> lines) {
  HeadParser parser;
  for (auto line : lines)
    if (!parser.feed(line)) return {false, {}};
  return {true, parser.take()};
}

// The version comes from the status line's protocol token. HTTP/2 maps to Http2, but HTTP/2.0 and
// HTTP/3 both fall back to Http11. A status of 999 is accepted, the reason phrase may be missing
// or end in a space, and leading spaces before HTTP are skipped.
TEST(HeadParser, StatusLinesAndVersions) {
  const struct {
    std::string_view line;
    Version version;
    std::uint32_t status;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", Version::Http11, 200},
      {"HTTP/1.0 404 Not Found\r\n", Version::Http10, 404},
      {"HTTP/0.9 200\r\n", Version::Http09, 200},
      {"HTTP/2 204 \r\n", Version::Http2, 204},
      {"HTTP/2.0 200 OK\r\n", Version::Http11, 200},
      {"HTTP/3 999\r\n", Version::Http11, 999},
      {"  HTTP/1.1 301 Moved\r\n", Version::Http11, 301},
  };
  for (const auto& c : cases) {
    Fed fed = feed({c.line});
    EXPECT_TRUE(fed.accepted) << c.line;
    EXPECT_EQ(fed.head.version, c.version) << c.line;
    EXPECT_EQ(fed.head.status, c.status) << c.line;
  }
}

// Each bad line follows a valid status line, so the refusal comes from that line. Refused lines
// are a status below 100 or with two digits, a field without a colon, a name with a space, an
// empty name, a control byte or DEL in a value, and a bare line feed.
TEST(HeadParser, AbortsOnLinesThatAreNoPartOfAHead) {
  for (std::string_view line : {"HTTP/1.1 099 Low\r\n", "HTTP/1.1 20 Short\r\n",
                                "no colon here\r\n", "X Bad Name: 1\r\n", ": empty name\r\n",
                                "X-Ctl: a\x01"
                                "b\r\n",
                                "X-Del: a\x7F\r\n", "\n"})
    EXPECT_FALSE(feed({"HTTP/1.1 200 OK\r\n", line}).accepted) << line;
}

// The blank line and the second status line start a new head, so the first response's status and
// its Location field are discarded. Values lose spaces, tabs and form feeds at both ends, and
// names are lower-cased. Raw bytes survive, and an empty value stays an empty field.
TEST(HeadParser, FieldsTrimmedLowerCasedAndResetByANewStatusLine) {
  Fed fed = feed({"HTTP/1.1 301 Moved\r\n", "Location: /next\r\n", "\r\n", "HTTP/1.1 200 OK\r\n",
                  "Content-Type: \t text/html \f\r\n", "X-Raw: \xC3\xA9\xFF\r\n", "X-Empty:\r\n",
                  "\r\n"});
  ASSERT_TRUE(fed.accepted);
  EXPECT_EQ(fed.head.status, 200u);
  EXPECT_EQ(fed.head.headers,
            (std::vector<Header>{
                {"content-type", "text/html"}, {"x-raw", "\xC3\xA9\xFF"}, {"x-empty", ""}}));
}

// Fields are grouped by name in the order each name first appears, and keep their relative order
// inside a group. Here that gives date d, date e, then set-cookie a and b, then server.
TEST(RecordResponse, HeadersGroupedByFirstAppearance) {
  messages::WebsiteResponse response;
  ResponseHead head{
      Version::Http11,
      200,
      {{"date", "d"}, {"set-cookie", "a"}, {"server", "s"}, {"set-cookie", "b"}, {"date", "e"}}};
  // A range covering every status keeps a StatusNotAccepted error out of this test.
  const messages::StatusCodeRange all[] = {{100, 999}};
  record_response(response, head, all);
  EXPECT_EQ(response.headers, (std::vector<Header>{{"date", "d"},
                                                   {"date", "e"},
                                                   {"set-cookie", "a"},
                                                   {"set-cookie", "b"},
                                                   {"server", "s"}}));
  EXPECT_EQ(response.version, number(Version::Http11));
  EXPECT_EQ(response.status_code, 200u);
}

// Ranges include both ends, and a status is accepted if it falls in any one of them. An inverted
// range such as 300 to 200 matches nothing, so 250 is refused. A refused status adds exactly one
// StatusNotAccepted error whose message is the status in decimal.
TEST(RecordResponse, StatusTest) {
  using Ranges = std::vector<messages::StatusCodeRange>;
  const struct {
    Ranges ranges;
    std::uint32_t status;
    bool accepted;
  } cases[] = {
      {{{200, 299}}, 200, true},
      {{{200, 299}}, 299, true},
      {{{200, 299}}, 300, false},
      {{{200, 299}}, 199, false},
      {{{200, 200}, {301, 302}}, 302, true},
      {{{200, 200}, {301, 302}}, 201, false},
      {{{300, 200}}, 250, false},
      {{{500, 599}}, 500, true},
  };
  for (const auto& c : cases) {
    messages::WebsiteResponse response;
    record_response(response, ResponseHead{Version::Http11, c.status, {}}, c.ranges);
    if (c.accepted) {
      EXPECT_TRUE(response.errors.empty()) << c.status;
    } else {
      EXPECT_EQ(response.errors, (std::vector<messages::CheckError>{check_error(
                                     CheckErrorCode::StatusNotAccepted, std::to_string(c.status))}))
          << c.status;
    }
  }
}

// content_size is the number of bytes read, unless a failure came after the head. Such a failure
// sets it to 0 and adds BodyReadFailed carrying the failure's message. Reaching the limit is an
// error only when more data was still available: 1024 bytes with more waiting gives
// ContentTooLarge with message 1024, and the same count with nothing waiting gives no error.
TEST(RecordBodyEnd, SizeProbeAndLateFailure) {
  const struct {
    const char* name;
    std::uint64_t size;
    bool more_available;
    bool late_timeout;
    std::uint64_t content_size;
    std::vector<messages::CheckError> errors;
  } cases[] = {
      {"complete", 5120, false, false, 5120, {}},
      {"limit with more waiting",
       1024,
       true,
       false,
       1024,
       {check_error(CheckErrorCode::ContentTooLarge, "1024")}},
      {"limit with nothing waiting", 1024, false, false, 1024, {}},
      {"late failure",
       10,
       false,
       true,
       0,
       {check_error(CheckErrorCode::BodyReadFailed,
                    "Timeout: request took longer than the configured timeout")}},
  };
  for (const auto& c : cases) {
    // The third member is the late failure, absent unless the case sets it.
    BodyEnd end{c.size, c.more_available, std::nullopt};
    // The timeout failure supplies the message, but the code recorded is BodyReadFailed, not
    // Timeout.
    if (c.late_timeout) end.failure = failure_from_curl(CURLE_OPERATION_TIMEDOUT, "");
    messages::WebsiteResponse response;
    // The two times differ so their placement shows: the call takes 87 then 153, while Timings
    // holds 153 then 87.
    record_body_end(response, end, 87, 153);
    EXPECT_EQ(response.content_size, c.content_size) << c.name;
    EXPECT_EQ(response.errors, c.errors) << c.name;
    EXPECT_EQ(response.timings, (messages::Timings{153, 87})) << c.name;
  }
}

// Only whole milliseconds are counted and the remainder is dropped, not rounded. 999999 ns gives
// 0, and 2345999999 ns gives 2345 rather than 2346.
TEST(ElapsedMs, DropsTheSubMillisecondRest) {
  // A default time point serves as the origin, since only the difference matters.
  const Clock::time_point start{};
  using std::chrono::nanoseconds;
  EXPECT_EQ(elapsed_ms(start, start), 0u);
  EXPECT_EQ(elapsed_ms(start, start + nanoseconds(999'999)), 0u);
  EXPECT_EQ(elapsed_ms(start, start + nanoseconds(1'000'000)), 1u);
  EXPECT_EQ(elapsed_ms(start, start + nanoseconds(2'345'999'999)), 2345u);
}

// Each message is the diagnostic, a colon and a space, then a text. Codes with a fixed text ignore
// the detail, as ConnectFailed does with x. Codes that carry the detail wrap it as Some("...") and
// repeat the raw detail as the text; an empty detail gives None and unknown error. A result with
// no code of its own becomes TransferFailed, with libcurl's text inside Curl(...) and the detail
// ignored.
TEST(TransferFailure, MessagesOfTheErrorTable) {
  using enum CheckErrorCode;
  const struct {
    CURLcode result;
    std::string detail;
    CheckErrorCode code;
    std::string diagnostic;
    std::string message;
  } cases[] = {
      {CURLE_COULDNT_CONNECT, "x", ConnectFailed, "ConnectFailed",
       "ConnectFailed: failed to connect to the server"},
      {CURLE_COULDNT_RESOLVE_HOST, "", CouldntResolveHost, "CouldntResolveHost",
       "CouldntResolveHost: couldn't resolve host name"},
      {CURLE_COULDNT_RESOLVE_PROXY, "", CouldntResolveProxy, "CouldntResolveProxy",
       "CouldntResolveProxy: couldn't resolve proxy host name"},
      {CURLE_LOGIN_DENIED, "", InvalidCredentials, "InvalidCredentials",
       "InvalidCredentials: credentials were rejected by the server"},
      {CURLE_GOT_NOTHING, "", NoResponse, "NoResponse",
       "NoResponse: server did not send a response"},
      {CURLE_RANGE_ERROR, "", RangeRequestUnsupported, "RangeRequestUnsupported",
       "RangeRequestUnsupported: server does not support or accept range requests"},
      {CURLE_OPERATION_TIMEDOUT, "", Timeout, "Timeout",
       "Timeout: request took longer than the configured timeout"},
      {CURLE_TOO_MANY_REDIRECTS, "", TooManyRedirects, "TooManyRedirects",
       "TooManyRedirects: max redirect limit exceeded"},
      {CURLE_PEER_FAILED_VERIFICATION, "", BadServerCertificate, "BadServerCertificate(None)",
       "BadServerCertificate(None): unknown error"},
      {CURLE_PEER_FAILED_VERIFICATION, "say \"no\"\\\n", BadServerCertificate,
       "BadServerCertificate(Some(\"say \\\"no\\\"\\\\\\n\"))",
       "BadServerCertificate(Some(\"say \\\"no\\\"\\\\\\n\")): say \"no\"\\\n"},
      {CURLE_SSL_CERTPROBLEM, "d", BadClientCertificate, "BadClientCertificate(Some(\"d\"))",
       "BadClientCertificate(Some(\"d\")): d"},
      {CURLE_SSL_CACERT_BADFILE, "d", BadClientCertificate, "BadClientCertificate(Some(\"d\"))",
       "BadClientCertificate(Some(\"d\")): d"},
      {CURLE_BAD_CONTENT_ENCODING, "d", InvalidContentEncoding,
       "InvalidContentEncoding(Some(\"d\"))", "InvalidContentEncoding(Some(\"d\")): d"},
      {CURLE_READ_ERROR, "d", RequestBodyError, "RequestBodyError(Some(\"d\"))",
       "RequestBodyError(Some(\"d\")): d"},
      {CURLE_ABORTED_BY_CALLBACK, "d", RequestBodyError, "RequestBodyError(Some(\"d\"))",
       "RequestBodyError(Some(\"d\")): d"},
      {CURLE_WRITE_ERROR, "d", ResponseBodyError, "ResponseBodyError(Some(\"d\"))",
       "ResponseBodyError(Some(\"d\")): d"},
      {CURLE_PARTIAL_FILE, "d", ResponseBodyError, "ResponseBodyError(Some(\"d\"))",
       "ResponseBodyError(Some(\"d\")): d"},
      {CURLE_SSL_CONNECT_ERROR, "d", SslConnectFailed, "SSLConnectFailed(Some(\"d\"))",
       "SSLConnectFailed(Some(\"d\")): d"},
      {CURLE_SSL_ENGINE_NOTFOUND, "d", SslEngineError, "SSLEngineError(Some(\"d\"))",
       "SSLEngineError(Some(\"d\")): d"},
      {CURLE_UNSUPPORTED_PROTOCOL, "ignored", TransferFailed, "Curl(\"Unsupported protocol\")",
       "Curl(\"Unsupported protocol\"): Unsupported protocol"},
      {CURLE_SSL_CERTPROBLEM, "bad \xFF byte", BadClientCertificate,
       "BadClientCertificate(Some(\"bad \xEF\xBF\xBD byte\"))",
       "BadClientCertificate(Some(\"bad \xEF\xBF\xBD byte\")): bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    // The second certificate case traces the escaping. The detail say "no" followed by a backslash
    // and a line feed appears inside Some(...) with the quote, backslash and line feed escaped,
    // while the message ends with the unescaped detail. In the last case, a byte that is not valid
    // UTF-8 is replaced by the same three bytes in both the diagnostic and the message.
    TransferFailure failure = failure_from_curl(c.result, c.detail);
    EXPECT_EQ(failure.code, number(c.code)) << c.result;
    EXPECT_EQ(failure.diagnostic, c.diagnostic) << c.result;
    // Diagnostic names can differ from enum names: SslConnectFailed prints as SSLConnectFailed,
    // and SslEngineError as SSLEngineError.
    EXPECT_EQ(failure.message(), c.message) << c.result;
  }
  // A multi-interface result maps the same way, using libcurl's text for it.
  EXPECT_EQ(failure_from_multi(CURLM_OUT_OF_MEMORY).message(),
            "Curl(\"Out of memory\"): Out of memory");
  // An aborted transfer has a fixed message and no detail.
  EXPECT_EQ(aborted_failure().message(), "Aborted: request aborted unexpectedly");
}

}  // namespace
}  // namespace sentrel::check
