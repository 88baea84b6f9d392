#include "relay/server.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <exception>
#include <mutex>

#include "common/log.h"
#include "common/random.h"
#include "relay/listener.h"

namespace vrx::relay {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kNodeIDBytes = 4;  // eight hex digits

// Runs a hook as a task of its own; a throwing hook is reported and does not take the I/O thread
// down with it.
template <class Hook, class Arg>
void postHook(const asio::any_io_executor& executor, Hook hook, Arg arg) {
  asio::post(executor, [hook = std::move(hook), arg = std::move(arg)] {
    try {
      hook(arg);
    } catch (const std::exception& e) {
      log::Printf("relay: node event hook failed: {}", e.what());
    }
  });
}

}  // namespace

Result<std::shared_ptr<Server>> NewServer(asio::any_io_executor executor, ServerConfig config,
                                          Options options) {
  if (config.NodeID.empty()) {
    auto id = RandomHex(kNodeIDBytes);
    if (!id) return Fail(id.error().Wrap("relay: failed to generate node ID: "));
    config.NodeID = std::move(*id);
  }
  return std::make_shared<Server>(std::move(executor), std::move(config.NodeID),
                                  std::move(config.Name), std::move(config.MeshID),
                                  std::move(options));
}

Server::Server(asio::any_io_executor executor, std::string nodeID, std::string name,
               std::string meshID, Options options)
    : nodeID_(std::move(nodeID)),
      name_(std::move(name)),
      meshID_(std::move(meshID)),
      executor_(std::move(executor)),
      options_(std::move(options)),
      shards_(
          std::make_unique<Shard[]>(std::max<std::size_t>(1, options_.ConnectionExecutors.size()))),
      shardCount_(std::max<std::size_t>(1, options_.ConnectionExecutors.size())) {}

// Every task of a run holds the server: by now none is left.
Server::~Server() = default;

void Server::OnNodeConnect(ConnectHook hook) {
  const std::unique_lock lock(mu_);
  onNodeConnect_ = std::move(hook);
}

void Server::OnNodeDisconnect(DisconnectHook hook) {
  const std::unique_lock lock(mu_);
  onNodeDisconnect_ = std::move(hook);
}

const std::string& Server::segmentKey(const ConnectedNode& node) const {
  return node.MeshID.empty() ? meshID_ : node.MeshID;
}

Result<void> Server::addNode(ConnectedNode node, ConnectionCloser close) {
  auto registered = registerNode(std::move(node), std::move(close));
  if (!registered) return Fail(registered.error());
  return {};
}

Result<std::shared_ptr<Server::NodeCounters>> Server::registerNode(ConnectedNode node,
                                                                   ConnectionCloser close) {
  const std::unique_lock lock(mu_);
  if (nodes_.size() >= options_.MaxConnectedNodes || IsDraining()) return Fail(ErrMaxNodesReached);
  if (nodes_.contains(node.NodeID)) return Fail(ErrNodeAlreadyExists);

  const std::string id = node.NodeID;
  Segment& segment = segments_.try_emplace(segmentKey(node), shardCount_).first->second;
  segment.NodeIDs.insert(id);
  auto counters = std::make_shared<NodeCounters>();
  counters->segment = &segment;
  counters->active = node.State == StateActive;
  counters->carriedSent = node.BytesSent;
  counters->carriedFramesSent = node.FramesSent;
  counters->bytesRecv.store(node.BytesRecv, std::memory_order_relaxed);
  counters->framesRecv.store(node.FramesRecv, std::memory_order_relaxed);
  counters->lastSeenWall.store(node.LastSeen.Wall.time_since_epoch().count(),
                               std::memory_order_relaxed);
  counters->lastSeenMono.store(node.LastSeen.Mono.time_since_epoch().count(),
                               std::memory_order_relaxed);
  // Frames counted from here on are the node's credits; a frame that a shard counts while this
  // runs is on one side of the line or the other, and the send totals agree either way, being
  // the sums of the credits.
  if (counters->active) counters->base = creditOf(*counters);
  const auto [it, inserted] =
      nodes_.emplace(id, Entry{.node = std::move(node), .counters = counters});
  if (close) closers_.emplace(id, std::move(close));

  if (onNodeConnect_) postHook(executor_, onNodeConnect_, snapshot(it->second));
  log::Printf("relay: node {} registered (total: {})", id, nodes_.size());
  return counters;
}

