#include "check/curl_event_loop.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace sentrel::check {
namespace {

std::uint32_t epoll_interest(int what) {
  return ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
}

int curl_readiness(std::uint32_t events) {
  return ((events & EPOLLIN) ? CURL_CSELECT_IN : 0) | ((events & EPOLLOUT) ? CURL_CSELECT_OUT : 0) |
         ((events & (EPOLLERR | EPOLLHUP)) ? CURL_CSELECT_ERR : 0);
}

}  // namespace

Result<std::unique_ptr<CurlEventLoop>, std::error_code> CurlEventLoop::create(CURLM* multi) {
  const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) return std::error_code(errno, std::system_category());
  const int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Edge-triggered: every write is seen once, so the counter is never read back (a read per
  // wake would be one more system call, and the counter cannot fill up one count at a time).
  epoll_event wake_event{};
  wake_event.events = EPOLLIN | EPOLLET;
  wake_event.data.fd = wake_fd;
  if (wake_fd < 0 || epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &wake_event) != 0) {
    const std::error_code error(errno, std::system_category());
    if (wake_fd >= 0) close(wake_fd);
    close(epoll_fd);
    return error;
  }
  std::unique_ptr<CurlEventLoop> loop(new CurlEventLoop(multi, epoll_fd, wake_fd));
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &CurlEventLoop::on_socket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, loop.get());
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &CurlEventLoop::on_timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, loop.get());
  return loop;
}

CurlEventLoop::CurlEventLoop(CURLM* multi, int epoll_fd, int wake_fd)
    : multi_(multi), epoll_fd_(epoll_fd), wake_fd_(wake_fd) {}

CurlEventLoop::~CurlEventLoop() {
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
  close(wake_fd_);
  close(epoll_fd_);
}

void CurlEventLoop::wake() {
  const std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

bool CurlEventLoop::wait() {
  ready_count_ = epoll_wait(epoll_fd_, ready_.data(), static_cast<int>(ready_.size()), wait_ms());
  if (ready_count_ < 0) ready_count_ = 0;  // interrupted: the caller simply waits again
  bool woken = false;
  for (int i = 0; i < ready_count_; ++i)
    if (ready_[i].data.fd == wake_fd_) woken = true;
  return woken;
}

void CurlEventLoop::act() {
  int running = 0;
  // A socket that the caller's own work closed in the meantime is unknown to libcurl by now,
  // which then merely checks its timers.
  for (int i = 0; i < ready_count_; ++i) {
    const epoll_event& event = ready_[i];
    if (event.data.fd == wake_fd_) continue;
    curl_multi_socket_action(multi_, event.data.fd, curl_readiness(event.events), &running);
  }
  ready_count_ = 0;
  if (due_ && *due_ <= Clock::now()) {
    due_.reset();
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  }
}

// Rounded up, so that the timeout is never handed over early and found not yet due.
int CurlEventLoop::wait_ms() const {
  if (!due_) return -1;
  const auto left = *due_ - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

int CurlEventLoop::on_socket(CURL*, curl_socket_t socket, int what, void* self, void* known) {
  auto* loop = static_cast<CurlEventLoop*>(self);
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(loop->epoll_fd_, EPOLL_CTL_DEL, socket, nullptr);
    return 0;
  }
  epoll_event event{};
  event.events = epoll_interest(what);
  event.data.fd = socket;
  if (known) {
    epoll_ctl(loop->epoll_fd_, EPOLL_CTL_MOD, socket, &event);
    return 0;
  }
  // Should a socket come again without its removal having been reported, the set still follows
  // libcurl.
  if (epoll_ctl(loop->epoll_fd_, EPOLL_CTL_ADD, socket, &event) != 0 && errno == EEXIST)
    epoll_ctl(loop->epoll_fd_, EPOLL_CTL_MOD, socket, &event);
  curl_multi_assign(loop->multi_, socket, loop);
  return 0;
}

int CurlEventLoop::on_timer(CURLM*, long timeout_ms, void* self) {
  auto* loop = static_cast<CurlEventLoop*>(self);
  if (timeout_ms < 0) {
    loop->due_.reset();
  } else {
    loop->due_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}

}  // namespace sentrel::check
