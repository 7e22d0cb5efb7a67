#include "server/handlers.hpp"

#include <memory>
#include <string>
#include <utility>

#include "check/website_check.hpp"
#include "common/result.hpp"
#include "server/extract_check_request.hpp"
#include "server/router.hpp"

namespace sentrel::server {
namespace {

using StartedCheck = Result<std::unique_ptr<check::WebsiteCheck>, HttpAnswer>;

asio::awaitable<HttpAnswer> at_once(HttpAnswer answer) { co_return answer; }

HttpAnswer banner() {
  return HttpAnswer{200, std::string("text/plain; charset=utf-8"), "Orvalyn Location Server"};
}

// A coroutine of its own, so that its frame, which holds the decoded request, is gone before the
// check begins to wait.
asio::awaitable<StartedCheck> start_check(const RequestHead& head, BodySource& body) {
  ExtractedRequest extracted = co_await extract_check_request(head, body);
  if (!extracted) co_return std::move(extracted).error();
  co_return check::WebsiteCheck::start(std::move(extracted).value(),
                                       co_await asio::this_coro::executor);
}

asio::awaitable<HttpAnswer> website_check(const RequestHead& head, BodySource& body,
                                          CancelSignal& cancel) {
  StartedCheck started = co_await start_check(head, body);
  if (!started) co_return std::move(started).error();
  co_return co_await started.value()->async_answer(cancel, asio::use_awaitable);
}

}  // namespace

// Not a coroutine itself: the chosen handler's coroutine is the request's only frame here.
asio::awaitable<HttpAnswer> handle_request(const RequestHead& head, BodySource& body,
                                           CancelSignal& cancel) {
  switch (route(head.method, head.target)) {
    case Route::Banner: return at_once(banner());
    case Route::WebsiteCheck: return website_check(head, body, cancel);
    case Route::NotFound: break;
  }
  return at_once(empty_answer(404));
}

}  // namespace sentrel::server
