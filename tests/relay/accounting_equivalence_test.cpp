// The relay's O(1) frame accounting against a literal model that credits every target one by
// one, driven through the same random joins, frames, prunes and leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "support/log_capture.h"
#include "support/relay_fixture.h"

namespace vrx::relay {
namespace {

// The straightforward reading of the accounting rules: every frame walks its sender's segment.
class LiteralModel {
 public:
  struct Node {
    std::string mesh;
    std::string state;
    std::chrono::steady_clock::time_point lastSeen;
    std::int64_t bytesSent = 0, bytesRecv = 0, framesSent = 0, framesRecv = 0;
  };

  explicit LiteralModel(std::string relayMesh) : relayMesh_(std::move(relayMesh)) {}

  bool add(const ConnectedNode& n) {
    if (nodes.size() >= Options{}.MaxConnectedNodes || nodes.contains(n.NodeID)) return false;
    nodes[n.NodeID] = Node{n.MeshID,    n.State,      n.LastSeen.Mono, n.BytesSent,
                           n.BytesRecv, n.FramesSent, n.FramesRecv};
    segments[key(n.MeshID)].insert(n.NodeID);
    return true;
  }

  void remove(const std::string& id) {
    const auto it = nodes.find(id);
    if (it == nodes.end()) return;
    auto& seg = segments[key(it->second.mesh)];
    seg.erase(id);
    if (seg.empty()) segments.erase(key(it->second.mesh));
    nodes.erase(it);
  }

  void frame(const std::string& id, std::int64_t len, std::chrono::steady_clock::time_point now) {
    totalBytesRecv += len;
    totalFramesRecv += 1;
    if (auto it = nodes.find(id); it != nodes.end()) {
      it->second.lastSeen = now;
      it->second.bytesRecv += len;
      it->second.framesRecv += 1;
    }
    for (const auto& [mesh, members] : segments) {
      if (!members.contains(id)) continue;
      for (const auto& target : members) {
        if (target == id) continue;
        const auto t = nodes.find(target);
        if (t == nodes.end() || t->second.state != "active") continue;
        t->second.bytesSent += len;
        t->second.framesSent += 1;
        totalBytesSent += len;
        totalFramesSent += 1;
      }
    }
  }

  void prune(std::chrono::steady_clock::time_point now, std::chrono::nanoseconds timeout) {
    std::vector<std::string> stale;
    for (const auto& [id, n] : nodes) {
      if (now - n.lastSeen > timeout) stale.push_back(id);
    }
    for (const auto& id : stale) remove(id);
  }

  std::map<std::string, Node> nodes;
  std::map<std::string, std::set<std::string>> segments;
  std::int64_t totalBytesSent = 0, totalBytesRecv = 0, totalFramesSent = 0, totalFramesRecv = 0;

