// Frame accounting under concurrency: senders on several threads (shards) and, on each engine,
// nodes streaming over real connections on several mesh threads, while queries run and nodes come
// and go. No counter a query returns ever goes backwards, and once the frames stop every figure
// is exact.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/relay_fixture.h"
#include "support/wait.h"

namespace vrx::relay {
namespace {

using namespace std::chrono_literals;

// What one client of the queries saw: every counter of a node (IDs are never reused here) and of
// the relay must be at least what it was at the client's query before.
class NeverBackwards {
 public:
  void Check(const ConnectedNode& n) {
    auto& last = nodes_[n.NodeID];
    const Seen now{n.BytesSent, n.BytesRecv, n.FramesSent, n.FramesRecv,
                   n.LastSeen.Mono.time_since_epoch().count()};
    expectNotBelow(n.NodeID, now, last);
    last = now;
  }
  void Check(const RelayStats& s) {
    const Seen now{s.TotalBytesSent, s.TotalBytesRecv, s.TotalFramesSent, s.TotalFramesRecv, 0};
    expectNotBelow("the relay", now, totals_);
    totals_ = now;
  }
  [[nodiscard]] const std::vector<std::string>& Faults() const { return faults_; }
  [[nodiscard]] std::size_t Queries() const { return queries_; }
  void Count() { ++queries_; }

 private:
  struct Seen {
    std::int64_t bytesSent = 0, bytesRecv = 0, framesSent = 0, framesRecv = 0, lastSeen = 0;
  };
  void expectNotBelow(const std::string& who, const Seen& now, const Seen& before) {
    const auto check = [&](const char* what, std::int64_t a, std::int64_t b) {
      if (a < b && faults_.size() < 20) {
        faults_.push_back(fmt::format("{}: {} went from {} to {}", who, what, b, a));
      }
    };
    check("bytes sent", now.bytesSent, before.bytesSent);
    check("bytes received", now.bytesRecv, before.bytesRecv);
    check("frames sent", now.framesSent, before.framesSent);
    check("frames received", now.framesRecv, before.framesRecv);
    check("last seen", now.lastSeen, before.lastSeen);
  }

  std::map<std::string, Seen> nodes_;
  Seen totals_;
  std::vector<std::string> faults_;
  std::size_t queries_ = 0;
};

// Queries in a loop on a thread of their own until told to stop, as an API client polls.
class Poller {
 public:
  Poller(const Server& relay, std::vector<std::string> someIDs)
      : thread_([this, &relay, ids = std::move(someIDs)] {
          std::size_t i = 0;
          while (!stop_.load(std::memory_order_relaxed)) {
            for (const auto& n : relay.GetNodes()) seen_.Check(n);
            seen_.Check(relay.GetStats());
            for (const auto& s : relay.GetSegments()) {
              if (s.Count != std::ssize(s.NodeIDs) && faults_.size() < 20) {
                faults_.push_back("a segment's count is not its list's length");
              }
            }
            if (!ids.empty()) {
              if (const auto n = relay.GetNode(ids[i++ % ids.size()])) seen_.Check(*n);
            }
            seen_.Count();
            // An API client's pace, not a wait for anything: back to back, the queries would
            // hold the shared lock nearly all the time, and registrations wait for a gap in them.
            std::this_thread::sleep_for(200us);
          }
        }) {}
  ~Poller() { Stop(); }
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  /// After Stop.
  [[nodiscard]] std::vector<std::string> Faults() const {
    auto all = seen_.Faults();
    all.insert(all.end(), faults_.begin(), faults_.end());
    return all;
  }
  [[nodiscard]] std::size_t Queries() const { return seen_.Queries(); }

