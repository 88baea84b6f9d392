#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <chrono>
#include <memory>
#include <string>

namespace vrx {

/// The one way tasks are started, stopped and waited for. A group runs coroutines, each on the
/// executor it is given; an exception escaping one is logged as "<name>: task failed: <what>"
/// instead of ending the process. `Cancel` reaches every task through Asio's per-operation
/// cancellation: the operation a task waits on completes with operation_aborted, and the task
/// can ask `(co_await this_coro::cancellation_state).cancelled()` between operations. A task
/// spawned after `Cancel` starts cancelled. Waiting is itself a task: it ends when the last task
/// ends or at a deadline, whichever is first, and never blocks a thread or polls.
class TaskGroup {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TaskGroup(std::string name);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  void Spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);
  /// Cancels every task, and every task spawned from now on.
  void Cancel(boost::asio::cancellation_type type = boost::asio::cancellation_type::terminal);
  [[nodiscard]] std::size_t Size() const;

  /// Waits until no task is left (true) or `deadline` passes (false).
  [[nodiscard]] boost::asio::awaitable<bool> Wait(Clock::time_point deadline) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vrx
