#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "relay/server.h"
#include "support/log_capture.h"
#include "support/mesh_client.h"

namespace vrx::test {

/// A clock that only moves when told, for staleness at exact boundaries.
class FakeClock {
 public:
  FakeClock() : now_(vrx::Now()) {}
  TimePoint Get() const {
    const std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(std::chrono::nanoseconds d) {
    const std::lock_guard lock(mu_);
    now_.Wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    now_.Mono += d;
  }
  /// A clock function for relay::Options that reads this clock.
  std::function<TimePoint()> Function() {
    return [this] { return Get(); };
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_;
};

/// An active TCP node record for `id`, connected and last seen now, for registering directly.
relay::ConnectedNode NodeRecord(std::string id);

/// Timings short enough that a test sees time-outs and checks within a second or two.
relay::Options ShortOptions();

/// The engines of the mesh's data phase, for tests that run on each.
enum class Engine { Epoll, IoUring };
#ifdef __linux__
inline constexpr Engine kEngines[] = {Engine::Epoll, Engine::IoUring};
#else
inline constexpr Engine kEngines[] = {Engine::Epoll};  // io_uring is Linux's
#endif
/// "epoll" or "io_uring", for parameterized test names.
std::string EngineName(const ::testing::TestParamInfo<Engine>& info);
inline void PrintTo(Engine engine, std::ostream* os) {
  *os << (engine == Engine::IoUring ? "io_uring" : "epoll");
}

/// A relay laid out as the process lays it out, listening on an ephemeral loopback port, with the
/// log captured: its own io_context with a few threads (hooks, the listener, and whatever a test
/// runs beside it, such as an API server), and as many mesh contexts of one thread each for the
/// connections, unless `options` brings executors of its own. On the io_uring engine one ring per
/// mesh context takes the data phase, reaped on that context's thread. Everything it started is
/// stopped and joined when it goes away.
class RelayFixture {
 public:
  explicit RelayFixture(relay::Options options = ShortOptions(), std::string meshID = "mesh-alpha",
                        unsigned threads = 2, Engine engine = Engine::Epoll);
  ~RelayFixture();
  RelayFixture(const RelayFixture&) = delete;
  RelayFixture& operator=(const RelayFixture&) = delete;

  relay::Server& Relay() { return *relay_; }
  std::shared_ptr<relay::Server> RelayPtr() { return relay_; }
  boost::asio::io_context& Io() { return io_; }
  LogCapture& Log() { return log_; }

  /// Starts the relay on 127.0.0.1:0 and returns the port it got; fails the test otherwise.
  std::uint16_t Start();
  std::uint16_t Port() const { return port_; }

  /// A client connected to the relay that has sent `id` as its whole handshake and is registered.
  MeshClient Join(const std::string& id);

 private:
  // Pending operations cross contexts (a connection's socket is a mesh context's, the listener
  // the relay's context's): every context drops its pending work before any context goes.
  struct Context : boost::asio::io_context {
    using boost::asio::io_context::io_context;
    void DropPending() { shutdown(); }
  };
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  LogCapture log_;
  Context io_;
  std::vector<std::unique_ptr<Context>> mesh_;
  std::vector<WorkGuard> work_;
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<platform::DiscardRing>> rings_;
  std::shared_ptr<relay::Server> relay_;
  std::uint16_t port_ = 0;
};

}  // namespace vrx::test
