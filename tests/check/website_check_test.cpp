// Website checks on an io_context, against the loopback target of tests/support: every failure a
// target can cause, the fields of delivered responses, what reaches the target, concurrency,
// cancellation and the log records.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "check/transfer.hpp"
#include "check_harness.hpp"
#include "common/log.hpp"
#include "target_server.hpp"

namespace sentrel::testing {
namespace {

using messages::check_error;
using messages::CheckError;
using messages::Method;
using messages::number;
using messages::Version;
using messages::WebsiteRequest;

// Fixture whose tests share one TargetServer for the suite. The server is started before the first
// test and destroyed after the last, so its ports stay the same across every case of the suite.
class RunCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { target_ = std::make_unique<TargetServer>(); }
  static void TearDownTestSuite() { target_.reset(); }
  static const TargetServer& target() { return *target_; }

  // Builds a request for a path on the target's plain HTTP port through get_request, then applies
  // the optional change. The change runs last, so it may even replace the URL, as the TLS case
  // does.
  static WebsiteRequest request(std::string_view path,
                                std::function<void(WebsiteRequest&)> change = {}) {
    WebsiteRequest r = get_request(target().http(path));
    if (change) change(r);
    return r;
  }

 private:
  // Static, so the static helpers can reach the server without a fixture instance.
  static inline std::unique_ptr<TargetServer> target_;
};

// A loopback port with nothing listening: bound once, then closed again.
int closed_port() {
  // Port 0 in the zeroed address lets the system pick a free loopback port, which getsockname then
  // reads back into the same address.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // Closing releases the port with nothing listening on it, so a connect is refused, as long as
  // nothing else takes the port in between.
  close(fd);
  // The port is held in network byte order and is converted back here.
  return ntohs(address.sin_port);
}

std::string percent_encoded(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '.' || c == '-')
      out += static_cast<char>(c);
    else
      out += "%" + std::string(1, "0123456789ABCDEF"[c >> 4]) + "0123456789ABCDEF"[c & 15];
  }
  return out;
}

// Every case fails before a response head is recorded. The response then holds only the monitor id
// and one error: version Auto, status 0, no headers, content size 0 and no timings.
TEST_F(RunCheck, FailuresBeforeAResponseFillOnlyTheError) {
  using enum messages::CheckErrorCode;
  // This outcome is shared by file and ftp URLs and by redirects that lead to them: the transfer
  // refuses those schemes wherever they appear.
  const CheckError unsupported =
      check_error(TransferFailed, "Curl(\"Unsupported protocol\"): Unsupported protocol");
  const struct {
    const char* name;
    WebsiteRequest request;
    CheckError error;  // its message only the beginning when it ends in "..."
  } cases[] = {
      {"closed port", get_request("http://127.0.0.1:" + std::to_string(closed_port()) + "/"),
       check_error(ConnectFailed, "ConnectFailed: failed to connect to the server")},
      {"unresolvable host", get_request("http://" + std::string(64, 'a') + ".invalid/"),
       check_error(CouldntResolveHost, "CouldntResolveHost: couldn't resolve host name")},
      {"self-signed certificate for another name", get_request(target().https("/status/200")),
       check_error(
           BadServerCertificate,
           "BadServerCertificate(Some(\"SSL certificate problem: self-signed certificate\")): "
           "SSL certificate problem: self-signed certificate")},
      {"timeout before the head", request("/sleep/3000", [](auto& r) { r.request_timeout = 300; }),
       check_error(Timeout, "Timeout: request took longer than the configured timeout")},
      {"too many redirects", request("/redirect/5", [](auto& r) { r.redirect_limit = 2; }),
       check_error(TooManyRedirects, "TooManyRedirects: max redirect limit exceeded")},
      {"head field with a bad name", request("/malformed/bad-name"),
       check_error(ResponseBodyError,
                   "ResponseBodyError(Some(\"Failed writing header\")): Failed writing header")},
      {"head line without a colon, refused by libcurl", request("/malformed/no-colon"),
       check_error(TransferFailed, "Curl(\"Weird server reply\"): Weird server reply")},
      {"file scheme", get_request("file:///etc/passwd"), unsupported},
      {"ftp scheme", get_request("ftp://127.0.0.1:" + std::to_string(target().http_port()) + "/"),
       unsupported},
      {"redirect to a file",
       request("/redirect-to/" + percent_encoded("file:///etc/passwd"),
               [](auto& r) { r.redirect_limit = 5; }),
       unsupported},
      {"redirect to ftp",
       request("/redirect-to/" + percent_encoded("ftp://127.0.0.1/x"),
               [](auto& r) { r.redirect_limit = 5; }),
       unsupported},
      {"bad content encoding", request("/bad-gzip"),
       check_error(InvalidContentEncoding, "InvalidContentEncoding(Some(\"...")},
  };
  // SCOPED_TRACE names the case in every failure inside the loop, including failures from the
  // ASSERT.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response response = check(c.request);
    EXPECT_EQ(response.monitor_id(), 7u);
    auto errors = errors_of(response);
    // Exactly one error is expected: a failure before the head adds nothing else, not even a
    // status error.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, c.error.code);
    const std::string& message = c.error.message;
    // The bad-gzip message depends on libcurl's wording, so its case gives only a prefix ending in
    // three dots. The dots are cut off before comparing.
    if (message.ends_with("...")) {
      EXPECT_TRUE(errors[0].message.starts_with(message.substr(0, message.size() - 3)))
          << errors[0].message;
    } else {
      EXPECT_EQ(errors[0].message, message);
    }
    EXPECT_EQ(response.version(), number(Version::Auto));
    EXPECT_EQ(response.status_code(), 0u);
    EXPECT_EQ(response.headers_size(), 0);
    EXPECT_EQ(response.content_size(), 0u);
    EXPECT_FALSE(response.has_timings());
  }
}

