#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "api/history.h"
#include "api/http.h"
#include "api/metrics.h"
#include "relay/server.h"

namespace vrx::api {

/// The endpoints. Each answers one route from the relay's state; only a kick and the drain
/// change it.
class Handlers {
 public:
  /// Without `metrics`, the metrics endpoint shows counters of its own, which nothing else bumps;
  /// without `history`, the history endpoint an empty one.
  explicit Handlers(std::shared_ptr<relay::Server> relayServer,
                    std::shared_ptr<const Metrics> metrics = nullptr,
                    std::shared_ptr<const History> history = nullptr);

  void handleHealth(Response& res, const Request& req) const;
  void handleRelayStatus(Response& res, const Request& req) const;
  void handleRelayNodes(Response& res, const Request& req) const;
  /// GET shows the node, DELETE kicks it.
  void handleRelayNodeByID(Response& res, const Request& req) const;
  /// 200 while the relay takes nodes, 503 when full, draining or stopping; no token needed.
  void handleReady(Response& res, const Request& req) const;
  /// GET shows the drain, PUT starts it, DELETE ends it.
  void handleDrain(Response& res, const Request& req) const;
  void handleRelayStats(Response& res, const Request& req) const;
  void handleRelaySegments(Response& res, const Request& req) const;
  void handleRelayMetrics(Response& res, const Request& req) const;
  /// The last hour at the history's steps, with the limits the figures are measured against.
  void handleRelayHistory(Response& res, const Request& req) const;
  /// The status page's files; they hold no data of the relay.
  void handleStatusPage(Response& res, const Request& req) const;

 private:
  const std::shared_ptr<relay::Server> relayServer_;
  const std::shared_ptr<const Metrics> metrics_;
  const std::shared_ptr<const History> history_;

  // The node lists of earlier requests, which the next ones copy the registry over: one for each
  // request in flight at once, up to a few.
  static constexpr std::size_t kKeptNodeLists = 4;
  mutable std::mutex nodeListsMu_;
  mutable std::vector<std::vector<relay::ConnectedNode>> nodeLists_;
};

}  // namespace vrx::api
