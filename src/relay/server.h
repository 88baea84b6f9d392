#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "common/clock.h"
#include "common/metrics.h"
#include "common/task_group.h"
#include "config/settings.h"
#include "platform/discard_ring.h"
#include "relay/errors.h"
#include "relay/types.h"

namespace vrx::relay {

/// The mesh settings, the clock (injectable so that tests need not wait for real minutes) and
/// where connections run.
struct Options : config::MeshSettings {
  /// Source of `ConnectedAt`, `LastSeen`, `startedAt` and of "now" in uptime and staleness.
  std::function<TimePoint()> Clock = &vrx::Now;
  /// Executors that each run on one thread, taken in turn by new connections: a connection then
  /// needs no strand, and its reads never wait on another thread's queue. The connections of one
  /// executor count their frames together, apart from those of the others. Empty: a strand of the
  /// server's executor per connection, all counting together.
  std::vector<boost::asio::any_io_executor> ConnectionExecutors;
  /// The io_uring engine: the rings take the data phase of connections in turn, as the executors
  /// take connections (with as many of each, ring i serves the connections of executor i, and is
  /// best reaped on it). Empty: each connection reads on its own executor (epoll or IOCP).
  std::vector<std::shared_ptr<platform::DiscardRing>> Rings;
};

/// How a mesh connection's handshake ended.
enum class HandshakeOutcome { Registered, TimedOut, TooShort, Full, DuplicateID, ReadError, Count };
/// Why a registered node left the registry.
enum class DisconnectCause { EndOfStream, ReadError, Stale, Shutdown, Kicked, Count };

/// What the mesh side counts besides traffic, which the relay's totals already hold. Bumped once
/// per connection or node, never per frame.
struct Counters {
  metrics::CounterSet<HandshakeOutcome> Handshakes;
  metrics::CounterSet<DisconnectCause> Disconnects;
  metrics::Counter AcceptErrors;
};

/// The mesh relay: registry of nodes, segment map, traffic counters, the mesh listener and the
/// stale-node check. Membership is guarded by one reader/writer lock; the traffic counters are
/// kept per connection thread, without it, and merged by the queries, which return copies.
class Server : public std::enable_shared_from_this<Server> {
 public:
  using ConnectHook = std::function<void(const ConnectedNode&)>;
  using DisconnectHook = std::function<void(const std::string& nodeID)>;