// Every case gets a head, so status, version and timings are filled, and errors accumulate in the
// order they are found. The default range of 200 to 299 applies where a case sets none. Redirects
// are not followed under the default limit, and the body is read even for a refused status such as
// 500.
TEST_F(RunCheck, DeliveredResponses) {
  using enum messages::CheckErrorCode;
  using Ranges = std::vector<messages::StatusCodeRange>;
  // Two ranges, 200 alone and 301 to 302, to show that a match in any range accepts the status.
  const auto two_ranges = [](WebsiteRequest& r) {
    r.accept_status_code_ranges = Ranges{{200, 200}, {301, 302}};
  };
  // A timeout after the head is recorded as BodyReadFailed carrying the timeout's message, not as
  // Timeout, and it sets the content size to 0.
  const CheckError late_timeout =
      check_error(BodyReadFailed, "Timeout: request took longer than the configured timeout");
  const struct {
    const char* name;
    WebsiteRequest request;
    std::uint32_t status;
    Version version;
    std::uint64_t content_size;
    std::vector<CheckError> errors;
  } cases[] = {
      {"200 in the default range", request("/status/200"), 200, Version::Http11, 10, {}},
      {"299 accepted", request("/status/299"), 299, Version::Http11, 10, {}},
      {"300 not accepted",
       request("/status/300"),
       300,
       Version::Http11,
       10,
       {check_error(StatusNotAccepted, "300")}},
      {"500 read all the same",
       request("/status/500"),
       500,
       Version::Http11,
       10,
       {check_error(StatusNotAccepted, "500")}},
      {"302 in a second range", request("/status/302", two_ranges), 302, Version::Http11, 10, {}},
      {"201 outside both ranges",
       request("/status/201", two_ranges),
       201,
       Version::Http11,
       10,
       {check_error(StatusNotAccepted, "201")}},
      {"inverted range accepts nothing",
       request("/status/200",
               [](auto& r) {
                 // The lower bound is above the upper, so no status falls inside and even 200 is
                 // refused.
                 r.accept_status_code_ranges = Ranges{{299, 200}};
               }),
       200,
       Version::Http11,
       10,
       {check_error(StatusNotAccepted, "200")}},
      {"204 without a body", request("/status/204"), 204, Version::Http11, 0, {}},
      {"HEAD without a body",
       request("/bytes/100", [](auto& r) { r.method = number(Method::Head); }),
       200,
       Version::Http11,
       0,
       {}},
      {"more than the limit waiting",
       request("/bytes/5000", [](auto& r) { r.content_limit = 1024; }),
       200,
       Version::Http11,
       1024,
       {check_error(ContentTooLarge, "1024")}},
      {"nothing more waiting at the limit",
       request("/split/5000/1024", [](auto& r) { r.content_limit = 1024; }),
       200,
       Version::Http11,
       1024,
       {}},
      {"exactly the limit",
       request("/bytes/1024", [](auto& r) { r.content_limit = 1024; }),
       200,
       Version::Http11,
       1024,
       {}},
      {"limit of one byte",
       request("/bytes/2", [](auto& r) { r.content_limit = 1; }),
       200,
       Version::Http11,
       1,
       {check_error(ContentTooLarge, "1")}},
      {"chunked body", request("/chunked/3000"), 200, Version::Http11, 3000, {}},
      {"gzip decoded", request("/gzip"), 200, Version::Http11, 2000, {}},
      {"gzip decoded with the check's own Accept-Encoding",
       request("/gzip",
               [](auto& r) {
                 // A check that asks for gzip itself still gets the decoded 2000 bytes, the same
                 // size as without the header.
                 r.headers = {{"Accept-Encoding", "gzip"}};
               }),
       200,
       Version::Http11,
       2000,
       {}},
      {"redirect not followed",
       request("/redirect/1"),
       302,
       Version::Http11,
       5,
       {check_error(StatusNotAccepted, "302")}},
      {"redirects followed",
       request("/redirect/3", [](auto& r) { r.redirect_limit = 5; }),
       200,
       Version::Http11,
       7,
       {}},
      {"redirect limit above 100",
       request("/redirect/3", [](auto& r) { r.redirect_limit = 1000; }),
       200,
       Version::Http11,
       7,
       {}},
      {"HTTP/2.0 status line",
       request("/status-line/HTTP%2F2.0%20200%20OK"),
       200,
       Version::Http11,
       0,
       {}},
      {"HTTP/2 status line", request("/status-line/HTTP%2F2%20200"), 200, Version::Http2, 0, {}},
      {"HTTP/1.0 status line",
       request("/status-line/HTTP%2F1.0%20200%20OK"),
       200,
       Version::Http10,
       0,
       {}},
      {"connection dropped mid-body",
       request("/drop/100/10"),
       200,
       Version::Http11,
       0,
       {check_error(BodyReadFailed,
                    "ResponseBodyError(Some(\"transfer closed with 90 bytes remaining to read\")): "
                    "transfer closed with 90 bytes remaining to read")}},
      {"timeout mid-body",
       request("/drip/30/100", [](auto& r) { r.request_timeout = 1000; }),
       200,
       Version::Http11,
       0,
       {late_timeout}},
      {"404, then a timeout mid-body",
       request("/drip/30/100",
               [](auto& r) {
                 // The timeout expires while the body is still arriving, so status and version
                 // stay and the error is the late timeout.
                 r.request_timeout = 1000;
                 // Only 300 to 399 is accepted, so the 200 head adds StatusNotAccepted first and
                 // the late timeout follows it.
                 r.accept_status_code_ranges = Ranges{{300, 399}};
               }),
       200,
       Version::Http11,
       0,
       {check_error(StatusNotAccepted, "200"), late_timeout}},
      {"TLS verification switched off",
       request("/",
               [](auto& r) { r.url = target().https("/bytes/10"), r.tls_no_verify_peer = true; }),
       200,
       Version::Http11,
       10,
       {}},
      {"DNS servers given",
       request("/bytes/10", [](auto& r) { r.dns_servers = {"127.0.0.1:53"}; }),
       200,
       Version::Http11,
       10,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response response = check(c.request);
    EXPECT_EQ(response.monitor_id(), 7u);
    EXPECT_EQ(response.status_code(), c.status);
    EXPECT_EQ(response.version(), number(c.version));
    EXPECT_EQ(response.content_size(), c.content_size);
    EXPECT_EQ(errors_of(response), c.errors);
    // Unlike failures before the head, a delivered response carries timings even when its body
    // failed.
    ASSERT_TRUE(response.has_timings());
    EXPECT_LE(response.timings().header_time(), response.timings().total_time());
  }
}

TEST_F(RunCheck, HeadersOfTheFinalResponseGroupedByName) {
  // Flattens the fields into name and value pairs, so one vector comparison checks order, names
  // and values.
  const auto fields = [](const Response& response) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& h : response.headers()) out.emplace_back(h.name(), h.value());
    return out;
  };
  // Only the final response's fields are kept, grouped by name in first-appearance order. The two
  // set-cookie values sit together, and the raw bytes stay intact.
  EXPECT_EQ(fields(check(request("/headers"))), (std::vector<std::pair<std::string, std::string>>{
                                                    {"date", "Mon, 01 Jan 2024 00:00:00 GMT"},
                                                    {"set-cookie", "a"},
                                                    {"set-cookie", "b"},
                                                    {"server", "target"},
                                                    {"x-raw", "\xC3\xA9\xFF"},
                                                    {"content-length", "7"},
                                                    {"connection", "close"}}));
  // After two followed redirects no location field is left, so the fields of the intermediate
  // redirect responses are dropped.
  auto followed = fields(check(request("/redirect/2", [](auto& r) { r.redirect_limit = 2; })));
  EXPECT_TRUE(std::none_of(followed.begin(), followed.end(),
                           [](auto& f) { return f.first == "location"; }));
}

