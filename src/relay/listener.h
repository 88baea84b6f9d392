#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "common/task_group.h"
#include "relay/server.h"

namespace vrx::relay {

/// What one Start makes: the listening socket and every task of that run (accept, the stale-node
/// check, each connection and its deadline). Stop cancels the tasks; the accept task, the
/// socket's only user, then closes it.
struct Server::Run {
  explicit Run(const boost::asio::any_io_executor& executor) : acceptor(executor) {}

  boost::asio::ip::tcp::acceptor acceptor;  // the accept task's once it runs
  boost::asio::ip::tcp::endpoint endpoint;  // set before the accept task starts; then constant
  TaskGroup tasks{"relay"};
};

}  // namespace vrx::relay
