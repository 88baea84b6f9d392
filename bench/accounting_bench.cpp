// Cost per frame of the relay's accounting against the literal walk that credits every other
// member of the sender's segment one by one, at segment sizes 1 to 500.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "relay/server.h"

namespace {

using vrx::relay::ConnectedNode;

std::vector<std::string> nodeIDs(int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back(fmt::format("b{:07d}", i));
  return ids;
}

ConnectedNode activeNode(const std::string& id) {
  ConnectedNode node;
  node.NodeID = id;
  node.State = "active";
  node.ConnectedAt = node.LastSeen = vrx::Now();
  return node;
}

// The baseline: receive accounting under the lock, then, under the lock again, a pass over the
// segments and one registry lookup per other member of the sender's segment.
class LiteralWalk {
 public:
  void add(const ConnectedNode& node) {
    nodes_[node.NodeID] = node;
    segments_["mesh-alpha"].insert(node.NodeID);
  }

  void frame(const std::string& source, std::int64_t length) {
    {
      const std::unique_lock lock(mu_);
      totalBytesRecv_ += length;
      totalFramesRecv_ += 1;
      if (auto it = nodes_.find(source); it != nodes_.end()) {
        it->second.LastSeen = vrx::Now();
        it->second.BytesRecv += length;
        it->second.FramesRecv += 1;
      }
    }
    const std::unique_lock lock(mu_);
    for (const auto& [mesh, members] : segments_) {
      if (!members.contains(source)) continue;
      for (const auto& target : members) {
        if (target == source) continue;
        const auto it = nodes_.find(target);
        if (it == nodes_.end() || it->second.State != "active") continue;
        it->second.BytesSent += length;
        it->second.FramesSent += 1;
        totalBytesSent_ += length;
        totalFramesSent_ += 1;
      }
    }
  }

 private:
  std::shared_mutex mu_;
  std::map<std::string, ConnectedNode> nodes_;
  std::map<std::string, std::set<std::string>> segments_;
  std::int64_t totalBytesSent_ = 0, totalBytesRecv_ = 0, totalFramesSent_ = 0, totalFramesRecv_ = 0;
};

void BM_RelayAccounting(benchmark::State& state) {
  vrx::log::SetSink([](std::string_view) {});
  boost::asio::io_context io;
  auto relay = *vrx::relay::NewServer(io.get_executor(),
                                      {.NodeID = "bench001", .Name = "b", .MeshID = "mesh-alpha"});
  const auto ids = nodeIDs(static_cast<int>(state.range(0)));
  for (const auto& id : ids) (void)relay->addNode(activeNode(id));
  // As connections account: each through its sender, which holds its node's counters.
  std::vector<vrx::relay::Server::Sender> senders(ids.begin(), ids.end());
  std::size_t next = 0;
  for (auto _ : state) {
    relay->account(senders[next], 1, 1400);
    next = next + 1 == ids.size() ? 0 : next + 1;
  }
  benchmark::DoNotOptimize(relay->GetStats().TotalBytesSent);
  state.SetItemsProcessed(state.iterations());
  vrx::log::SetSink({});
}

void BM_LiteralWalk(benchmark::State& state) {
  LiteralWalk walk;
  const auto ids = nodeIDs(static_cast<int>(state.range(0)));
  for (const auto& id : ids) walk.add(activeNode(id));
  std::size_t next = 0;
  for (auto _ : state) {
    walk.frame(ids[next], 1400);
    next = next + 1 == ids.size() ? 0 : next + 1;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RelayAccounting)->Arg(1)->Arg(10)->Arg(100)->Arg(500);
BENCHMARK(BM_LiteralWalk)->Arg(1)->Arg(10)->Arg(100)->Arg(500);

}  // namespace

BENCHMARK_MAIN();
