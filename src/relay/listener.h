#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>

#include "relay/server.h"

namespace vrx::relay {

/// The listening socket of one Start. Stop closes it from another thread while the accept task
/// may be starting an accept or a back-off wait, so every start of such an operation and the
/// close happen under `mu`; the operations themselves complete without it.
struct Server::Listener {
  explicit Listener(const boost::asio::any_io_executor& executor)
      : acceptor(executor), backoff(executor) {}

  void Close() {
    const std::lock_guard lock(mu);
    closed = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    backoff.cancel();
  }

  std::mutex mu;
  boost::asio::ip::tcp::acceptor acceptor;  // operations started under mu
  boost::asio::steady_timer backoff;        // waits started under mu
  bool closed = false;                      // guarded by mu
  boost::asio::ip::tcp::endpoint endpoint;  // set before the accept task starts; then constant
};

}  // namespace vrx::relay
