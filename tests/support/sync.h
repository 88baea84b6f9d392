#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace vrx::test {

/// Runs `task` on `executor` and waits on the test's thread for its result: how a test, which is
/// no I/O thread, drives an operation that the process runs as a task.
template <class T>
T RunSync(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(executor, std::move(task), boost::asio::use_future).get();
}

}  // namespace vrx::test
