// What balancers are told of the relay's room: the readiness answer's state and the agent check.
#include "relay/capacity.h"

#include <fmt/format.h>

#include <boost/asio/strand.hpp>

#include "common/accept_loop.h"
#include "common/address.h"
#include "common/log.h"
#include "platform/net.h"

namespace vrx::relay {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

Capacity GetCapacity(const Server& server) {
  Capacity out;
  out.ConnectedNodes = server.GetStats().ConnectedNodes;
  out.MaxNodes = static_cast<std::int64_t>(server.MaxNodes());
  if (!server.IsRunning()) {
    out.State = Readiness::Stopping;
  } else if (server.IsDraining()) {
    out.State = Readiness::Draining;
  } else if (out.ConnectedNodes >= out.MaxNodes) {
    out.State = Readiness::Full;
  }
  return out;
}

std::string_view ReadinessName(Readiness state) {
  switch (state) {
    case Readiness::Ready:
      return "ready";
    case Readiness::Full:
      return "full";
    case Readiness::Draining:
      return "draining";
    case Readiness::Stopping:
      return "stopping";
  }
  return "stopping";
}

std::string AgentAnswer(const Capacity& capacity) {
  switch (capacity.State) {
    case Readiness::Ready: {
      // Rounded up: a relay with one place left must not look drained (0% is a drain).
      const std::int64_t free = capacity.MaxNodes - capacity.ConnectedNodes;
      const std::int64_t percent = (free * 100 + capacity.MaxNodes - 1) / capacity.MaxNodes;
      // "up" and "ready" undo what an earlier "stopped" or "drain" of this agent set.
      return fmt::format("up ready {}%\n", percent);
    }
    case Readiness::Full:
    case Readiness::Draining:
      return "drain\n";
    case Readiness::Stopping:
      return "stopped\n";
  }
  return "stopped\n";
}

CapacityAgent::CapacityAgent(const asio::any_io_executor& executor,
                             std::shared_ptr<const Server> server)
    : executor_(asio::make_strand(executor)),
      server_(std::move(server)),
      acceptor_(std::make_shared<tcp::acceptor>(executor_)) {}

CapacityAgent::~CapacityAgent() { Stop(); }

Result<void> CapacityAgent::Start(std::string_view address) {
  const auto failed = [&](const Error& cause) {
    return Fail(cause.Wrap("relay: capacity agent cannot listen on {}: ", address));
  };
  const auto endpoint = net::ParseListenAddress(address);
  if (!endpoint) return failed(endpoint.error());
  error_code ec = platform::Listen(*acceptor_, *endpoint);
  if (!ec) endpoint_ = acceptor_->local_endpoint(ec);
  if (ec) return failed(Error::FromCode(ec));
  log::Printf("relay: capacity agent listening on {}", net::ShownAddress(address, endpoint_));
  // The answer is a dozen bytes, which a new socket's send buffer always takes whole: it is
  // written at once and the connection closed, so a connection costs nothing after its accept.
  AcceptHandlers handlers{
      .Failed =
          [](const error_code& e, std::chrono::milliseconds) {
            log::Printf("relay: agent accept error: {}", e.message());
          },
      .SocketExecutor = nullptr,
      .Accepted =
          [server = server_](tcp::socket socket, const tcp::endpoint& /*peer*/) {
            const std::string answer = AgentAnswer(GetCapacity(*server));
            error_code ignored;
            socket.non_blocking(true, ignored);
            socket.write_some(asio::buffer(answer), ignored);
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            socket.close(ignored);
          },
  };
  tasks_.Spawn(
      executor_,
      [](std::shared_ptr<tcp::acceptor> acceptor, AcceptHandlers h) -> asio::awaitable<void> {
        co_await AcceptLoop(*acceptor, std::move(h));
      }(acceptor_, std::move(handlers)));
  return {};
}

void CapacityAgent::Stop() { tasks_.Cancel(); }

}  // namespace vrx::relay
