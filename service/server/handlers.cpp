#include "server/handlers.hpp"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "check/website_check.hpp"
#include "common/result.hpp"
#include "server/extract_check_request.hpp"
#include "server/refusals.hpp"
#include "server/router.hpp"

namespace sentrel::server {
namespace {

using StartedCheck = Result<std::unique_ptr<check::WebsiteCheck>, HttpAnswer>;

HttpAnswer banner() {
  return HttpAnswer{200, std::string("text/plain; charset=utf-8"), "Orvalyn Location Server"};
}

// Posted, so that `done` never runs inside handle_request.
void answer_soon(const asio::any_io_executor& worker, HttpAnswer answer, AnswerHandler done) {
  asio::post(worker, [answer = std::move(answer), done = std::move(done)]() mutable {
    done(std::move(answer));
  });
}

// Reads and decodes the request and starts its check, which then owns `done`. The coroutine ends
// there, and with it the decoded request: a held check waits as its own state and `done` alone.
asio::awaitable<void> website_check(const RequestHead& head, BodySource& body, CancelSignal& cancel,
                                    AnswerHandler done) {
  StartedCheck started = empty_answer(500);  // unless the steps below get further
  try {
    ExtractedRequest extracted = co_await extract_check_request(head, body);
    if (extracted) {
      started = check::WebsiteCheck::start(std::move(extracted).value(),
                                           co_await asio::this_coro::executor);
    } else {
      started = std::move(extracted).error();
    }
  } catch (const std::exception&) {
  }
  // `done` runs outside the try: an exception of its own must not make it run twice.
  if (!started) co_return done(refuse_request(head, std::move(started).error()));
  std::unique_ptr<check::WebsiteCheck> check = std::move(started).value();
  check::WebsiteCheck& waiting = *check;
  waiting.async_answer(cancel, [check = std::move(check), done = std::move(done)](
                                   HttpAnswer answer) { done(std::move(answer)); });
}

}  // namespace

void handle_request(const asio::any_io_executor& worker, const RequestHead& head, BodySource& body,
                    CancelSignal& cancel, AnswerHandler done) {
  switch (route(head.method, head.target)) {
    case Route::Banner: return answer_soon(worker, banner(), std::move(done));
    case Route::WebsiteCheck:
      asio::co_spawn(worker, website_check(head, body, cancel, std::move(done)), asio::detached);
      return;
    case Route::NotFound: break;
  }
  answer_soon(worker, refuse_request(head, empty_answer(404)), std::move(done));
}

}  // namespace sentrel::server
