#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "common/task_group.h"
#include "relay/server.h"

namespace vrx::relay {

/// Whether the relay takes new nodes, and if not, why.
enum class Readiness { Ready, Full, Draining, Stopping };

/// How much room the relay has, as balancers are told.
struct Capacity {
  Readiness State = Readiness::Ready;
  std::int64_t ConnectedNodes = 0;
  std::int64_t MaxNodes = 0;
};

[[nodiscard]] Capacity GetCapacity(const Server& server);
/// "ready", "full", "draining" or "stopping".
[[nodiscard]] std::string_view ReadinessName(Readiness state);

/// The agent-check answer line: "up ready N%\n" with the free share as the weight (at least 1%
/// while a place is free), "drain\n" when full or draining, "stopped\n" when stopping.
[[nodiscard]] std::string AgentAnswer(const Capacity& capacity);

/// The capacity agent: a TCP port that answers every connection with `AgentAnswer` and closes.
/// The client sends nothing that is read.
class CapacityAgent {
 public:
  CapacityAgent(const boost::asio::any_io_executor& executor, std::shared_ptr<const Server> server);
  CapacityAgent(const CapacityAgent&) = delete;
  CapacityAgent& operator=(const CapacityAgent&) = delete;
  ~CapacityAgent();

  /// Listens on `address` ("host:port") and answers until `Stop`.
  Result<void> Start(std::string_view address);
  void Stop();
  [[nodiscard]] boost::asio::ip::tcp::endpoint ListenEndpoint() const { return endpoint_; }

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<const Server> server_;
  // Shared with the accept task, which may end after the agent is gone.
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  boost::asio::ip::tcp::endpoint endpoint_;
  TaskGroup tasks_{"agent"};
};

}  // namespace vrx::relay
