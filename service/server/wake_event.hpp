// A single-threaded wake-up for coroutines: one side waits, the other wakes it. Built on a timer
// that never expires by itself, because Boost 1.74 has no other way to complete a wait from
// outside. Waiters must re-check their condition after waking (a wake with nobody waiting is lost).
#pragma once

#include "common/asio.hpp"

namespace sentrel::server {

class WakeEvent {
 public:
  explicit WakeEvent(const asio::any_io_executor& executor) : timer_(executor) {}

  // Suspends until wake() (or until the event is destroyed with the io_context).
  asio::awaitable<void> wait() {
    timer_.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ignored;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }

  void wake() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace sentrel::server