  Server(boost::asio::any_io_executor executor, std::string nodeID, std::string name,
         std::string meshID, Options options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  /// Hooks run on tasks of their own, never under the lock; an empty hook switches it off.
  void OnNodeConnect(ConnectHook hook);
  void OnNodeDisconnect(DisconnectHook hook);

  /// Listens on `address` ("host:port") and starts the accept and stale-node tasks. Success
  /// without a second listener when already running.
  Result<void> Start(std::string_view address);
  /// Cancels every task of the relay: the listener closes, and each connection ends after its
  /// current read, counts it and removes its node. Returns at once; `Wait` sees the end.
  void Stop();
  /// Waits until every task of the last start has ended (true) or `deadline` passes (false).
  [[nodiscard]] boost::asio::awaitable<bool> Wait(
      std::chrono::steady_clock::time_point deadline) const;

  [[nodiscard]] std::vector<ConnectedNode> GetNodes() const;
  /// GetNodes into `out`, whose records and their strings' storage are reused: for a caller
  /// that asks again and again.
  void GetNodes(std::vector<ConnectedNode>& out) const;
  [[nodiscard]] Result<ConnectedNode> GetNode(std::string_view nodeID) const;
  [[nodiscard]] RelayStats GetStats() const;
  [[nodiscard]] std::vector<SegmentInfo> GetSegments() const;
  [[nodiscard]] bool IsRunning() const;

  /// A draining relay keeps its nodes and refuses new ones as when full. False when it already
  /// was in the state asked for.
  bool SetDraining(bool draining);
  [[nodiscard]] bool IsDraining() const noexcept {
    return draining_.load(std::memory_order_acquire);
  }
  /// Removes `nodeID` now, counted and logged as kicked by `by`, and closes its connection;
  /// ErrNodeNotFound when no such node is registered. The node may come back at once.
  Result<void> Kick(const std::string& nodeID, std::string_view by);
  /// Closes the connection of a kicked node; called once, on any thread.
  using ConnectionCloser = std::function<void()>;

  [[nodiscard]] const std::string& NodeID() const noexcept { return nodeID_; }
  [[nodiscard]] const std::string& Name() const noexcept { return name_; }
  [[nodiscard]] const std::string& MeshID() const noexcept { return meshID_; }

  /// Handshakes by outcome, disconnects by cause, failed accepts; read without the lock.
  [[nodiscard]] const Counters& GetCounters() const noexcept { return counters_; }
  /// The registration limit.
  [[nodiscard]] std::size_t MaxNodes() const noexcept { return options_.MaxConnectedNodes; }
  /// The engine of the data phase: "io_uring" with rings, else the platform's own.
  [[nodiscard]] std::string_view MeshEngine() const noexcept {
    return options_.Rings.empty() ? platform::NativeMeshEngine : "io_uring";
  }

  /// The address the listener is bound to (the chosen port when started on port 0).
  [[nodiscard]] std::optional<boost::asio::ip::tcp::endpoint> ListenEndpoint() const;

  // Unit-internal operations, public so that the unit's tests can drive them directly.

 private:
  struct NodeCounters;

 public:
  /// Where one connection accounts its frames: its node's counters, found at registration and
  /// found again by ID once that node is gone, and the share of the relay's counters (the shard)
  /// of the connection's thread. Used by one connection at a time.
  class Sender {
   public:
    /// A sender of `nodeID` that finds its node when it first accounts; shard 0.
    explicit Sender(std::string nodeID, std::size_t shard = 0,
                    std::shared_ptr<NodeCounters> counters = nullptr)
        : nodeID_(std::move(nodeID)), shard_(shard), counters_(std::move(counters)) {}
    [[nodiscard]] const std::string& NodeID() const noexcept { return nodeID_; }

   private:
    friend class Server;
    std::string nodeID_;
    std::size_t shard_;
    // None, or those of the node last found under the ID; found again by the accounting.
    mutable std::shared_ptr<NodeCounters> counters_;
  };

  /// Registers `node`, whose connection `close` ends when it is kicked; ErrMaxNodesReached (also
  /// while draining) or ErrNodeAlreadyExists leave the registry unchanged.
  Result<void> addNode(ConnectedNode node, ConnectionCloser close = nullptr);
  /// Unregisters `nodeID` if registered; silent otherwise. True when it was registered.
  bool removeNode(const std::string& nodeID);
  /// Accounts one frame of `length` bytes read from `nodeID`: the receive side (the node's
  /// counters and `LastSeen` when registered, the relay's receive totals always) and the send side
  /// (every other active node of its segment, and so the send totals).
  void accountFrame(const std::string& nodeID, std::size_t length) {
    accountFrames(nodeID, 1, length);
  }
  /// Accounts `frames` frames read one right after the other, `bytes` in all, as one: the
  /// figures are those of accounting each in turn.
  void accountFrames(const std::string& nodeID, std::uint64_t frames, std::uint64_t bytes);
  /// `accountFrames` for `sender`, whose node it finds again when it is gone.
  void account(const Sender& sender, std::uint64_t frames, std::uint64_t bytes);
  /// `account` for each tally of a batch, in order, whose tags are `Sender`s: what a ring hands
  /// over.
  void accountTallies(std::span<const platform::DiscardTally> tallies);
  /// What a ring's batches are counted by: `accountTallies`.
  struct RingCounter final : platform::DiscardCounter {
    explicit RingCounter(Server& s) : server(s) {}
    void Count(std::span<const platform::DiscardTally> tallies) override {
      server.accountTallies(tallies);
    }
    Server& server;
  };
  RingCounter& ringCounter() noexcept { return ringCounter_; }
  /// Removes every node silent for more than the heartbeat timeout.
  void pruneStaleNodes();

 private:
  // Frames are counted by the thread of their connection, under the lock of its shard alone:
  // nothing on the data path is shared by the threads. Membership changes (under mu_,
  // exclusive) take every shard's lock besides, so that they see no batch half-counted; queries
  // (under mu_, shared) take none and read the counters as they are, which may undercount a
  // batch in progress but never overcount (see accountLocked), and report no counter below what
  // they reported before.
  struct alignas(64) Shard {
    std::mutex mu;
    std::atomic<std::uint64_t> bytesRecv{0};  // written under mu
    std::atomic<std::uint64_t> framesRecv{0};
  };

  /// What a segment's members sent while members, per shard, so that a frame is credited to all
  /// targets at once: a member's send figures are the segment's sums since it joined, less its
  /// own frames. Figures equal those of crediting every target one by one, at O(1) per frame
  /// whatever the segment size, and the relay's send totals are the sums of its nodes' credits.
  struct alignas(64) SegmentSums {
    std::atomic<std::uint64_t> bytes{0};  // modular; only differences are read
    std::atomic<std::uint64_t> frames{0};
  };
  struct Segment {
    explicit Segment(std::size_t shards) : sums(std::make_unique<SegmentSums[]>(shards)) {}
    std::unordered_set<std::string> NodeIDs;  // guarded by mu_
    std::unique_ptr<SegmentSums[]> sums;      // one per shard, written under its lock
  };

  /// Credits to an active node since it joined.
  struct Credit {
    std::uint64_t bytes = 0;
    std::uint64_t frames = 0;
  };

  /// A registered node's live counters. The thread of the node's connection writes them (and a
  /// second one only while a pruned node's connection goes on beside a new one under its ID).
  struct alignas(64) NodeCounters {
    // Set at registration, under mu_ and before any sender has them; constant from then on.
    Segment* segment = nullptr;
    bool active = false;
    Credit base;                         // the segment's sums when the node joined
    std::int64_t carriedSent = 0;        // BytesSent the record came with
    std::int64_t carriedFramesSent = 0;  // FramesSent the record came with

    std::atomic<std::int64_t> bytesRecv{0};
    std::atomic<std::int64_t> framesRecv{0};
    // What the node itself put into its segment's sums while active: no credit of its own.
    std::atomic<std::uint64_t> ownBytes{0};
    std::atomic<std::uint64_t> ownFrames{0};
    std::atomic<std::chrono::system_clock::rep> lastSeenWall{0};
    std::atomic<std::chrono::steady_clock::rep> lastSeenMono{0};
    std::atomic<bool> removed{false};  // set under every shard lock, with mu_ exclusive
    // The most that a query has reported of the credits.
    mutable std::atomic<std::uint64_t> shownBytes{0};
    mutable std::atomic<std::uint64_t> shownFrames{0};
  };

  struct Entry {
    ConnectedNode node;  // counters and LastSeen as registered; the live ones are in `counters`
    std::shared_ptr<NodeCounters> counters;
  };

  struct Run;

  // removeNode, which logs a kick first when `kickedBy` is given and hands out the connection's
  // closer through `close`.
  bool removeNode(const std::string& nodeID, std::string_view kickedBy, ConnectionCloser* close);

  // Finds the counters of the node registered under the sender's ID, if its own are gone.
  void resolve(const Sender& sender) const;
  // Accounts a batch of one shard's senders, resolved; see Shard.
  void accountBatch(std::size_t shard, std::span<const platform::DiscardTally> tallies);
  // Accounts one sender's frames on the shard whose lock is held.
  void accountLocked(std::size_t shard, NodeCounters* counters, std::uint64_t frames,
                     std::uint64_t bytes, const TimePoint& now);
  // The credits of `counters` as the shards' sums stand; exact while every shard lock is held.
  [[nodiscard]] Credit creditOf(const NodeCounters& counters) const;
  // The credits a query reports: never below what it reported before.
  [[nodiscard]] Credit shownCredit(const NodeCounters& counters) const;
  // Every shard's lock, for a membership change.
  [[nodiscard]] std::vector<std::unique_lock<std::mutex>> lockShards() const;

  [[nodiscard]] ConnectedNode snapshot(const Entry& entry) const;
  // The same, assigned over `copy`.
  void snapshot(const Entry& entry, ConnectedNode& copy) const;
  [[nodiscard]] const std::string& segmentKey(const ConnectedNode& node) const;
  // addNode, with the counters a connection accounts through.
  Result<std::shared_ptr<NodeCounters>> registerNode(ConnectedNode node,
                                                     ConnectionCloser close = nullptr);

  boost::asio::awaitable<void> acceptLoop(std::shared_ptr<Run> run);
  boost::asio::awaitable<void> handleConnection(std::shared_ptr<Run> run,
                                                boost::asio::ip::tcp::socket socket,
                                                std::string remoteAddr, std::size_t shard,
                                                platform::DiscardRing* ring);
  boost::asio::awaitable<void> heartbeatLoop();

  mutable std::shared_mutex mu_;
  const std::string nodeID_;
  const std::string name_;
  const std::string meshID_;
  std::shared_ptr<Run> run_;                           // guarded by mu_; the last start's
  std::unordered_map<std::string, Entry> nodes_;       // guarded by mu_
  std::unordered_map<std::string, Segment> segments_;  // guarded by mu_
  std::unordered_map<std::string, ConnectionCloser>
      closers_;  // guarded by mu_; nodes with a connection
  std::atomic<bool> draining_{false};
  TimePoint startedAt_;              // guarded by mu_
  bool running_ = false;             // guarded by mu_
  ConnectHook onNodeConnect_;        // guarded by mu_
  DisconnectHook onNodeDisconnect_;  // guarded by mu_
  // The credits of the nodes removed, when they went: the send totals are these and the credits
  // of the nodes registered.
  std::uint64_t departedBytesSent_ = 0;   // guarded by mu_
  std::uint64_t departedFramesSent_ = 0;  // guarded by mu_

  /// The executor of the next connection, its shard, and the ring of its data phase when there
  /// are rings.
  struct ConnectionPlace {
    boost::asio::any_io_executor executor;
    std::size_t shard = 0;
    platform::DiscardRing* ring = nullptr;
  };
  [[nodiscard]] ConnectionPlace connectionPlace();

  const boost::asio::any_io_executor executor_;
  const Options options_;
  std::atomic<std::size_t> nextExecutor_{0};
  Counters counters_;
  // One per connection executor (one in all without them).
  const std::unique_ptr<Shard[]> shards_;
  const std::size_t shardCount_;
  RingCounter ringCounter_{*this};
};

/// Makes a relay that is not running. An empty `config.NodeID` is replaced by 8 random lowercase
/// hex digits; that fails only when the system has no randomness to give.
Result<std::shared_ptr<Server>> NewServer(boost::asio::any_io_executor executor,
                                          ServerConfig config, Options options = {});

}  // namespace vrx::relay