 private:
  std::atomic<bool> stop_{false};
  NeverBackwards seen_;
  std::vector<std::string> faults_;
  std::thread thread_;
};

struct Sent {
  std::uint64_t bytes = 0;
  std::uint64_t frames = 0;
};

// Senders on four shards at once, straight into the relay: in the main segment twelve nodes that
// stream from start to end and silent nodes that join among them (and stay), and idle ones that
// come and go; in a segment per shard a silent node and a streaming one that is registered,
// removed while it streams (and goes on streaming unregistered for a while) and registered anew
// under another ID, over and over. Each removed node was credited with nothing (nobody else
// streams in its segment), so at rest the relay's send totals are the sums of the credits of the
// nodes still registered, exactly.
TEST(ShardedAccountingTest, ExactAtRestAndNeverBackwardsWhileNodesComeAndGo) {
  test::LogCapture quiet;
  constexpr std::size_t kShards = 4;
  constexpr int kStreamersPerShard = 3;
  constexpr int kMembershipChanges = 2000;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;  // never run: shards only
  Options options;
  for (std::size_t i = 0; i < kShards; ++i) {
    contexts.push_back(std::make_unique<boost::asio::io_context>(1));
    options.ConnectionExecutors.emplace_back(contexts.back()->get_executor());
  }
  boost::asio::io_context io;  // never run: no hooks are set
  auto relay =
      *NewServer(io.get_executor(),
                 ServerConfig{.NodeID = "relay001", .Name = "r", .MeshID = "mesh-main"}, options);

  const auto streamerID = [](std::size_t w, int k) { return fmt::format("s{}{:06d}", w, k); };
  const auto churnerID = [](std::size_t w, std::uint32_t gen) {
    return fmt::format("c{}{:06d}", w, gen);
  };
  const auto segmentOf = [](std::size_t w) { return fmt::format("churn-{}", w); };
  std::vector<std::string> streamers;
  for (std::size_t w = 0; w < kShards; ++w) {
    for (int k = 0; k < kStreamersPerShard; ++k) {
      streamers.push_back(streamerID(w, k));
      ASSERT_TRUE(relay->addNode(test::NodeRecord(streamers.back())).has_value());
    }
    auto silent = test::NodeRecord(fmt::format("p{}------", w));
    silent.MeshID = segmentOf(w);
    ASSERT_TRUE(relay->addNode(silent).has_value());
  }

  // The churner of each shard: its generation, once registered (0: none yet).
  std::array<std::atomic<std::uint32_t>, kShards> churner{};
  std::atomic<bool> membershipDone{false};
  std::vector<std::map<std::string, Sent>> sent(kShards);
  std::vector<std::map<std::string, std::chrono::steady_clock::time_point>> lastFrame(kShards);
  std::atomic<std::uint64_t> ghostFrames{0};

  Poller first(*relay, streamers);
  Poller second(*relay, {});
  std::vector<std::thread> writers;
  for (std::size_t w = 0; w < kShards; ++w) {
    writers.emplace_back([&, w] {
      std::mt19937 rng(static_cast<std::uint32_t>(w) + 11);
      std::vector<Server::Sender> mine;
      for (int k = 0; k < kStreamersPerShard; ++k) mine.emplace_back(streamerID(w, k), w);
      std::optional<Server::Sender> current;
      std::optional<Server::Sender> ghost;
      int ghostLeft = 0;
      std::uint32_t gen = 0;
      const auto send = [&](const Server::Sender& s) {
        const std::uint64_t frames = 1 + rng() % 3;
        const std::uint64_t bytes = frames * (1 + rng() % 2000);
        lastFrame[w][s.NodeID()] = std::chrono::steady_clock::now();
        relay->account(s, frames, bytes);
        sent[w][s.NodeID()].bytes += bytes;
        sent[w][s.NodeID()].frames += frames;
      };
      // Until the membership changes are all made, and a while after.
      for (int round = 0, after = 1000; after > 0; ++round) {
        if (membershipDone.load(std::memory_order_relaxed)) --after;
        send(mine[static_cast<std::size_t>(round % kStreamersPerShard)]);
        if (const auto now = churner[w].load(std::memory_order_acquire); now != gen) {
          // A new node under a new ID: the old connection goes on for a few frames, its node
          // removed or about to be.
          if (current) {
            ghost.emplace(*current);
            ghostLeft = 3;
          }
          gen = now;
          current.emplace(churnerID(w, gen), w);
        }
        if (current) send(*current);
        if (ghost && ghostLeft-- > 0) {
          send(*ghost);
          ghostFrames.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }

  // Membership changes meanwhile, on a thread of their own as the stale-node check makes them.
  std::mt19937 rng(5);
  int joiners = 0;
  int idlers = 0;
  std::uint32_t generations = 0;
  std::array<std::uint32_t, kShards> registered{};
  std::vector<std::string> idle;
  for (int change = 0; change < kMembershipChanges; ++change) {
    const auto w = static_cast<std::size_t>(rng() % kShards);
    switch (rng() % 4) {
      case 0:
      case 1:  // the shard's churner goes, or a new one comes
        if (registered[w] != 0) {
          relay->removeNode(churnerID(w, registered[w]));
          registered[w] = 0;
        } else {
          auto n = test::NodeRecord(churnerID(w, ++generations));
          n.MeshID = segmentOf(w);
          EXPECT_TRUE(relay->addNode(n).has_value());
          registered[w] = generations;
          churner[w].store(generations, std::memory_order_release);
        }
        break;
      case 2:  // a silent node joins the streaming segment, for good
        if (joiners < 40) {
          EXPECT_TRUE(
              relay->addNode(test::NodeRecord(fmt::format("j{:07d}", joiners++))).has_value());
        }
        break;
      default:  // an idle node comes or goes: never credited
        if (!idle.empty() && rng() % 2 == 0) {
          relay->removeNode(idle.back());
          idle.pop_back();
        } else {
          auto n = test::NodeRecord(fmt::format("i{:07d}", idlers++));
          n.State = "idle";
          idle.push_back(n.NodeID);
          EXPECT_TRUE(relay->addNode(n).has_value());
        }
    }
    std::this_thread::yield();
  }
  membershipDone = true;
  for (auto& t : writers) t.join();
  first.Stop();
  second.Stop();

  // At rest.
  Sent total;
  std::map<std::string, Sent> all;
  for (const auto& shard : sent) {
    for (const auto& [id, s] : shard) {
      all[id] = s;
      total.bytes += s.bytes;
      total.frames += s.frames;
    }
  }
  Sent streamed;
  for (const auto& id : streamers) {
    streamed.bytes += all[id].bytes;
    streamed.frames += all[id].frames;
  }
  const RelayStats stats = relay->GetStats();
  EXPECT_EQ(stats.TotalBytesRecv, static_cast<std::int64_t>(total.bytes));
  EXPECT_EQ(stats.TotalFramesRecv, static_cast<std::int64_t>(total.frames));
  std::int64_t credited = 0;
  std::int64_t creditedFrames = 0;
  const auto nodes = relay->GetNodes();
  for (const auto& n : nodes) {
    credited += n.BytesSent;
    creditedFrames += n.FramesSent;
    SCOPED_TRACE(n.NodeID);
    if (n.NodeID.starts_with('s')) {
      // Streaming from start to end among the others: credited with every frame but its own.
      EXPECT_EQ(n.BytesRecv, static_cast<std::int64_t>(all[n.NodeID].bytes));
      EXPECT_EQ(n.FramesRecv, static_cast<std::int64_t>(all[n.NodeID].frames));
      EXPECT_EQ(n.BytesSent, static_cast<std::int64_t>(streamed.bytes - all[n.NodeID].bytes));
      EXPECT_EQ(n.FramesSent, static_cast<std::int64_t>(streamed.frames - all[n.NodeID].frames));
      // To the frame: its last frame was counted after the writer took the time.
      const std::size_t w = static_cast<std::size_t>(n.NodeID[1] - '0');
      EXPECT_GE(n.LastSeen.Mono, lastFrame[w][n.NodeID]);
    } else if (n.NodeID.starts_with('j')) {
      EXPECT_EQ(n.BytesRecv, 0);
      EXPECT_LE(n.BytesSent, static_cast<std::int64_t>(streamed.bytes));
    } else if (n.NodeID.starts_with('i')) {
      EXPECT_EQ(n.BytesSent, 0);
    }
  }
  EXPECT_EQ(stats.TotalBytesSent, credited);
  EXPECT_EQ(stats.TotalFramesSent, creditedFrames);
  EXPECT_EQ(stats.ConnectedNodes, std::ssize(nodes));
  std::int64_t members = 0;
  for (const auto& s : relay->GetSegments()) members += s.Count;
  EXPECT_EQ(members, std::ssize(nodes));

  for (const auto& fault : first.Faults()) ADD_FAILURE() << fault;
  for (const auto& fault : second.Faults()) ADD_FAILURE() << fault;
  // The run did what it is about: churners came and went and were credited to the silent nodes,
  // old connections went on after their nodes, and the queries ran all along.
  EXPECT_GT(generations, 20U);
  EXPECT_GT(ghostFrames.load(), 0U);
  std::int64_t toSilent = 0;
  for (const auto& n : nodes) {
    if (n.NodeID.starts_with('p')) toSilent += n.BytesSent;
  }
  EXPECT_GT(toSilent, 0);
  EXPECT_GT(first.Queries(), 10U);
}

Options patientOptions() {
  Options o;
  o.HandshakeTimeout = 10s;
  o.HeartbeatTimeout = 20s;
  o.HeartbeatInterval = 20s;
  return o;
}

// A node of the engine test: a connection, what it sent, and when it last wrote.
struct Node {
  std::string id;
  test::MeshClient client;
  Sent sent;
  std::chrono::steady_clock::time_point lastWrite;
};

class EngineConcurrencyTest : public ::testing::TestWithParam<test::Engine> {};

// Nodes on four mesh threads stream over real connections while queries run, and other nodes
// join, stream, stop and leave among them. A node there from start to end is credited with every
// frame of the others, and every byte sent is counted once.
TEST_P(EngineConcurrencyTest, NodesStreamWhileQueriesRunAndNodesComeAndGo) {
  test::RelayFixture fx(patientOptions(), "mesh-alpha", 4, GetParam());
  fx.Start();
  Server& relay = fx.Relay();
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 3;
  constexpr int kWrites = 300;
  constexpr int kChurners = 12;

  std::vector<std::vector<Node>> permanent(kWriters);
  std::vector<std::string> ids;
  for (int w = 0; w < kWriters; ++w) {
    for (int k = 0; k < kPerWriter; ++k) {
      const std::string id = fmt::format("perm{}{:03d}", w, k);
      permanent[static_cast<std::size_t>(w)].push_back({id, fx.Join(id), {}, {}});
      ids.push_back(id);
    }
  }

  Poller poller(relay, ids);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      std::mt19937 rng(static_cast<std::uint32_t>(w) + 3);
      auto& mine = permanent[static_cast<std::size_t>(w)];
      for (int i = 0; i < kWrites; ++i) {
        Node& n = mine[static_cast<std::size_t>(i % kPerWriter)];
        // Now and then more than one frame's worth at once.
        const std::size_t size = rng() % 16 == 0 ? 70'000 + rng() % 30'000 : 1 + rng() % 3000;
        n.lastWrite = std::chrono::steady_clock::now();
        n.client.Send(std::string(size, 'x'));
        n.sent.bytes += size;
      }
    });
  }

  // Meanwhile nodes come, stream, stop and go. Once a leaving node's bytes are all counted its
  // frame count is final; what it was credited with until it leaves is not known, only at least
  // what it had when it stopped.
  Sent departed;
  std::int64_t departedCreditAtLeast = 0;
  for (int c = 0; c < kChurners; ++c) {
    const std::string id = fmt::format("chrn{:04d}", c);
    test::MeshClient client = fx.Join(id);
    std::uint64_t bytes = 0;
    for (int i = 0; i < 20; ++i) {
      const std::size_t size = 100 + static_cast<std::size_t>(i) * 97;
      client.Send(std::string(size, 'c'));
      bytes += size;
    }
    ConnectedNode last;
    EXPECT_TRUE(test::WaitFor([&] {
      last = relay.GetNode(id).value_or(ConnectedNode{});
      return last.BytesRecv == static_cast<std::int64_t>(bytes);
    })) << id;
    departed.bytes += bytes;
    departed.frames += static_cast<std::uint64_t>(last.FramesRecv);
    departedCreditAtLeast += last.BytesSent;
    client.Close();
    EXPECT_TRUE(test::WaitFor([&] { return !relay.GetNode(id).has_value(); })) << id;
  }
  for (auto& t : writers) t.join();

  std::uint64_t streamedBytes = 0;
  for (const auto& mine : permanent) {
    for (const auto& n : mine) streamedBytes += n.sent.bytes;
  }
  const auto allBytes = static_cast<std::int64_t>(streamedBytes + departed.bytes);
  ASSERT_TRUE(test::WaitFor([&] { return relay.GetStats().TotalBytesRecv == allBytes; }, 20s))
      << relay.GetStats().TotalBytesRecv << " of " << allBytes;
  poller.Stop();
  const auto atRest = std::chrono::steady_clock::now();

  const RelayStats stats = relay.GetStats();
  EXPECT_EQ(stats.TotalBytesRecv, allBytes);
  std::int64_t frames = static_cast<std::int64_t>(departed.frames);
  std::int64_t credited = 0;
  for (const auto& mine : permanent) {
    for (const auto& n : mine) {
      const ConnectedNode node = *relay.GetNode(n.id);
      frames += node.FramesRecv;
      credited += node.BytesSent;
    }
  }
  EXPECT_EQ(stats.TotalFramesRecv, frames);
  for (const auto& mine : permanent) {
    for (const auto& n : mine) {
      SCOPED_TRACE(n.id);
      const ConnectedNode node = *relay.GetNode(n.id);
      EXPECT_EQ(node.BytesRecv, static_cast<std::int64_t>(n.sent.bytes));
      EXPECT_GE(node.FramesRecv, static_cast<std::int64_t>(n.sent.bytes + 65598) / 65599);
      EXPECT_EQ(node.BytesSent, stats.TotalBytesRecv - node.BytesRecv);
      EXPECT_EQ(node.FramesSent, stats.TotalFramesRecv - node.FramesRecv);
      EXPECT_GE(node.LastSeen.Mono, n.lastWrite);
      EXPECT_LE(node.LastSeen.Mono, atRest);
    }
  }
  // The send totals are the registered nodes' credits and those of the nodes that left.
  EXPECT_GE(stats.TotalBytesSent - credited, departedCreditAtLeast);
  EXPECT_LE(stats.TotalBytesSent - credited, kChurners * stats.TotalBytesRecv);
  EXPECT_EQ(stats.ConnectedNodes, kWriters * kPerWriter);
  for (const auto& fault : poller.Faults()) ADD_FAILURE() << fault;
  EXPECT_GT(poller.Queries(), 10U);
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineConcurrencyTest, ::testing::ValuesIn(test::kEngines),
                         test::EngineName);

}  // namespace
}  // namespace vrx::relay
