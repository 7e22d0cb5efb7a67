// How a check request becomes a transfer description, or the 400 answer that refuses it.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check/prepare_check.hpp"
#include "check/socket_address.hpp"
#include "check/uri.hpp"
#include "named_values.hpp"

namespace sentrel::check {
namespace {

using messages::Header;
using messages::WebsiteRequest;

// Baseline request that prepare_check accepts; each case changes one or two fields of a copy, so a
// refusal can only come from that change. Its monitor id 9 is later checked to have reached the
// context.
WebsiteRequest valid_request() {
  WebsiteRequest request;
  request.monitor_id = 9;
  request.url = "http://127.0.0.1/";
  return request;
}

// Unwraps an accepted check. A refusal is recorded as a non-fatal failure naming status and body,
// and a default PreparedCheck is returned, so the caller's own expectations go on and fail instead
// of reading an absent value.
PreparedCheck prepared(WebsiteRequest request) {
  auto result = prepare_check(std::move(request));
  if (!result) {
    ADD_FAILURE() << "refused: " << result.error().status << " " << result.error().body;
    return {};
  }
  return std::move(result).value();
}

// Only the first fault is named. The table shows spaces, non-ASCII bytes and a double quote
// refused in the path, while quotes, braces and a bar after the question mark pass. A digit at the
// start of the scheme is refused, and a file scheme or a text without any scheme passes this step.
TEST(ValidateUri, NamesTheFirstFault) {
  const struct {
    std::string uri;
    std::optional<std::string_view> error;
  } cases[] = {
      {"", "empty string"},
      {"http://127.0.0.1/a b", "invalid uri character"},
      {"http://127.0.0.1/\xC3\xA9", "invalid uri character"},
      {"http://127.0.0.1/a\"b", "invalid uri character"},
      {"http://127.0.0.1/search?q={\"a\"|b}", std::nullopt},
      {"1http://127.0.0.1/", "invalid scheme"},
      {"http://127.0.0.1:8080/p?q=1#f", std::nullopt},
      {"https://[::1]/", std::nullopt},
      {"file:///etc/passwd", std::nullopt},  // refused later by the transfer, as unsupported
      {"127.0.0.1/path", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto validated = validate_uri(c.uri);
    // Success maps to nullopt, so one comparison covers both the accepted cases and the named
    // error.
    EXPECT_EQ(validated ? std::nullopt : std::optional(validated.error()), c.error) << c.uri;
  }
}

// Only numeric addresses with a port pass. A bare address, a bracketed IPv6 address without a
// port, unbracketed IPv6 text, port 65536, an empty port, a host name and a three-part address are
// refused. An accepted IPv6 address comes back compressed, so [2001:db8:0:0::1]:5353 yields
// [2001:db8::1]:5353.
TEST(SocketAddressText, AcceptsAddressesWithPortsOnly) {
  const struct {
    std::string text;
    std::optional<std::string> parsed;
  } cases[] = {
      {"8.8.8.8:53", "8.8.8.8:53"},     {"[2001:db8:0:0::1]:5353", "[2001:db8::1]:5353"},
      {"8.8.8.8", std::nullopt},        {"[2001:db8::1]", std::nullopt},
      {"2001:db8::1:53", std::nullopt}, {"8.8.8.8:65536", std::nullopt},
      {"8.8.8.8:", std::nullopt},       {"dns.test:53", std::nullopt},
      {"8.8.8:53", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = socket_address_text(c.text);
    EXPECT_EQ(parsed ? std::optional(parsed.value()) : std::nullopt, c.parsed) << c.text;
  }
}

// Each case breaks a field of a valid request, and the pairwise cases fix the order of the checks:
// version and DNS servers come before method, method before URL, and URL before headers. Every
// refusal answers 400. Version and method refusals carry no content type, and every other refusal
// is text/plain.
TEST(PrepareCheck, RefusesInValidationOrder) {
  // Copies the baseline and applies one change, so each case differs from a valid request only in
  // what its lambda sets.
  const auto with = [](auto change) {
    WebsiteRequest request = valid_request();
    change(request);
    return request;
  };
  const struct {
    const char* name;
    WebsiteRequest request;
    unsigned status;
    std::optional<std::string> content_type;
    std::string body;
  } cases[] = {
      {"version 5", with([](auto& r) { r.version = 5; }), 400, std::nullopt,
       "Error parsing version: 5"},
      {"method -1", with([](auto& r) { r.method = -1; }), 400, std::nullopt,
       "Error parsing method: -1"},
      {"dns without port", with([](auto& r) {
         // The first entry is valid, yet the whole list is refused because of its second.
         r.dns_servers = {"8.8.8.8:53", "8.8.8.8"};
       }),
       400, "text/plain", "invalid IP address syntax"},
      {"empty url", with([](auto& r) { r.url.clear(); }), 400, "text/plain", "empty string"},
      {"line feed in a header value", with([](auto& r) {
         // A line feed in a value is refused, and so are the DEL byte and other control bytes in
         // the cases below.
         r.headers = {{"X-A", "a\nb"}};
       }),
       400, "text/plain", "failed to parse header value"},
      {"DEL in a header value", with([](auto& r) {
         r.headers = {{"X-A", "a\x7F"}};
       }),
       400, "text/plain", "failed to parse header value"},
      {"space in a header name", with([](auto& r) {
         // Names are checked apart from values: a space in a name or an empty name gives its own
         // message.
         r.headers = {{"X A", "1"}};
       }),
       400, "text/plain", "invalid HTTP header name"},
      {"empty header name", with([](auto& r) {
         r.headers = {{"", "1"}};
       }),
       400, "text/plain", "invalid HTTP header name"},
      {"version before method", with([](auto& r) { r.version = 9, r.method = 9; }), 400,
       std::nullopt, "Error parsing version: 9"},
      {"dns before method", with([](auto& r) { r.dns_servers = {"x"}, r.method = 9; }), 400,
       "text/plain", "invalid IP address syntax"},
      {"method before url", with([](auto& r) { r.url.clear(), r.method = 6; }), 400, std::nullopt,
       "Error parsing method: 6"},
      {"url before header", with([](auto& r) {
         // Both the URL and a header name are faulty, and only the URL fault is reported.
         r.url = "a b", r.headers = {{"X A", "1"}};
       }),
       400, "text/plain", "invalid uri character"},
      {"first header fault wins", with([](auto& r) {
         // The value fault of the first header wins over the name fault of the second. Headers are
         // therefore checked one by one in list order, not all names first.
         r.headers = {{"X-A", "\x01"}, {"X B", "1"}};
       }),
       400, "text/plain", "failed to parse header value"},
  };
  for (const auto& c : cases) {
    auto result = prepare_check(c.request);
    // ASSERT stops at the first case that is wrongly accepted, because error() must not be read
    // from an accepted result.
    ASSERT_FALSE(result) << c.name;
    const HttpAnswer& answer = result.error();
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.content_type, c.content_type) << c.name;
    EXPECT_EQ(answer.body, c.body) << c.name;
  }
}

// Zero means the ceiling for both timeouts and the content limit: 60000 ms, 1200000 ms and
// 10485760 bytes, that is 10 × 1024 × 1024. Zero redirects stays zero. Values above a ceiling are
// cut to it, so 60001 gives 60000 and 1000 redirects give 100. Values at or below a ceiling pass
// unchanged.
TEST(PrepareCheck, ClampsTimeoutsRedirectsAndContentLimit) {
  const struct {
    std::uint64_t connect, request, content;
    std::uint32_t redirects;
    std::uint64_t want_connect, want_total, want_content;
    std::uint32_t want_redirects;
  } cases[] = {
      {0, 0, 0, 0, 60000, 1200000, 10485760, 0},
      {60000, 1200000, 10485760, 5, 60000, 1200000, 10485760, 5},
      {60001, 1200001, 20000000, 1000, 60000, 1200000, 10485760, 100},
      {1, 5000, 1, 100, 1, 5000, 1, 100},
  };
  for (const auto& c : cases) {
    WebsiteRequest request = valid_request();
    request.connect_timeout = c.connect;
    request.request_timeout = c.request;
    request.content_limit = c.content;
    request.redirect_limit = c.redirects;
    PreparedCheck check = prepared(request);
    // The request's timeout becomes the transfer's total timeout.
    EXPECT_EQ(check.transfer.connect_timeout_ms, c.want_connect) << c.connect;
    EXPECT_EQ(check.transfer.total_timeout_ms, c.want_total) << c.request;
    EXPECT_EQ(check.content_limit, c.want_content) << c.content;
    EXPECT_EQ(check.transfer.max_redirects, c.want_redirects) << c.redirects;
  }
}

// Every request field lands in the transfer description except the monitor id. The monitor id goes
// into the context that later carries the response.
TEST(PrepareCheck, CarriesTheRequestIntoDescriptionAndContext) {
  WebsiteRequest request = valid_request();
  // Version and method travel as numbers in the request and come back as enum values in the
  // description.
  request.version = messages::number(messages::Version::Http11);
  request.method = messages::number(messages::Method::Patch);
  request.dns_servers = {"127.0.0.1:53", "[::1]:5353"};
  request.tls_no_verify_peer = true;
  request.headers = {{"X-Twice", "1"}, {"Accept-Encoding", "gzip"}, {"x-twice", "\xC3\xA9\xFF"}};
  request.body = "payload";
  PreparedCheck check = prepared(request);
  EXPECT_EQ(check.transfer.uri, "http://127.0.0.1/");
  EXPECT_EQ(check.transfer.version, messages::Version::Http11);
  EXPECT_EQ(check.transfer.method, messages::Method::Patch);
  // DNS servers are joined in the given order with commas and no spaces, each in its normalised
  // text.
  EXPECT_EQ(check.transfer.dns_servers, "127.0.0.1:53,[::1]:5353");
  // Setting tls_no_verify_peer turns verification off.
  EXPECT_FALSE(check.transfer.verify_tls);
  // Names are lower-cased and values stay byte for byte, including bytes that are not valid UTF-8.
  // Duplicate names stay as separate fields in their given order.
  EXPECT_EQ(check.transfer.headers,
            (std::vector<Header>{
                {"x-twice", "1"}, {"accept-encoding", "gzip"}, {"x-twice", "\xC3\xA9\xFF"}}));
  EXPECT_EQ(check.transfer.body, "payload");
  EXPECT_EQ(check.context.response.monitor_id, 9u);
}

// The default of 200 to 299 applies only to an empty list. A given list replaces it, so 200 to 204
// alone is kept.
TEST(PrepareCheck, AcceptedRangesDefaultOnlyWhenNoneAreGiven) {
  PreparedCheck defaulted = prepared(valid_request());
  EXPECT_EQ(defaulted.context.accepted_ranges,
            (std::vector<messages::StatusCodeRange>{{200, 299}}));
  WebsiteRequest request = valid_request();
  request.accept_status_code_ranges = {{200, 204}};
  EXPECT_EQ(prepared(request).context.accepted_ranges,
            (std::vector<messages::StatusCodeRange>{{200, 204}}));
}

}  // namespace
}  // namespace sentrel::check