 private:
  std::string key(const std::string& mesh) const { return mesh.empty() ? relayMesh_ : mesh; }
  std::string relayMesh_;
};

void expectSame(const Server& relay, const LiteralModel& model, int step) {
  SCOPED_TRACE("after operation " + std::to_string(step));
  const auto nodes = relay.GetNodes();
  ASSERT_EQ(nodes.size(), model.nodes.size());
  for (const auto& n : nodes) {
    const auto it = model.nodes.find(n.NodeID);
    ASSERT_NE(it, model.nodes.end()) << n.NodeID;
    const auto& m = it->second;
    EXPECT_EQ(n.BytesSent, m.bytesSent) << n.NodeID;
    EXPECT_EQ(n.FramesSent, m.framesSent) << n.NodeID;
    EXPECT_EQ(n.BytesRecv, m.bytesRecv) << n.NodeID;
    EXPECT_EQ(n.FramesRecv, m.framesRecv) << n.NodeID;
    EXPECT_EQ(n.LastSeen.Mono, m.lastSeen) << n.NodeID;
  }
  const RelayStats s = relay.GetStats();
  EXPECT_EQ(s.TotalBytesSent, model.totalBytesSent);
  EXPECT_EQ(s.TotalFramesSent, model.totalFramesSent);
  EXPECT_EQ(s.TotalBytesRecv, model.totalBytesRecv);
  EXPECT_EQ(s.TotalFramesRecv, model.totalFramesRecv);
  EXPECT_EQ(s.ConnectedNodes, static_cast<std::int64_t>(model.nodes.size()));

  std::map<std::string, std::set<std::string>> segments;
  for (const auto& seg : relay.GetSegments()) {
    EXPECT_EQ(seg.Count, static_cast<std::int64_t>(seg.NodeIDs.size()));
    segments[seg.MeshID] = {seg.NodeIDs.begin(), seg.NodeIDs.end()};
  }
  EXPECT_EQ(segments, model.segments);
}

// The seed, and the engine whose way of handing over frames the run takes: on epoll a connection
// accounts the frames it read in a row; on io_uring a ring hands over a batch of tallies, one per
// connection, in one call.
class AccountingEquivalenceTest
    : public ::testing::TestWithParam<std::tuple<std::uint32_t, test::Engine>> {};

TEST_P(AccountingEquivalenceTest, EveryCounterMatchesTheLiteralWalk) {
  test::LogCapture quiet;
  test::FakeClock clock;
  Options options;
  options.Clock = clock.Function();
  // Three connection threads, each counting its connections apart (the contexts are never run:
  // only their number matters here).
  std::vector<std::unique_ptr<boost::asio::io_context>> threads;
  for (int i = 0; i < 3; ++i) {
    threads.push_back(std::make_unique<boost::asio::io_context>(1));
    options.ConnectionExecutors.emplace_back(threads.back()->get_executor());
  }
  boost::asio::io_context io;  // never run: no hooks are set, so nothing is posted
  auto relay =
      *NewServer(io.get_executor(),
                 ServerConfig{.NodeID = "relay001", .Name = "r", .MeshID = "mesh-alpha"}, options);
  LiteralModel model("mesh-alpha");

  std::mt19937 rng(std::get<0>(GetParam()));
  const bool batches = std::get<1>(GetParam()) == test::Engine::IoUring;
  const std::vector<std::string> ids = {"aaaaaaaa", "bbbbbbbb", "cccccccc", "dddddddd",
                                        "eeeeeeee", "ffffffff", "gggggggg", "hhhhhhhh",
                                        "iiiiiiii", "jjjjjjjj", "kkkkkkkk", "llllllll"};
  const std::vector<std::string> meshes = {"", "", "", "mesh-alpha", "mesh-beta", "mesh-gamma"};
  // One connection per ID, kept across registrations as a connection is: it finds its node
  // again by ID once the node it registered is gone. They are spread over the threads, so that a
  // segment's frames are counted apart and merged.
  std::vector<Server::Sender> connections;
  for (std::size_t i = 0; i < ids.size(); ++i) connections.emplace_back(ids[i], i % 3);
  const auto below = [&](std::int64_t n) {
    return static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(n));
  };
  const auto pick = [&](const auto& v) {
    return v[static_cast<std::size_t>(below(static_cast<std::int64_t>(v.size())))];
  };

