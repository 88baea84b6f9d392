#include "common/task_group.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "common/asio_util.h"
#include "common/log.h"

namespace vrx {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

using WakeChannel = asio::experimental::concurrent_channel<void(error_code)>;

}  // namespace

struct TaskGroup::State {
  struct Task {
    asio::any_io_executor executor;
    std::shared_ptr<asio::cancellation_signal> signal;  // emitted on `executor` only
  };

  explicit State(std::string n) : name(std::move(n)) {}

  // Emits on the task's own executor: a cancellation signal is not safe across threads.
  static void cancel(const Task& task, asio::cancellation_type type) {
    asio::post(task.executor, [signal = task.signal, type] { signal->emit(type); });
  }

  void finished(std::uint64_t id) {
    const std::lock_guard lock(mu);
    tasks.erase(id);
    if (!tasks.empty()) return;
    for (const auto& [waiterID, wake] : waiters) wake->try_send(error_code{});
  }

  const std::string name;
  mutable std::mutex mu;
  std::unordered_map<std::uint64_t, Task> tasks;                            // guarded by mu
  std::unordered_map<std::uint64_t, std::shared_ptr<WakeChannel>> waiters;  // guarded by mu
  std::optional<asio::cancellation_type> cancelled;                         // guarded by mu
  std::uint64_t nextID = 0;                                                 // guarded by mu
};

TaskGroup::TaskGroup(std::string name) : state_(std::make_shared<State>(std::move(name))) {}

TaskGroup::~TaskGroup() = default;

void TaskGroup::Spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  State::Task entry{.executor = executor, .signal = std::make_shared<asio::cancellation_signal>()};
  std::uint64_t id = 0;
  std::optional<asio::cancellation_type> cancelled;
  {
    const std::lock_guard lock(state_->mu);
    id = state_->nextID++;
    state_->tasks.emplace(id, entry);
    cancelled = state_->cancelled;
  }
  // A cancelled task sees it through its cancellation state and its operations' errors, never as
  // an exception thrown at its next co_await.
  auto body = [](asio::awaitable<void> inner) -> asio::awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await std::move(inner);
  };
  asio::co_spawn(executor, body(std::move(task)),
                 asio::bind_cancellation_slot(
                     entry.signal->slot(), [state = state_, id](const std::exception_ptr& e) {
                       if (e) {
                         try {
                           std::rethrow_exception(e);
                         } catch (const std::exception& ex) {
                           log::Printf("{}: task failed: {}", state->name, ex.what());
                         }
                       }
                       state->finished(id);
                     }));
  if (cancelled) State::cancel(entry, *cancelled);
}

void TaskGroup::Cancel(asio::cancellation_type type) {
  const std::lock_guard lock(state_->mu);
  state_->cancelled = type;
  for (const auto& [id, task] : state_->tasks) State::cancel(task, type);
}

std::size_t TaskGroup::Size() const {
  const std::lock_guard lock(state_->mu);
  return state_->tasks.size();
}

// A deadline as a race with a timer: the wake-up or the deadline, whichever comes first.
asio::awaitable<bool> TaskGroup::Wait(Clock::time_point deadline) const {
  using namespace asio::experimental::awaitable_operators;
  const auto state = state_;
  const auto executor = co_await asio::this_coro::executor;
  auto wake = std::make_shared<WakeChannel>(executor, 1);
  std::uint64_t id = 0;
  {
    const std::lock_guard lock(state->mu);
    if (state->tasks.empty()) co_return true;
    id = state->nextID++;
    state->waiters.emplace(id, wake);
  }
  asio::steady_timer timer(executor, deadline);
  co_await (timer.async_wait(kAwait) || wake->async_receive(kAwait));
  const std::lock_guard lock(state->mu);
  state->waiters.erase(id);
  const bool none = state->tasks.empty();
  co_return none;
}

}  // namespace vrx
