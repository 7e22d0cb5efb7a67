#include "server/lingering_close.hpp"

#include <array>
#include <utility>

#include "server/settings.hpp"

namespace sentrel::server {

asio::awaitable<void> close_lingering(asio::ip::tcp::socket& socket, Watchdog& watchdog,
                                      std::shared_ptr<void> owner) {
  boost::system::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  watchdog.arm(kClientShutdownTimeout, std::move(owner));
  std::array<char, 4096> discard;
  boost::system::error_code error;
  while (!error) {
    co_await socket.async_read_some(asio::buffer(discard),
                                    asio::redirect_error(asio::use_awaitable, error));
  }
  watchdog.stop();
  socket.close(ignored);
}

}  // namespace sentrel::server
