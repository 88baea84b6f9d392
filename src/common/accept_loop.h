#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>

namespace vrx {

/// What a listener does around its accept loop.
struct AcceptHandlers {
  /// A failed accept, and the pause before the next attempt.
  std::function<void(const boost::system::error_code&, std::chrono::milliseconds pause)> Failed;
  /// The executor of the next connection's socket; empty: the acceptor's.
  std::function<boost::asio::any_io_executor()> SocketExecutor;
  /// A new connection and its peer.
  std::function<void(boost::asio::ip::tcp::socket, const boost::asio::ip::tcp::endpoint&)> Accepted;
};

/// The accept loop of both listeners, one policy: every failed accept is retried after a pause
/// that doubles from 5 ms up to 1 s while failures last and starts again after a success, so that
/// a lasting cause (no descriptors left) neither spins a core nor floods the log. The loop is
/// the acceptor's only user once it runs: cancelling the calling task ends the pending accept or
/// pause, and the loop then closes the acceptor, on the task's own executor, so no other thread
/// ever touches it.
boost::asio::awaitable<void> AcceptLoop(boost::asio::ip::tcp::acceptor& acceptor,
                                        AcceptHandlers handlers);

}  // namespace vrx
