// The one place that includes Boost.Asio for the service; the HTTP/1 parser's Boost.Beast comes
// through common/beast.hpp, for the server's connections only.
// Boost 1.74's asio/awaitable.hpp uses std::exchange without including <utility>; g++ 12 rejects
// that, so <utility> comes first here and every other file includes this header instead.
#pragma once

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sentrel {
namespace asio = boost::asio;
}  // namespace sentrel
