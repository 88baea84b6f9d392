#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <mutex>

namespace vrx {

/// What a listener does around its accept loop.
struct AcceptHandlers {
  /// Asked before every accept and after every failed one; true ends the loop, silently.
  std::function<bool()> Stopped;
  /// A failed accept, and the pause before the next attempt.
  std::function<void(const boost::system::error_code&, std::chrono::milliseconds pause)> Failed;
  /// The executor of the next connection's socket; empty: the acceptor's.
  std::function<boost::asio::any_io_executor()> SocketExecutor;
  /// A new connection and its peer.
  std::function<void(boost::asio::ip::tcp::socket, const boost::asio::ip::tcp::endpoint&)> Accepted;
};

/// The accept loop of both listeners, one policy: every failed accept is retried while the
/// listener is not stopped, after a pause that doubles from 5 ms up to 1 s while failures last and
/// starts again after a success, so that a lasting cause (no descriptors left) neither spins a
/// core nor floods the log. Each accept starts under `mu`, so that another thread may close
/// `acceptor` under it at any time; that close is what ends a pending accept. Cancelling the
/// task ends a pause and keeps the loop from accepting again.
boost::asio::awaitable<void> AcceptLoop(boost::asio::ip::tcp::acceptor& acceptor, std::mutex& mu,
                                        AcceptHandlers handlers);

}  // namespace vrx
