// Runs website checks on an io_context of the test's own thread, as a worker would, and reads the
// answer back through libprotobuf's classes for website.proto.
#pragma once

#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "check/http_client.hpp"
#include "check/website_check.hpp"
#include "messages/website.hpp"
#include "named_values.hpp"
#include "website.pb.h"

namespace sentrel::testing {

using Answer = sentrel::HttpAnswer;
using Response = sentrel::monitor::WebsiteResponse;

inline messages::WebsiteRequest get_request(std::string url) {
  messages::WebsiteRequest request;
  request.monitor_id = 7;
  request.url = std::move(url);
  return request;
}

// Starts the check and awaits its answer, as the service's handler does.
inline asio::awaitable<Answer> run_check(messages::WebsiteRequest request, CancelSignal& cancel) {
  auto started = check::WebsiteCheck::start(std::move(request), co_await asio::this_coro::executor);
  if (!started) co_return std::move(started).error();
  co_return co_await started.value()->async_answer(cancel, asio::use_awaitable);
}

// Runs every request at once on one io_context and gives their answers in request order.
inline std::vector<Answer> run_checks(std::vector<messages::WebsiteRequest> requests) {
  asio::io_context io;
  std::vector<Answer> answers(requests.size());
  std::vector<CancelSignal> signals(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i)
    asio::co_spawn(io, run_check(std::move(requests[i]), signals[i]),
                   [&answers, i](std::exception_ptr error, Answer answer) {
                     if (error) std::rethrow_exception(error);
                     answers[i] = std::move(answer);
                   });
  io.run();
  check::HttpClient::release_context(io);
  return answers;
}

inline Answer run_check_now(messages::WebsiteRequest request) {
  std::vector<messages::WebsiteRequest> one;
  one.push_back(std::move(request));
  return std::move(run_checks(std::move(one)).front());
}

// The WebsiteResponse of an answer that must be a 200 Protocol Buffers answer.
inline Response decoded(const Answer& answer) {
  Response response;
  if (answer.status != 200 || answer.content_type != "application/protobuf" ||
      !response.ParseFromString(answer.body))
    throw std::runtime_error("not a WebsiteResponse answer: " + std::to_string(answer.status) +
                             " " + answer.body);
  return response;
}

inline Response check(messages::WebsiteRequest request) {
  return decoded(run_check_now(std::move(request)));
}

// The errors of an answer, for comparison with check_error() values.
inline std::vector<messages::CheckError> errors_of(const Response& response) {
  std::vector<messages::CheckError> out;
  for (const auto& error : response.errors()) out.push_back({error.code(), error.message()});
  return out;
}

}  // namespace sentrel::testing