bool Server::removeNode(const std::string& nodeID) { return removeNode(nodeID, {}, nullptr); }

bool Server::removeNode(const std::string& nodeID, std::string_view kickedBy,
                        ConnectionCloser* close) {
  DisconnectHook hook;
  {
    const std::unique_lock lock(mu_);
    const auto it = nodes_.find(nodeID);
    if (it == nodes_.end()) return false;
    NodeCounters& counters = *it->second.counters;
    {
      // No batch is half-counted while every shard is held: the node's credits are exact, and
      // no frame counted after this credits it.
      const auto shards = lockShards();
      counters.removed.store(true, std::memory_order_release);
      if (counters.active) {
        const Credit credit = creditOf(counters);
        departedBytesSent_ += credit.bytes;
        departedFramesSent_ += credit.frames;
      }
    }
    Segment* segment = counters.segment;
    segment->NodeIDs.erase(nodeID);
    if (segment->NodeIDs.empty()) segments_.erase(segmentKey(it->second.node));
    nodes_.erase(it);
    if (const auto closer = closers_.find(nodeID); closer != closers_.end()) {
      if (close != nullptr) *close = std::move(closer->second);
      closers_.erase(closer);
    }
    hook = onNodeDisconnect_;
  }
  if (!kickedBy.empty()) log::Printf("relay: node {} kicked by {}", nodeID, kickedBy);
  if (hook) postHook(executor_, std::move(hook), nodeID);
  log::Printf("relay: node {} disconnected", nodeID);
  return true;
}

std::vector<std::unique_lock<std::mutex>> Server::lockShards() const {
  std::vector<std::unique_lock<std::mutex>> locks;
  locks.reserve(shardCount_);
  for (std::size_t i = 0; i < shardCount_; ++i) locks.emplace_back(shards_[i].mu);
  return locks;
}

Server::Credit Server::creditOf(const NodeCounters& counters) const {
  Credit sum;
  const SegmentSums* sums = counters.segment->sums.get();
  for (std::size_t i = 0; i < shardCount_; ++i) {
    sum.bytes += sums[i].bytes.load(std::memory_order_acquire);
    sum.frames += sums[i].frames.load(std::memory_order_acquire);
  }
  // Read after the sums: every frame of the node's in them is in its own counts too.
  sum.bytes -= counters.ownBytes.load(std::memory_order_acquire) + counters.base.bytes;
  sum.frames -= counters.ownFrames.load(std::memory_order_acquire) + counters.base.frames;
  return sum;
}

namespace {

// Raises `shown` to `value` unless it is higher already; returns what it holds then. A credit
// read half-way through a batch may come out below what was reported before, never above what
// it will be: the highest one seen is what to report.
std::uint64_t raiseTo(std::atomic<std::uint64_t>& shown, std::uint64_t value) {
  std::uint64_t current = shown.load(std::memory_order_relaxed);
  while (static_cast<std::int64_t>(value - current) > 0 &&
         !shown.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
  }
  return static_cast<std::int64_t>(value - current) > 0 ? value : current;
}

}  // namespace

Server::Credit Server::shownCredit(const NodeCounters& counters) const {
  if (!counters.active) return {};
  const Credit now = creditOf(counters);
  return {.bytes = raiseTo(counters.shownBytes, now.bytes),
          .frames = raiseTo(counters.shownFrames, now.frames)};
}

ConnectedNode Server::snapshot(const Entry& entry) const {
  ConnectedNode copy;
  snapshot(entry, copy);
  return copy;
}

void Server::snapshot(const Entry& entry, ConnectedNode& copy) const {
  copy = entry.node;
  const NodeCounters& c = *entry.counters;
  copy.LastSeen = TimePoint{
      .Wall = std::chrono::system_clock::time_point(
          std::chrono::system_clock::duration(c.lastSeenWall.load(std::memory_order_relaxed))),
      .Mono = std::chrono::steady_clock::time_point(
          std::chrono::steady_clock::duration(c.lastSeenMono.load(std::memory_order_relaxed)))};
  copy.BytesRecv = c.bytesRecv.load(std::memory_order_relaxed);
  copy.FramesRecv = c.framesRecv.load(std::memory_order_relaxed);
  const Credit credit = shownCredit(c);
  copy.BytesSent = c.carriedSent + static_cast<std::int64_t>(credit.bytes);
  copy.FramesSent = c.carriedFramesSent + static_cast<std::int64_t>(credit.frames);
}

