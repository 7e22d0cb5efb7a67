// Drives a libcurl multi handle the event-based way, on the one thread that owns the handle.
//
// libcurl names the sockets it waits on and its next timeout (CURLMOPT_SOCKETFUNCTION and
// CURLMOPT_TIMERFUNCTION); the loop keeps those sockets in one epoll set and hands libcurl only
// the sockets that are ready, and its timeout when due, through curl_multi_socket_action. A round
// therefore costs in proportion to the sockets that are ready, not to the transfers held. Other
// threads wake the loop through an eventfd in the same set.
//
// A connection that goes idle in libcurl's cache is usually taken up by the next transfer, so a
// socket that libcurl stops watching stays in the set ("parked") and the next transfer on it
// costs no change of the set, or one, instead of a removal and an addition. Only sockets that
// libcurl opened and will close through the loop (adopt()) are parked: the loop then learns of
// every close before the descriptor's number can come back as another socket.
#pragma once

#include <curl/curl.h>
#include <sys/epoll.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "common/result.hpp"

namespace sentrel::check {

class CurlEventLoop {
 public:
  // Installs the loop's callbacks on `multi`, which must outlive the loop. Fails with the system's
  // error when the epoll set or the eventfd cannot be made.
  static Result<std::unique_ptr<CurlEventLoop>, std::error_code> create(CURLM* multi);
  ~CurlEventLoop();
  CurlEventLoop(const CurlEventLoop&) = delete;
  CurlEventLoop& operator=(const CurlEventLoop&) = delete;

  // Owning thread, before `easy` is added to the multi handle. Has the connection sockets that
  // `easy` opens opened and closed through the loop, so that they may be parked. Should libcurl
  // refuse the callbacks, those sockets are merely never parked.
  void adopt(CURL* easy);

  // Any thread. Makes the current or next wait() return true. Wakes that come before the wait
  // returns are seen as one.
  void wake();

  // Owning thread. Sleeps until a socket of libcurl's is ready, its timeout is due or wake() was
  // called; true when woken. Nothing is handed to libcurl yet, so the caller can first act on
  // what woke it (add or remove transfers).
  bool wait();
  // Owning thread. Hands libcurl the sockets that the last wait() found ready, then its timeout
  // when due. Finished transfers are then to be read with curl_multi_info_read.
  void act();

 private:
  using Clock = std::chrono::steady_clock;

  CurlEventLoop(CURLM* multi, int epoll_fd, int wake_fd);
  int wait_ms() const;

  // What the loop knows of a descriptor: flags of SocketFlag.
  std::uint8_t& state_of(curl_socket_t socket);
  void put_in_set(curl_socket_t socket, std::uint32_t events, bool in_set);
  void remove_from_set(curl_socket_t socket);

  static int on_socket(CURL* easy, curl_socket_t socket, int what, void* loop, void* known);
  static int on_timer(CURLM* multi, long timeout_ms, void* loop);
  static curl_socket_t on_open(void* loop, curlsocktype purpose, curl_sockaddr* address);
  static int on_close(void* loop, curl_socket_t socket);

  CURLM* const multi_;
  const int epoll_fd_;
  const int wake_fd_;
  // libcurl's timeout: a single shot, cleared when it is handed over.
  std::optional<Clock::time_point> due_;
  // What the last wait() found.
  std::array<epoll_event, 256> ready_{};
  int ready_count_ = 0;
  // By descriptor: whether libcurl opened it through the loop, whether it is parked, and the
  // events it is in the set for.
  std::vector<std::uint8_t> sockets_;
};

}  // namespace sentrel::check
