/*
 * Serves GET /metrics on its own listener, with its own io_context and one thread. bind opens the
 * acceptor, and start spawns the accept loop and runs the context on that thread. stop, which the
 * destructor also runs, stops the context and joins the thread. Every connection coroutine runs on
 * that one thread, and each scrape renders the page anew.
 */
#include "app/metrics_listener.hpp"

#include <pthread.h>

#include <chrono>
#include <utility>

#include "common/beast.hpp"
#include "common/log.hpp"
#include "common/stderr_sink.hpp"
#include "metrics/counters.hpp"
#include "metrics/exposition.hpp"
#include "metrics/process_stats.hpp"
#include "server/listener.hpp"
#include "server/request_target.hpp"

namespace sentrel::app {
namespace {

namespace http = beast::http;
using asio::ip::tcp;

constexpr std::chrono::seconds kIdleTimeout{30};
// A scrape request is a short head; anything longer is not one.
constexpr std::uint32_t kHeadLimit = 8192;

}  // namespace

MetricsListener::MetricsListener(std::string version) : version_(std::move(version)) {}

MetricsListener::~MetricsListener() { stop(); }

Result<void, boost::system::error_code> MetricsListener::bind(const tcp::endpoint& endpoint) {
  return server::open_listener(acceptor_, endpoint);
}

tcp::endpoint MetricsListener::local_endpoint() const {
  // Errors are swallowed, and on failure the result is a default endpoint. After binding port 0,
  // this gives the port the system chose.
  boost::system::error_code ignored;
  return acceptor_.local_endpoint(ignored);
}

void MetricsListener::start() {
  asio::co_spawn(context_, accept_connections(), asio::detached);
  thread_ = std::thread([this] { context_.run(); });
  // Linux caps thread names at 15 characters, which "sentrel-metrics" fills exactly; a longer name
  // makes the call fail.
  pthread_setname_np(thread_.native_handle(), "sentrel-metrics");
}

void MetricsListener::stop() {
  // Stopping the context makes run return on the thread. A second call, or a call before start,
  // finds no joinable thread and only stops the context.
  context_.stop();
  if (thread_.joinable()) thread_.join();
}

asio::awaitable<void> MetricsListener::accept_connections() {
  for (;;) {
    boost::system::error_code error;
    tcp::socket socket =
        co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      log::record(log::Level::Warn, log::kMetricsTarget, [&] {
        return "accepting a metrics connection failed: " + server::os_error_debug_form(error);
      });
      // Pauses, so that a lasting shortage of descriptors does not spin.
      asio::steady_timer pause(context_, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
      continue;
    }
    asio::co_spawn(context_, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> MetricsListener::serve(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  boost::system::error_code error;
  for (;;) {
    // A fresh parser is made for each request, since a parser reads one message. The buffer
    // outlives it, so pipelined bytes already read carry over to the next request.
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kHeadLimit);
    // The deadline set here also bounds the write below, so reading and answering share the same
    // 30 seconds.
    stream.expires_after(kIdleTimeout);
    co_await http::async_read(stream, buffer, parser,
                              asio::redirect_error(asio::use_awaitable, error));
    if (error) break;  // closed, timed out or not a request we take
    const auto& request = parser.get();
    http::response<http::string_body> response;
    response.version(request.version());
    response.keep_alive(request.keep_alive());
    const beast::string_view target = request.target();
    // The path is checked before the method, so a POST elsewhere gets 404, and a HEAD or POST to
    // /metrics gets 405 with Allow: GET.
    if (server::request_path({target.data(), target.size()}) != "/metrics") {
      response.result(http::status::not_found);
    } else if (request.method() != http::verb::get) {
      response.result(http::status::method_not_allowed);
      response.set(http::field::allow, "GET");
    } else {
      response.result(http::status::ok);
      const std::string_view type = metrics::kExpositionContentType;
      response.set(http::field::content_type, beast::string_view(type.data(), type.size()));
      response.body() = page();
    }
    response.prepare_payload();
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, error));
    if (error || !response.keep_alive()) break;
  }
  // Shutdown errors are ignored; the socket closes when the stream goes out of scope.
  stream.socket().shutdown(tcp::socket::shutdown_both, error);
}

std::string MetricsListener::page() const {
  return metrics::render(metrics::Scrape{metrics::collect(), metrics::read_process_stats(),
                                         log::records_dropped(), version_});
}

}  // namespace sentrel::app
