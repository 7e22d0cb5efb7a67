// The one place that includes Boost.Beast (the HTTP/1 parser and the flat buffer) for the
// service, after Asio as common/asio.hpp includes it.
#pragma once

#include "common/asio.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace sentrel {
namespace beast = boost::beast;
}  // namespace sentrel