  constexpr int kOperations = 6000;
  for (int step = 0; step < kOperations; ++step) {
    const auto op = below(100);
    if (op < 15) {  // join, sometimes with counters carried in, sometimes not active
      ConnectedNode n;
      n.NodeID = pick(ids);
      n.MeshID = pick(meshes);
      n.State = below(8) == 0 ? "idle" : "active";
      n.ConnectedAt = n.LastSeen = clock.Get();
      if (below(4) == 0) {
        n.BytesSent = below(1000);
        n.FramesSent = below(10);
        n.BytesRecv = below(1000);
        n.FramesRecv = below(10);
      }
      const bool modelAdded = model.add(n);
      EXPECT_EQ(relay->addNode(n).has_value(), modelAdded);
    } else if (op < 22) {  // leave
      const auto id = pick(ids);
      relay->removeNode(id);
      model.remove(id);
    } else if (op < 27) {  // time passes, then the stale-node check
      clock.Advance(std::chrono::seconds(below(30)));
      relay->pruneStaleNodes();
      model.prune(clock.Get().Mono, options.HeartbeatTimeout);
    } else if (op < 80) {  // a frame, also from IDs that are not (or no longer) registered
      const auto id = pick(ids);
      const std::int64_t len = below(3) == 0 ? 65599 : 1 + below(1400);
      clock.Advance(std::chrono::milliseconds(below(2000)));
      relay->accountFrame(id, static_cast<std::size_t>(len));
      model.frame(id, len, clock.Get().Mono);
    } else {  // frames read in a row and accounted at once, as one; on a ring, several
              // connections' in one batch (an ID twice when a pruned node's connection goes on
              // beside a new one under its ID)
      const std::int64_t senders = batches ? 1 + below(4) : 1;
      clock.Advance(std::chrono::milliseconds(below(2000)));
      std::vector<platform::DiscardTally> tallies;
      for (std::int64_t k = 0; k < senders; ++k) {
        const auto index = static_cast<std::size_t>(below(std::ssize(ids)));
        const std::string& id = ids[index];
        const std::int64_t count = 1 + below(8);
        std::uint64_t bytes = 0;
        for (std::int64_t i = 0; i < count; ++i) {
          const std::int64_t len = i + 1 < count ? 65599 : 1 + below(65599);
          bytes += static_cast<std::uint64_t>(len);
          model.frame(id, len, clock.Get().Mono);
        }
        tallies.push_back({.Tag = &connections[index],
                           .Frames = static_cast<std::uint64_t>(count),
                           .Bytes = bytes});
      }
      if (batches) {
        relay->accountTallies(tallies);
      } else {
        relay->account(*static_cast<const Server::Sender*>(tallies[0].Tag), tallies[0].Frames,
                       tallies[0].Bytes);
      }
    }
    expectSame(*relay, model, step);
    if (HasFailure()) return;
  }
  // The walk must have had something to do: frames crossed segments with several members.
  EXPECT_GT(model.totalFramesSent, 1000);
}

INSTANTIATE_TEST_SUITE_P(Seeds, AccountingEquivalenceTest,
                         ::testing::Combine(::testing::Values(1U, 7U, 42U, 2026U),
                                            ::testing::ValuesIn(test::kEngines)),
                         [](const auto& p) {
                           return std::to_string(std::get<0>(p.param)) + "_" +
                                  test::EngineName({std::get<1>(p.param), p.index});
                         });

TEST(AccountingTest, ThreeNodesOneFrame) {
  test::LogCapture quiet;
  boost::asio::io_context io;
  auto relay = *NewServer(io.get_executor(), ServerConfig{.MeshID = "mesh-alpha"});
  for (const char* id : {"AAAAAAAA", "BBBBBBBB", "CCCCCCCC"}) {
    ConnectedNode n;
    n.NodeID = id;
    n.State = "active";
    ASSERT_TRUE(relay->addNode(n).has_value());
  }
  relay->accountFrame("AAAAAAAA", 100);
  const auto a = *relay->GetNode("AAAAAAAA");
  const auto b = *relay->GetNode("BBBBBBBB");
  const auto c = *relay->GetNode("CCCCCCCC");
  EXPECT_EQ(a.BytesSent, 0);
  EXPECT_EQ(a.FramesSent, 0);
  EXPECT_EQ(a.BytesRecv, 100);
  EXPECT_EQ(a.FramesRecv, 1);
  EXPECT_EQ(b.BytesSent, 100);
  EXPECT_EQ(b.FramesSent, 1);
  EXPECT_EQ(c.BytesSent, 100);
  EXPECT_EQ(c.FramesSent, 1);
  const auto s = relay->GetStats();
  EXPECT_EQ(s.TotalBytesSent, 200);
  EXPECT_EQ(s.TotalFramesSent, 2);
  EXPECT_EQ(s.TotalBytesRecv, 100);
  EXPECT_EQ(s.TotalFramesRecv, 1);
}

}  // namespace
}  // namespace vrx::relay
