#pragma once

#include <algorithm>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <utility>

#ifdef __linux__
#include <sys/socket.h>
#endif

// Listening sockets and the mesh's byte-dropping read, the same on every platform.
namespace vrx::platform {

/// Opens, binds and listens on `endpoint`. The address is reusable at once after a restart, yet a
/// port that another process holds stays "in use": SO_REUSEADDR on POSIX, exclusive address use
/// on Windows (where SO_REUSEADDR would let a second process take the port over).
boost::system::error_code Listen(boost::asio::ip::tcp::acceptor& acceptor,
                                 const boost::asio::ip::tcp::endpoint& endpoint);

/// The most that one discarding read takes: the mesh's frame size.
inline constexpr std::size_t kMaxDiscard = 65599;

/// Whether `AsyncDiscardSome` drops the bytes in the kernel, without a copy to user space.
[[nodiscard]] bool KernelDiscard() noexcept;

/// Takes at most `limit` bytes (at most `kMaxDiscard`) that wait on `socket`, which is in
/// non-blocking mode, off it by an ordinary read into a buffer of the calling thread, and drops
/// them: the count (0 with asio::error::eof at the end of the stream), or 0 with would_block
/// when nothing waits.
std::size_t CopyDiscardSome(boost::asio::ip::tcp::socket& socket, std::size_t limit,
                            boost::system::error_code& ec);

/// `CopyDiscardSome` with the same results, where the platform can without the copy: on Linux
/// one recv with MSG_TRUNC, which consumes a TCP socket's bytes in the kernel and returns their
/// count.
std::size_t DiscardSome(boost::asio::ip::tcp::socket& socket, std::size_t limit,
                        boost::system::error_code& ec);

/// Waits until bytes wait on `socket`, then takes at most `limit` (at most `kMaxDiscard`) of them
/// off it and drops them, completing with (error, count) as `async_read_some` would. Reads by
/// `CopyDiscardSome`, so that no buffer is held while waiting.
template <class Token>
auto AsyncCopyDiscardSome(boost::asio::ip::tcp::socket& socket, std::size_t limit, Token&& token) {
  using boost::system::error_code;
  return boost::asio::async_compose<Token, void(error_code, std::size_t)>(
      [&socket, limit, waited = false](auto& self, error_code ec = {}) mutable {
        if (waited && !ec) {
          const std::size_t n = CopyDiscardSome(socket, limit, ec);
          if (ec != boost::asio::error::would_block) return self.complete(ec, n);
        }
        if (waited && ec) return self.complete(ec, std::size_t{0});
        waited = true;
        socket.async_wait(boost::asio::ip::tcp::socket::wait_read, std::move(self));
      },
      token, socket);
}

/// `AsyncCopyDiscardSome` with the same results, without the copy where `DiscardSome` can. On
/// Linux it is tried at once, and needs no readiness wait while bytes are waiting.
template <class Token>
auto AsyncDiscardSome(boost::asio::ip::tcp::socket& socket, std::size_t limit, Token&& token) {
#ifdef __linux__
  // The kernel never touches the buffer under MSG_TRUNC: it only gives the most to take.
  return socket.async_receive(boost::asio::mutable_buffer(nullptr, std::min(limit, kMaxDiscard)),
                              MSG_TRUNC, std::forward<Token>(token));
#else
  return AsyncCopyDiscardSome(socket, limit, std::forward<Token>(token));
#endif
}

}  // namespace vrx::platform
