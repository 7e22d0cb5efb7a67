#include "server/listener.hpp"

#include <cerrno>

#include "server/settings.hpp"

namespace sentrel::server {
namespace {

const char* error_kind(int code) {
  switch (code) {
    case EADDRINUSE: return "AddressInUse";
    case EADDRNOTAVAIL: return "AddressNotAvailable";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EAFNOSUPPORT:
    case EPROTONOSUPPORT: return "Unsupported";
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM: return "OutOfResources";
    case EINVAL: return "InvalidInput";
    default: return "Other";
  }
}

}  // namespace

asio::ip::tcp::endpoint default_listen_endpoint() {
  return asio::ip::tcp::endpoint(asio::ip::address_v6::any(), kListenPort);
}

Result<void, boost::system::error_code> open_listener(asio::ip::tcp::acceptor& acceptor,
                                                      const asio::ip::tcp::endpoint& endpoint) {
  using asio::ip::tcp;
  boost::system::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(kListenBacklog, error);
  if (!error) return {};
  boost::system::error_code ignored;
  acceptor.close(ignored);
  return error;
}

std::string os_error_debug_form(const boost::system::error_code& error) {
  const bool from_os = error.category() == boost::system::system_category();
  std::string form = "{kind: ";
  form += from_os ? error_kind(error.value()) : "Other";
  form += ", code: " + std::to_string(error.value()) + ", message: \"" + error.message() + "\"}";
  return form;
}

}  // namespace sentrel::server
