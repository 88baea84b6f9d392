#include "platform/net.h"

#include <algorithm>
#include <array>
#include <boost/asio/error.hpp>
#include <memory>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>

#include <cerrno>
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

std::size_t CopyDiscardSome(asio::ip::tcp::socket& socket, std::size_t limit, error_code& ec) {
  // One buffer per thread: it is used only within this call.
#ifdef _WIN32
  // No destructor: mingw-w64's runtime may free a thread's storage before it runs those of its
  // thread_local objects, and a vector's would then read freed memory as the thread ends. The
  // runtime makes each thread's copy on its first use, so a thread that never reads pays nothing.
  thread_local std::array<char, kMaxDiscard> buffer;
#else
  // On the heap, on the thread's first call: a static array would be cleared at every thread's
  // start, and so made resident in threads that never read a mesh.
  thread_local std::vector<char> buffer(kMaxDiscard);
#endif
  const std::size_t n =
      socket.read_some(asio::buffer(buffer.data(), std::min(limit, kMaxDiscard)), ec);
  if (ec == asio::error::try_again) ec = asio::error::would_block;
  return n;
}

std::size_t DiscardSome(asio::ip::tcp::socket& socket, std::size_t limit, error_code& ec) {
#ifdef __linux__
  // The kernel never writes here under MSG_TRUNC. The buffer is real all the same, as sanitizers
  // take a recv to write the count it returns; left untouched, its pages are never made resident.
  thread_local const std::unique_ptr<char[]> untouched =
      std::make_unique_for_overwrite<char[]>(kMaxDiscard);
  for (;;) {
    const ssize_t n = ::recv(socket.native_handle(), untouched.get(), std::min(limit, kMaxDiscard),
                             MSG_TRUNC | MSG_DONTWAIT);
    if (n > 0) {
      ec.clear();
      return static_cast<std::size_t>(n);
    }
    if (n == 0) {
      ec = asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    ec.assign(errno == EAGAIN ? EWOULDBLOCK : errno, asio::error::get_system_category());
    return 0;
  }
#else
  return CopyDiscardSome(socket, limit, ec);
#endif
}

}  // namespace vrx::platform
