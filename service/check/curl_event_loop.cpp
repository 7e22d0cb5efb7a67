#include "check/curl_event_loop.hpp"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace sentrel::check {
namespace {

// The loop's record of a descriptor.
enum SocketFlag : std::uint8_t {
  kAdopted = 1,  // libcurl opened it through the loop and will close it through the loop
  kParked = 2,   // in the set while libcurl does not watch it
  kIn = 4,       // in the set for EPOLLIN
  kOut = 8,      // in the set for EPOLLOUT
};
constexpr std::uint8_t kInterest = kIn | kOut;

std::uint8_t interest_of(int what) {
  return static_cast<std::uint8_t>(((what & CURL_POLL_IN) ? kIn : 0) |
                                   ((what & CURL_POLL_OUT) ? kOut : 0));
}

std::uint32_t epoll_events(std::uint8_t interest) {
  return ((interest & kIn) ? EPOLLIN : 0u) | ((interest & kOut) ? EPOLLOUT : 0u);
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

// The close callback is set first: a socket is marked adopted only once its close is sure to be
// reported.
void CurlEventLoop::adopt(CURL* easy) {
  if (curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlEventLoop::on_close) != CURLE_OK ||
      curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this) != CURLE_OK)
    return;
  if (curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this) == CURLE_OK)
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &CurlEventLoop::on_open);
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
    if (state_of(event.data.fd) & kParked) {
      // An idle connection that the peer closed, say: nobody waits for it, and left in the set
      // it would be reported again and again.
      remove_from_set(event.data.fd);
      continue;
    }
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

std::uint8_t& CurlEventLoop::state_of(curl_socket_t socket) {
  const auto index = static_cast<std::size_t>(socket);
  if (index >= sockets_.size()) sockets_.resize(index + 1);
  return sockets_[index];
}

void CurlEventLoop::put_in_set(curl_socket_t socket, std::uint32_t events, bool in_set) {
  epoll_event event{};
  event.events = events;
  event.data.fd = socket;
  if (epoll_ctl(epoll_fd_, in_set ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket, &event) == 0) return;
  // The set and the record disagree (a socket that came again without its removal or close
  // reported): the set follows libcurl all the same.
  const int error = errno;
  if (error == EEXIST) {
    epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, socket, &event);
  } else if (error == ENOENT) {
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, socket, &event);
  }
}

void CurlEventLoop::remove_from_set(curl_socket_t socket) {
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, socket, nullptr);
  state_of(socket) &= kAdopted;
}

int CurlEventLoop::on_socket(CURL*, curl_socket_t socket, int what, void* self, void* known) {
  auto* loop = static_cast<CurlEventLoop*>(self);
  std::uint8_t& state = loop->state_of(socket);
  if (what == CURL_POLL_REMOVE) {
    if (state & kAdopted) {
      state |= kParked;
    } else {
      loop->remove_from_set(socket);
    }
    return 0;
  }
  const std::uint8_t interest = interest_of(what);
  const bool in_set = known != nullptr || (state & kParked);
  if (!in_set || (state & kInterest) != interest)
    loop->put_in_set(socket, epoll_events(interest), in_set);
  state = static_cast<std::uint8_t>((state & kAdopted) | interest);
  if (!known) curl_multi_assign(loop->multi_, socket, loop);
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

// The socket libcurl would open itself.
curl_socket_t CurlEventLoop::on_open(void* self, curlsocktype, curl_sockaddr* address) {
  const curl_socket_t opened = ::socket(address->family, address->socktype, address->protocol);
  if (opened != CURL_SOCKET_BAD) static_cast<CurlEventLoop*>(self)->state_of(opened) = kAdopted;
  return opened;
}

// The kernel takes the socket out of the set as it closes; from then on its number may come back
// as any other descriptor, which the loop must not take for a parked socket.
int CurlEventLoop::on_close(void* self, curl_socket_t socket) {
  static_cast<CurlEventLoop*>(self)->state_of(socket) = 0;
  return close(socket);
}

}  // namespace sentrel::check
