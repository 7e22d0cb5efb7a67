// A connection's deadline. Arming only moves the deadline (the timer keeps its earlier expiry and
// waits again when it finds the deadline moved), so arming on every request costs no timer
// cancellation. All deadlines use the same duration, so a new one never lies before the
// timer's current expiry. Worker thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "common/asio.hpp"

namespace sentrel::server {

class Watchdog {
 public:
  using Clock = asio::steady_timer::clock_type;

  // `on_expiry` runs on the timer's executor when an armed deadline passes.
  Watchdog(const asio::any_io_executor& executor, std::function<void()> on_expiry)
      : timer_(executor), on_expiry_(std::move(on_expiry)) {}

  // `owner` (the connection) is kept alive while a wait is pending.
  void arm(Clock::duration timeout, std::shared_ptr<void> owner) {
    deadline_ = Clock::now() + timeout;
    if (!waiting_) wait_until_deadline(std::move(owner));
  }

  void disarm() { deadline_ = Clock::time_point::max(); }

  // Stops for good: a pending wait ends now and runs nothing.
  void stop() {
    stopped_ = true;
    timer_.cancel();
  }

 private:
  void wait_until_deadline(std::shared_ptr<void> owner) {
    waiting_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait([this, owner = std::move(owner)](boost::system::error_code) mutable {
      waiting_ = false;
      if (stopped_ || deadline_ == Clock::time_point::max()) return;
      if (deadline_ <= Clock::now()) {
        deadline_ = Clock::time_point::max();
        on_expiry_();
      } else {
        wait_until_deadline(std::move(owner));
      }
    });
  }

  asio::steady_timer timer_;
  std::function<void()> on_expiry_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool waiting_ = false;
  bool stopped_ = false;
};

}  // namespace sentrel::server
