#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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
  /// needs no strand, and its reads never wait on another thread's queue. Empty: a strand of the
  /// server's executor per connection.
  std::vector<boost::asio::any_io_executor> ConnectionExecutors;
  /// The io_uring engine: the rings take the data phase of connections in turn, as the executors
  /// take connections (with as many of each, ring i serves the connections of executor i).
  /// Empty: each connection reads on its own executor (epoll or IOCP).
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
/// stale-node check. All state is guarded by one reader/writer lock; queries return copies.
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
#ifdef _WIN32
    return options_.Rings.empty() ? "iocp" : "io_uring";
#else
    return options_.Rings.empty() ? "epoll" : "io_uring";
#endif
  }

  /// The address the listener is bound to (the chosen port when started on port 0).
  [[nodiscard]] std::optional<boost::asio::ip::tcp::endpoint> ListenEndpoint() const;

  // Unit-internal operations, public so that the unit's tests can drive them directly.

  /// Registers `node`, whose connection `close` ends when it is kicked; ErrMaxNodesReached (also
  /// while draining) or ErrNodeAlreadyExists leave the registry unchanged.
  Result<void> addNode(ConnectedNode node, ConnectionCloser close = nullptr);
  /// Unregisters `nodeID` if registered; silent otherwise. True when it was registered.
  bool removeNode(const std::string& nodeID);
  /// Accounts one frame of `length` bytes read from `nodeID`: the receive side (the node's
  /// counters and `LastSeen` when registered, the relay's receive totals always) and the send side
  /// (every other active node of its segment, and the send totals), in one holding of the lock.
  void accountFrame(const std::string& nodeID, std::size_t length) {
    accountFrames(nodeID, 1, length);
  }
  /// Accounts `frames` frames read one right after the other, `bytes` in all, as one: the
  /// figures are those of accounting each in turn.
  void accountFrames(const std::string& nodeID, std::uint64_t frames, std::uint64_t bytes);
  /// `accountFrames` for each tally of a ring's batch, whose tag is the node ID (a std::string),
  /// in one holding of the lock.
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
  /// A segment keeps running totals of the frames its members sent while members, so that a
  /// frame is credited to all targets at once: a member's send figures are the segment's totals
  /// since it joined, less its own frames. Figures equal those of crediting every target one by
  /// one, at O(1) per frame whatever the segment size.
  struct Segment {
    std::unordered_set<std::string> NodeIDs;
    std::uint64_t bytes = 0;   // modular; only differences are read
    std::uint64_t frames = 0;  // modular; only differences are read
    std::int64_t activeMembers = 0;
  };

  struct Entry {
    ConnectedNode node;  // BytesSent/FramesSent of an active node are derived, see sentOf()
    Segment* segment = nullptr;
    bool active = false;
    std::uint64_t bytesOffset = 0;   // BytesSent = segment->bytes + bytesOffset (mod 2^64)
    std::uint64_t framesOffset = 0;  // FramesSent = segment->frames + framesOffset (mod 2^64)
  };

  struct Run;

  // removeNode, which logs a kick first when `kickedBy` is given and hands out the connection's
  // closer through `close`.
  bool removeNode(const std::string& nodeID, std::string_view kickedBy, ConnectionCloser* close);

  // The accounting of one sender's frames; mu_ is held.
  void accountLocked(const std::string& nodeID, std::uint64_t frames, std::uint64_t bytes,
                     const TimePoint& now);

  [[nodiscard]] ConnectedNode snapshot(const Entry& entry) const;
  [[nodiscard]] const std::string& segmentKey(const ConnectedNode& node) const;

  boost::asio::awaitable<void> acceptLoop(std::shared_ptr<Run> run);
  boost::asio::awaitable<void> handleConnection(std::shared_ptr<Run> run,
                                                boost::asio::ip::tcp::socket socket,
                                                std::string remoteAddr,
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
  TimePoint startedAt_;               // guarded by mu_
  bool running_ = false;              // guarded by mu_
  ConnectHook onNodeConnect_;         // guarded by mu_
  DisconnectHook onNodeDisconnect_;   // guarded by mu_
  std::int64_t totalBytesSent_ = 0;   // guarded by mu_
  std::int64_t totalBytesRecv_ = 0;   // guarded by mu_
  std::int64_t totalFramesSent_ = 0;  // guarded by mu_
  std::int64_t totalFramesRecv_ = 0;  // guarded by mu_

  /// The executor of the next connection, and the ring of its data phase when there are rings.
  struct ConnectionPlace {
    boost::asio::any_io_executor executor;
    platform::DiscardRing* ring = nullptr;
  };
  [[nodiscard]] ConnectionPlace connectionPlace();

  const boost::asio::any_io_executor executor_;
  const Options options_;
  std::atomic<std::size_t> nextExecutor_{0};
  Counters counters_;
  RingCounter ringCounter_{*this};
};

/// Makes a relay that is not running. An empty `config.NodeID` is replaced by 8 random lowercase
/// hex digits; that fails only when the system has no randomness to give.
Result<std::shared_ptr<Server>> NewServer(boost::asio::any_io_executor executor,
                                          ServerConfig config, Options options = {});

}  // namespace vrx::relay
