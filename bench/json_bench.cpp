// The cost of the node list's answer with 1 to 500 nodes registered: the registry's copy, the
// JSON text of that copy, and the two together as the endpoint's handler does them.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "api/handlers.h"
#include "api/http.h"
#include "api/json.h"
#include "api/relay_json.h"
#include "common/log.h"
#include "relay/server.h"

namespace {

using vrx::relay::ConnectedNode;

// Nodes as the mesh listener registers them: an 8-byte ID, the peer's address, no name or mesh.
std::shared_ptr<vrx::relay::Server> relayWith(boost::asio::io_context& io, int nodes) {
  auto relay = *vrx::relay::NewServer(io.get_executor(),
                                      {.NodeID = "bench001", .Name = "b", .MeshID = "mesh-alpha"});
  for (int i = 0; i < nodes; ++i) {
    ConnectedNode node;
    node.NodeID = fmt::format("n{:07d}", i);
    node.RemoteAddr = fmt::format("127.0.0.1:{}", 40000 + i);
    node.State = "active";
    node.Transport = "tcp";
    node.ConnectedAt = node.LastSeen = vrx::Now();
    (void)relay->addNode(node);
  }
  // Counters in the millions, as a busy relay shows them.
  std::vector<vrx::relay::Server::Sender> senders;
  for (int i = 0; i < nodes; ++i) senders.emplace_back(fmt::format("n{:07d}", i));
  for (auto& sender : senders) relay->account(sender, 1234, 1'728'000);
  return relay;
}

class NodeList : public benchmark::Fixture {
 public:
  void SetUp(const benchmark::State& state) override {
    vrx::log::SetSink([](std::string_view) {});
    relay_ = relayWith(io_, static_cast<int>(state.range(0)));
  }
  void TearDown(const benchmark::State&) override {
    relay_.reset();
    vrx::log::SetSink({});
  }

 protected:
  boost::asio::io_context io_;
  std::shared_ptr<vrx::relay::Server> relay_;
};

BENCHMARK_DEFINE_F(NodeList, Copy)(benchmark::State& state) {
  for (auto _ : state) {
    auto nodes = relay_->GetNodes();
    benchmark::DoNotOptimize(nodes.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK_DEFINE_F(NodeList, CopyReused)(benchmark::State& state) {
  std::vector<ConnectedNode> nodes;
  for (auto _ : state) {
    relay_->GetNodes(nodes);
    benchmark::DoNotOptimize(nodes.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK_DEFINE_F(NodeList, Encode)(benchmark::State& state) {
  const auto nodes = relay_->GetNodes();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = vrx::api::json::Encode(nodes);
    bytes = text->size();
    benchmark::DoNotOptimize(text->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

BENCHMARK_DEFINE_F(NodeList, Handler)(benchmark::State& state) {
  const vrx::api::Handlers handlers(relay_);
  vrx::api::Request req;
  req.Method = "GET";
  req.Path = "/api/v1/relay/nodes";
  std::size_t bytes = 0;
  for (auto _ : state) {
    vrx::api::Response res;
    handlers.handleRelayNodes(res, req);
    bytes = res.Body.size();
    benchmark::DoNotOptimize(res.Body.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

BENCHMARK_REGISTER_F(NodeList, Copy)->Arg(1)->Arg(500);
BENCHMARK_REGISTER_F(NodeList, CopyReused)->Arg(1)->Arg(500);
BENCHMARK_REGISTER_F(NodeList, Encode)->Arg(1)->Arg(500);
BENCHMARK_REGISTER_F(NodeList, Handler)->Arg(1)->Arg(500);

}  // namespace

BENCHMARK_MAIN();
