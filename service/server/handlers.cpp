#include "server/handlers.hpp"

#include <string>
#include <utility>

#include "check/run_check.hpp"
#include "server/extract_check_request.hpp"
#include "server/router.hpp"

namespace sentrel::server {
namespace {

HttpAnswer banner() {
  return HttpAnswer{200, std::string("text/plain; charset=utf-8"), "Orvalyn Location Server"};
}

asio::awaitable<HttpAnswer> website_check(const RequestHead& head, BodySource& body,
                                          CancelSignal& cancel) {
  ExtractedRequest extracted = co_await extract_check_request(head, body);
  if (!extracted) co_return std::move(extracted).error();
  co_return co_await check::run_check(std::move(extracted).value(), cancel);
}

}  // namespace

asio::awaitable<HttpAnswer> handle_request(const RequestHead& head, BodySource& body,
                                           CancelSignal& cancel) {
  switch (route(head.method, head.target)) {
    case Route::Banner: co_return banner();
    case Route::WebsiteCheck: co_return co_await website_check(head, body, cancel);
    case Route::NotFound: break;
  }
  co_return empty_answer(404);
}

}  // namespace sentrel::server