// The target echoes the method, every request header line and the body length in its head.
struct Echo {
  std::string method;
  // One value per request header line the target received, as it was sent.
  std::vector<std::string> lines;
  // Kept as text, exactly as the target wrote it.
  std::string body_length;
};

// Collects the echo fields from the response head. A repeated x-method or x-body-length keeps its
// last value, while x-header values accumulate in order.
Echo echo_of(const Response& response) {
  Echo echo;
  for (const auto& h : response.headers()) {
    if (h.name() == "x-method") echo.method = h.value();
    if (h.name() == "x-header") echo.lines.push_back(h.value());
    if (h.name() == "x-body-length") echo.body_length = h.value();
  }
  return echo;
}

// Matches the prefix case-insensitively by lower-casing a copy of each line, but returns the lines
// unchanged so callers can check how a name was spelled. The prefix must therefore be given in
// lower case.
std::vector<std::string> lines_starting(const Echo& echo, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& line : echo.lines) {
    std::string lower = line;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (lower.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

// A body is sent whenever the check has one, whatever the method, GET and DELETE included. The
// method name reaches the target as given, and an empty body is reported as length 0.
TEST_F(RunCheck, MethodsAndBodiesReachTheTarget) {
  using enum Method;
  const struct {
    Method method;
    std::string body;
    std::string want_method;
    std::string want_length;
  } cases[] = {
      {Get, "", "GET", "0"},        {Head, "", "HEAD", "0"},     {Post, "abc", "POST", "3"},
      {Post, "", "POST", "0"},      {Put, "abcdef", "PUT", "6"}, {Delete, "", "DELETE", "0"},
      {Delete, "d", "DELETE", "1"}, {Patch, "xy", "PATCH", "2"}, {Get, "zz", "GET", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_method + " with body \"" + c.body + "\"");
    Echo echo = echo_of(
        check(request("/echo", [&](auto& r) { r.method = number(c.method), r.body = c.body; })));
    EXPECT_EQ(echo.method, c.want_method);
    EXPECT_EQ(echo.body_length, c.want_length);
  }
}

TEST_F(RunCheck, HeadersReachTheTargetAsGiven) {
  Echo echo = echo_of(check(request("/echo", [](auto& r) {
    // Header names arrive lower-cased, as prepare_check makes them. A duplicate name is sent once
    // per entry, and raw bytes pass unchanged.
    r.headers = {{"X-Twice", "1"}, {"X-Raw", "\xC3\xA9\xFF"}, {"x-twice", "2"}};
  })));
  // Both x-twice entries go out in their given order, each on its own line.
  EXPECT_EQ(lines_starting(echo, "x-twice:"),
            (std::vector<std::string>{"x-twice: 1", "x-twice: 2"}));
  EXPECT_EQ(lines_starting(echo, "x-raw:"), (std::vector<std::string>{"x-raw: \xC3\xA9\xFF"}));
  // Without a User-Agent of its own, the check sends the default one, spelled User-Agent. The
  // expected value is taken from default_user_agent, so the test does not depend on its text.
  EXPECT_EQ(lines_starting(echo, "user-agent:"),
            (std::vector<std::string>{"User-Agent: " + check::default_user_agent()}));

  Echo own = echo_of(check(request("/echo", [](auto& r) {
    r.headers = {{"User-Agent", "probe/1"}};
  })));
  // A check's own User-Agent replaces the default rather than adding a second line.
  EXPECT_EQ(lines_starting(own, "user-agent:"), (std::vector<std::string>{"user-agent: probe/1"}));
}

TEST_F(RunCheck, BodyComesOnlyFromTheChecksOwnBytes) {
  // A declared length below the body's: libcurl sends the declared bytes and no more.
  Echo shorter = echo_of(check(request("/echo", [](auto& r) {
    // Only the two declared bytes of the six reach the target.
    r.method = number(Method::Post), r.body = "abcdef", r.headers = {{"Content-Length", "2"}};
  })));
  EXPECT_EQ(shorter.body_length, "2");
  // A declared length above it: the body ends with the check's bytes and the target, still
  // waiting for the rest, never answers.
  Response longer = check(request("/echo", [](auto& r) {
    // The short timeout ends the stalled exchange quickly with a Timeout error instead of a
    // delivered response.
    r.method = number(Method::Put), r.body = "abc", r.headers = {{"Content-Length", "100000"}},
    r.request_timeout = 500;
  }));
  EXPECT_EQ(errors_of(longer), (std::vector<CheckError>{check_error(
                                   messages::CheckErrorCode::Timeout,
                                   "Timeout: request took longer than the configured timeout")}));
}

TEST_F(RunCheck, ChecksOnOneWorkerDoNotWaitForEachOther) {
  // The target answers none of them until all eight wait at once.
  std::vector<WebsiteRequest> requests(8, request("/barrier/8/together"));
  // run_checks returns one encoded answer per request. A check that waited for another would keep
  // the barrier shut, so every answer must decode to a 200 with no errors.
  for (const Answer& answer : run_checks(std::move(requests))) {
    Response response = decoded(answer);
    EXPECT_EQ(response.status_code(), 200u);
    EXPECT_TRUE(response.errors().empty());
  }
}

// A connection kept after a check serves the next check to its target; one that the target
// closed while it lay idle in the cache is noticed and replaced. Either way the next check is
// answered, and in turn with a connection that the client still watches.
TEST_F(RunCheck, KeptConnectionsServeLaterChecks) {
  struct Case {
    const char* name;
    int idle_close_ms;  // the target closes an idle connection after this long
    int pause_ms;       // between the checks
  };
  // In the first case the next check starts at once and finds the kept connection open. In the
  // second, the pause outlasts the target's idle close, so the kept connection is already closed
  // when the next check wants it.
  for (const Case& c : {Case{"taken up again at once", 5000, 0},
                        Case{"closed by the target while idle", 50, 300}}) {
    const std::string path = "/keep-alive/" + std::to_string(c.idle_close_ms);
    // Three checks, so a kept connection is taken up, or replaced, at least twice.
    for (int i = 0; i < 3; ++i) {
      // A check stuck on a dead kept connection ends after 5 seconds with an error, which fails
      // the expectations below.
      Response response = check(request(path, [](auto& r) { r.request_timeout = 5000; }));
      EXPECT_EQ(response.status_code(), 200u) << c.name << ", check " << i;
      EXPECT_TRUE(response.errors().empty()) << c.name << ", check " << i;
      std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
    }
  }
}

TEST_F(RunCheck, CancelEndsAPendingCheck) {
  // The target would hold this check for 20 seconds; the cancel ends it long before.
  asio::io_context io;
  CancelSignal cancel;
  std::optional<Answer> answer;
  // The completion handler stores the answer and ignores its exception pointer.
  asio::co_spawn(io, run_check(request("/barrier/2/cancelled"), cancel),
                 [&](std::exception_ptr, Answer a) { answer = std::move(a); });
  // After 200 ms the timer emits the same cancel signal the check was started with.
  asio::steady_timer timer(io, std::chrono::milliseconds(200));
  timer.async_wait([&](auto) { cancel.emit(); });
  // run returns only once the check has completed and the timer has fired.
  io.run();
  // release_context receives the io_context after its run and before the context is destroyed at
  // the end of the test.
  check::HttpClient::release_context(io);
  // An answer exists only if the check completed through its handler.
  ASSERT_TRUE(answer);
  EXPECT_EQ(errors_of(decoded(*answer)),
            (std::vector<CheckError>{check_error(messages::CheckErrorCode::Aborted,
                                                 "Aborted: request aborted unexpectedly")}));
}

// Records are made only when the request enables them and the facade admits Info.
class LogRecords : public RunCheck {
 protected:
  // Static, because the sink is a plain function pointer with no object to capture.
  static inline std::vector<std::string> records;
  // Every record must be at Info level and under the website target, or the test fails there.
  static void keep(log::Level level, std::string_view target, const std::string& message) {
    EXPECT_EQ(level, log::Level::Info);
    EXPECT_EQ(target, "sentrel::monitors::website");
    records.push_back(message);
  }
  // Each test starts with no records and with this sink installed.
  void SetUp() override {
    records.clear();
    log::set_sink(&keep);
  }
  // Removing the sink and closing the level to Off keeps records from reaching later tests.
  void TearDown() override {
    log::set_sink(nullptr);
    log::set_max_level(log::Level::Off);
  }
};

// Each check makes three records: the incoming request, the constructed request and the client
// outcome. Each is prefixed with monitor id 7 and collection time 1700 joined by an underscore.
TEST_F(LogRecords, RecordsWhenEnabledAndAdmitted) {
  log::set_max_level(log::Level::Info);
  check(request("/status/200", [](auto& r) { r.enable_logs = true, r.collection_time = 1700; }));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_TRUE(records[0].starts_with("UPTIME:: 7_1700 Incoming Request : ProtoBuf: WebsiteRequest"))
      << records[0];
  EXPECT_TRUE(records[1].starts_with("UPTIME:: 7_1700 Request constructed : ")) << records[1];
  // The constructed-request record names the method, and the client record names the status.
  EXPECT_NE(records[1].find("GET"), std::string::npos) << records[1];
  EXPECT_TRUE(records[2].starts_with("UPTIME:: 7_1700 Httpclient : ")) << records[2];
  EXPECT_NE(records[2].find("200"), std::string::npos) << records[2];

  records.clear();
  // Built with get_request directly, not through request(), because it points at a closed port
  // rather than at the target server.
  auto failing = get_request("http://127.0.0.1:" + std::to_string(closed_port()) + "/");
  failing.enable_logs = true;
  check(failing);
  ASSERT_EQ(records.size(), 3u);
  // The failing check still makes three records, and the last one names only the error code,
  // without the id and time prefix.
  EXPECT_EQ(records[2], "UPTIME::: Httpclient ConnectFailed");
}

// Neither condition alone is enough. The first check has Info admitted but logs disabled, and the
// second enables logs while the level is Off.
TEST_F(LogRecords, NoneWhenDisabledOrNotAdmitted) {
  log::set_max_level(log::Level::Info);
  check(request("/status/200"));
  log::set_max_level(log::Level::Off);
  check(request("/status/200", [](auto& r) { r.enable_logs = true; }));
  EXPECT_TRUE(records.empty());
}

}  // namespace
}  // namespace sentrel::testing
