#include "platform/net.h"

#include <boost/asio/error.hpp>

#ifdef _WIN32
#include <winsock2.h>
#endif

namespace vrx::platform {

namespace asio = boost::asio;
using boost::system::error_code;

error_code Listen(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& endpoint) {
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return ec;
#ifdef _WIN32
  // Windows binds a fresh listener to a port in TIME_WAIT anyway; what it must not do is let a
  // second process bind the port this one listens on, which SO_REUSEADDR there would allow.
  const BOOL exclusive = TRUE;
  if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0) {
    ec.assign(::WSAGetLastError(), asio::error::get_system_category());
  }
#else
  acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

}  // namespace vrx::platform