std::vector<ConnectedNode> Server::GetNodes() const {
  std::vector<ConnectedNode> out;
  GetNodes(out);
  return out;
}

void Server::GetNodes(std::vector<ConnectedNode>& out) const {
  const std::shared_lock lock(mu_);
  // Assigned over the records `out` holds: their strings keep their storage.
  out.resize(nodes_.size());
  auto copy = out.begin();
  for (const auto& [id, entry] : nodes_) snapshot(entry, *copy++);
}

Result<ConnectedNode> Server::GetNode(std::string_view nodeID) const {
  const std::shared_lock lock(mu_);
  const auto it = nodes_.find(std::string(nodeID));
  if (it == nodes_.end()) return Fail(ErrNodeNotFound);
  return snapshot(it->second);
}

RelayStats Server::GetStats() const {
  const TimePoint now = options_.Clock();
  const std::shared_lock lock(mu_);
  RelayStats stats;
  stats.NodeID = nodeID_;
  // Never started: no uptime, rather than the time since the clock's epoch.
  if (!startedAt_.IsZero() && now.Mono > startedAt_.Mono) {
    stats.Uptime =
        std::chrono::duration_cast<std::chrono::seconds>(now.Mono - startedAt_.Mono).count();
  }
  stats.ConnectedNodes = static_cast<std::int64_t>(nodes_.size());
  // Each part only grows between two queries (the credits as reported do), so their sums do.
  std::uint64_t bytesSent = departedBytesSent_;
  std::uint64_t framesSent = departedFramesSent_;
  for (const auto& [id, entry] : nodes_) {
    const Credit credit = shownCredit(*entry.counters);
    bytesSent += credit.bytes;
    framesSent += credit.frames;
  }
  std::uint64_t bytesRecv = 0;
  std::uint64_t framesRecv = 0;
  for (std::size_t i = 0; i < shardCount_; ++i) {
    bytesRecv += shards_[i].bytesRecv.load(std::memory_order_relaxed);
    framesRecv += shards_[i].framesRecv.load(std::memory_order_relaxed);
  }
  stats.TotalBytesSent = static_cast<std::int64_t>(bytesSent);
  stats.TotalBytesRecv = static_cast<std::int64_t>(bytesRecv);
  stats.TotalFramesSent = static_cast<std::int64_t>(framesSent);
  stats.TotalFramesRecv = static_cast<std::int64_t>(framesRecv);
  stats.MeshSegments = static_cast<std::int64_t>(segments_.size());
  stats.StartedAt = startedAt_;
  return stats;
}

std::vector<SegmentInfo> Server::GetSegments() const {
  const std::shared_lock lock(mu_);
  std::vector<SegmentInfo> out;
  out.reserve(segments_.size());
  for (const auto& [meshID, segment] : segments_) {
    SegmentInfo info{.MeshID = meshID,
                     .NodeIDs = {segment.NodeIDs.begin(), segment.NodeIDs.end()},
                     .Count = static_cast<std::int64_t>(segment.NodeIDs.size())};
    out.push_back(std::move(info));
  }
  return out;
}

bool Server::IsRunning() const {
  const std::shared_lock lock(mu_);
  return running_;
}

bool Server::SetDraining(bool draining) {
  if (draining_.exchange(draining, std::memory_order_acq_rel) == draining) return false;
  if (draining) {
    log::Printf("relay: draining: new nodes are refused, {} stay", GetStats().ConnectedNodes);
  } else {
    log::Printf("relay: drain ended: new nodes are taken");
  }
  return true;
}

Result<void> Server::Kick(const std::string& nodeID, std::string_view by) {
  // Removed here rather than by its connection, so that the caller's next look no longer finds
  // it; the connection, which then finds it gone, counts nothing more.
  ConnectionCloser close;
  if (!removeNode(nodeID, by, &close)) return Fail(ErrNodeNotFound);
  counters_.Disconnects.Add(DisconnectCause::Kicked);
  if (close) close();
  return {};
}

std::optional<asio::ip::tcp::endpoint> Server::ListenEndpoint() const {
  const std::shared_lock lock(mu_);
  if (!run_) return std::nullopt;
  return run_->endpoint;
}

}  // namespace vrx::relay
