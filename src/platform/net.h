#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>

// Listening sockets and the mesh's byte-dropping read, the same on every platform.
namespace vrx::platform {

/// Opens, binds and listens on `endpoint`. The address is reusable at once after a restart, yet a
/// port that another process holds stays "in use": SO_REUSEADDR on POSIX, exclusive address use
/// on Windows (where SO_REUSEADDR would let a second process take the port over).
boost::system::error_code Listen(boost::asio::ip::tcp::acceptor& acceptor,
                                 const boost::asio::ip::tcp::endpoint& endpoint);

/// The most that one discarding read takes: the mesh's frame size.
inline constexpr std::size_t kMaxDiscard = 65599;

/// Takes at most `limit` bytes (at most `kMaxDiscard`) that wait on `socket`, which is in
/// non-blocking mode, off it by an ordinary read into a buffer of the calling thread, and drops
/// them: the count (0 with asio::error::eof at the end of the stream), or 0 with would_block
/// when nothing waits. Nothing is held between calls, so a socket that waits holds no buffer.
std::size_t CopyDiscardSome(boost::asio::ip::tcp::socket& socket, std::size_t limit,
                            boost::system::error_code& ec);

/// `CopyDiscardSome` with the same results, where the platform can without the copy: on Linux
/// one recv with MSG_TRUNC, which consumes a TCP socket's bytes in the kernel and returns their
/// count.
std::size_t DiscardSome(boost::asio::ip::tcp::socket& socket, std::size_t limit,
                        boost::system::error_code& ec);

}  // namespace vrx::platform
