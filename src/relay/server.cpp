#include "relay/server.h"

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
      options_(std::move(options)) {}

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
  const std::unique_lock lock(mu_);
  if (nodes_.size() >= options_.MaxConnectedNodes || IsDraining()) return Fail(ErrMaxNodesReached);
  if (nodes_.contains(node.NodeID)) return Fail(ErrNodeAlreadyExists);

  const std::string id = node.NodeID;
  Segment& segment = segments_[segmentKey(node)];
  segment.NodeIDs.insert(id);
  const bool active = node.State == StateActive;
  Entry entry{.node = std::move(node), .segment = &segment, .active = active};
  if (active) {
    ++segment.activeMembers;
    entry.bytesOffset = static_cast<std::uint64_t>(entry.node.BytesSent) - segment.bytes;
    entry.framesOffset = static_cast<std::uint64_t>(entry.node.FramesSent) - segment.frames;
  }
  const auto [it, inserted] = nodes_.emplace(id, std::move(entry));
  if (close) closers_.emplace(id, std::move(close));

  if (onNodeConnect_) postHook(executor_, onNodeConnect_, snapshot(it->second));
  log::Printf("relay: node {} registered (total: {})", id, nodes_.size());
  return {};
}

bool Server::removeNode(const std::string& nodeID) { return removeNode(nodeID, {}, nullptr); }

bool Server::removeNode(const std::string& nodeID, std::string_view kickedBy,
                        ConnectionCloser* close) {
  DisconnectHook hook;
  {
    const std::unique_lock lock(mu_);
    const auto it = nodes_.find(nodeID);
    if (it == nodes_.end()) return false;
    Segment* segment = it->second.segment;
    if (it->second.active) --segment->activeMembers;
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

ConnectedNode Server::snapshot(const Entry& entry) const {
  ConnectedNode copy = entry.node;
  if (entry.active) {
    copy.BytesSent = static_cast<std::int64_t>(entry.segment->bytes + entry.bytesOffset);
    copy.FramesSent = static_cast<std::int64_t>(entry.segment->frames + entry.framesOffset);
  }
  return copy;
}

std::vector<ConnectedNode> Server::GetNodes() const {
  const std::shared_lock lock(mu_);
  std::vector<ConnectedNode> out;
  out.reserve(nodes_.size());
  for (const auto& [id, entry] : nodes_) out.push_back(snapshot(entry));
  return out;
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
  stats.TotalBytesSent = totalBytesSent_;
  stats.TotalBytesRecv = totalBytesRecv_;
  stats.TotalFramesSent = totalFramesSent_;
  stats.TotalFramesRecv = totalFramesRecv_;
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
