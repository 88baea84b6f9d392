#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

// Listening sockets, the same on every platform.
namespace vrx::platform {

/// Opens, binds and listens on `endpoint`. The address is reusable at once after a restart, yet a
/// port that another process holds stays "in use": SO_REUSEADDR on POSIX, exclusive address use
/// on Windows (where SO_REUSEADDR would let a second process take the port over).
boost::system::error_code Listen(boost::asio::ip::tcp::acceptor& acceptor,
                                 const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace vrx::platform
