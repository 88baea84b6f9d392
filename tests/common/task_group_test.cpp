// The task lifecycle shared by both listeners and the process: cancel, wait, deadlines.
#include "common/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "common/asio_util.h"
#include "common/deadline.h"
#include "support/log_capture.h"
#include "support/sync.h"
#include "support/wait.h"

namespace vrx {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class TaskGroupTest : public ::testing::Test {
 protected:
  TaskGroupTest() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~TaskGroupTest() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  asio::any_io_executor strand() { return asio::make_strand(io_); }
  bool wait(const TaskGroup& group, Clock::time_point deadline) {
    return test::RunSync(strand(), group.Wait(deadline));
  }

  // A task that waits on a timer for `wait` and records how its wait ended.
  asio::awaitable<void> sleeper(Clock::duration wait, std::atomic<int>& aborted,
                                std::atomic<int>& expired) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    auto [ec] = co_await timer.async_wait(kAwait);
    ++(ec == asio::error::operation_aborted ? aborted : expired);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  test::LogCapture log_;
};

TEST_F(TaskGroupTest, CancelEndsWaitsAndReachesTasksSpawnedLater) {
  TaskGroup group("t");
  std::atomic<int> aborted{0};
  std::atomic<int> expired{0};
  for (int i = 0; i < 3; ++i) group.Spawn(strand(), sleeper(1h, aborted, expired));
  EXPECT_EQ(group.Size(), 3U);
  group.Cancel();
  EXPECT_TRUE(wait(group, Clock::now() + 5s));
  group.Spawn(strand(), sleeper(1h, aborted, expired));
  EXPECT_TRUE(wait(group, Clock::now() + 5s));
  EXPECT_EQ(aborted, 4);
  EXPECT_EQ(expired, 0);
  EXPECT_EQ(group.Size(), 0U);
}

TEST_F(TaskGroupTest, AnUncancellableOperationFinishesDespiteCancel) {
  TaskGroup group("t");
  std::atomic<bool> cancelledSeen{false};
  std::atomic<bool> expired{false};
  // The flags are parameters, not captures: the lambda is gone once the coroutine is made.
  const auto task = [](std::atomic<bool>& seen, std::atomic<bool>& done) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    auto [ec] = co_await timer.async_wait(AwaitUncancellable());
    done = !ec;
    const auto state = co_await asio::this_coro::cancellation_state;
    seen = state.cancelled() != asio::cancellation_type::none;
  };
  group.Spawn(strand(), task(cancelledSeen, expired));
  group.Cancel();
  EXPECT_TRUE(wait(group, Clock::now() + 5s));
  EXPECT_TRUE(expired);
  EXPECT_TRUE(cancelledSeen);  // and the task can still tell that it was asked to stop
}

TEST_F(TaskGroupTest, WaitingEndsWithTheLastTaskOrAtTheDeadline) {
  TaskGroup group("t");
  std::atomic<int> aborted{0};
  std::atomic<int> expired{0};
  group.Spawn(strand(), sleeper(300ms, aborted, expired));

  // Times out first, then sees the end without polling for it.
  EXPECT_FALSE(wait(group, Clock::now() + 50ms));

  const auto start = Clock::now();
  auto late = asio::co_spawn(strand(), group.Wait(Clock::now() + 1h), asio::use_future);
  ASSERT_EQ(late.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(late.get());
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(expired, 1);
  EXPECT_TRUE(wait(group, Clock::now()));  // nothing left: at once
}

TEST_F(TaskGroupTest, AnEscapingExceptionIsLoggedUnderTheGroupsName) {
  TaskGroup group("relay");
  group.Spawn(strand(), []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  }());
  EXPECT_TRUE(wait(group, Clock::now() + 5s));
  EXPECT_TRUE(log_.WaitFor("relay: task failed: boom"));
}

TEST_F(TaskGroupTest, ADeadlineCutsTheSocketsOperationAndCanBeMovedEarlier) {
  using asio::ip::tcp;
  tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io_);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();

  TaskGroup group("t");
  struct Outcome {
    boost::system::error_code ec;
    bool passed = false;
    Clock::duration took{};
  };
  auto run = [&](Clock::duration first, Clock::duration then) {
    auto s = strand();
    return asio::co_spawn(
        s,
        [&, s, first, then]() -> asio::awaitable<Outcome> {
          const ScopedDeadline deadline(server, s, group);
          deadline->After(first);
          co_await asio::post(s, asio::use_awaitable);  // the watchdog now sleeps until `first`
          deadline->After(then);                        // and wakes for an earlier deadline
          const auto start = Clock::now();
          char byte = 0;
          auto [ec, n] = co_await server.async_read_some(asio::buffer(&byte, 1), kAwait);
          co_return Outcome{ec, deadline->Passed(), Clock::now() - start};
        },
        asio::use_future);
  };
  const Outcome cut = run(1h, 100ms).get();
  EXPECT_EQ(cut.ec, asio::error::operation_aborted);
  EXPECT_TRUE(cut.passed);
  EXPECT_GE(cut.took, 90ms);
  EXPECT_LT(cut.took, 2s);
  EXPECT_TRUE(wait(group, Clock::now() + 5s));  // the watchdog ended with its deadline
}

enum class End { Return, Throw, Cancel };

// A connection's task in short: its socket and deadline in its frame, ending as `end` says once
// the watchdog sleeps.
asio::awaitable<void> ownsADeadline(TaskGroup& tasks, End end, std::atomic<bool>& watching) {
  const auto strand = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(strand);
  socket.open(asio::ip::tcp::v4());
  const ScopedDeadline deadline(socket, strand, tasks);
  deadline->After(1h);
  co_await asio::post(strand, asio::use_awaitable);  // the watchdog now sleeps until then
  watching = true;
  if (end == End::Throw) throw std::runtime_error("ends early");
  if (end == End::Cancel) {
    asio::steady_timer forever(strand, Clock::time_point::max());
    (void)co_await forever.async_wait(kAwait);
  }
}

// However the task that owns a deadline ends, its watchdog ends with it: a watchdog that lived
// on would hold the group until its deadline, and then cancel a socket that went with the task.
TEST_F(TaskGroupTest, AWatchdogEndsWithTheTaskThatOwnsIt) {
  const std::pair<const char*, End> cases[] = {
      {"returns", End::Return}, {"throws", End::Throw}, {"cancelled", End::Cancel}};
  for (const auto& [name, end] : cases) {
    SCOPED_TRACE(name);
    TaskGroup group("t");
    std::atomic<bool> watching{false};
    group.Spawn(strand(), ownsADeadline(group, end, watching));
    ASSERT_TRUE(test::WaitFor([&] { return watching.load(); }));
    if (end == End::Cancel) group.Cancel();
    const auto start = Clock::now();
    EXPECT_TRUE(wait(group, Clock::now() + 5s));
    EXPECT_LT(Clock::now() - start, 2s);
  }
  EXPECT_TRUE(log_.WaitFor("t: task failed: ends early"));
}

}  // namespace
}  // namespace vrx
