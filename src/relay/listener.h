#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <mutex>

#include "common/task_group.h"
#include "relay/server.h"

namespace vrx::relay {

/// What one Start makes: the listening socket and the tasks that end with it (accept and the
/// stale-node check). Stop closes the socket from another thread while the accept task may be
/// starting an accept, so each start of an accept and the close happen under `mu`.
struct Server::Listener {
  explicit Listener(const boost::asio::any_io_executor& executor) : acceptor(executor) {}

  void Close() {
    {
      const std::lock_guard lock(mu);
      boost::system::error_code ignored;
      acceptor.close(ignored);
    }
    tasks.Cancel();
  }

  std::mutex mu;
  boost::asio::ip::tcp::acceptor acceptor;  // operations started under mu
  boost::asio::ip::tcp::endpoint endpoint;  // set before the accept task starts; then constant
  TaskGroup tasks{"relay"};
};

}  // namespace vrx::relay
