// Frame accounting and the stale-node check.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "common/asio_util.h"
#include "common/log.h"
#include "relay/server.h"

namespace vrx::relay {

namespace asio = boost::asio;

void Server::accountFrames(const std::string& nodeID, std::uint64_t frames, std::uint64_t bytes) {
  const TimePoint now = options_.Clock();
  const std::unique_lock lock(mu_);
  accountLocked(nodeID, frames, bytes, now);
}

void Server::accountTallies(std::span<const platform::DiscardTally> tallies) {
  const TimePoint now = options_.Clock();
  const std::unique_lock lock(mu_);
  for (const auto& t : tallies) {
    accountLocked(*static_cast<const std::string*>(t.Tag), t.Frames, t.Bytes, now);
  }
}

void Server::accountLocked(const std::string& nodeID, std::uint64_t frames, std::uint64_t bytes,
                           const TimePoint& now) {
  const auto sbytes = static_cast<std::int64_t>(bytes);
  const auto sframes = static_cast<std::int64_t>(frames);
  totalBytesRecv_ += sbytes;
  totalFramesRecv_ += sframes;
  // A sender that is not registered (pruned while its connection goes on) is in no segment and
  // credits nobody.
  const auto it = nodes_.find(nodeID);
  if (it == nodes_.end()) return;
  Entry& sender = it->second;
  sender.node.LastSeen = now;
  sender.node.BytesRecv += sbytes;
  sender.node.FramesRecv += sframes;

  Segment& segment = *sender.segment;
  segment.bytes += bytes;
  segment.frames += frames;
  std::int64_t targets = segment.activeMembers;
  if (sender.active) {
    // The sender is never its own target: take the frames back out of its share.
    sender.bytesOffset -= bytes;
    sender.framesOffset -= frames;
    --targets;
  }
  totalBytesSent_ += targets * sbytes;
  totalFramesSent_ += targets * sframes;
}

void Server::pruneStaleNodes() {
  std::vector<std::string> stale;
  {
    const std::shared_lock lock(mu_);
    const TimePoint now = options_.Clock();
    for (const auto& [id, entry] : nodes_) {
      if (now.Mono - entry.node.LastSeen.Mono > options_.HeartbeatTimeout) stale.push_back(id);
    }
  }
  for (const auto& id : stale) {
    // A node whose connection ended meanwhile was counted by its connection.
    if (removeNode(id)) counters_.Disconnects.Add(DisconnectCause::Stale);
    log::Printf("relay: pruned stale node {}", id);
  }
}

asio::awaitable<void> Server::heartbeatLoop() {
  auto self = shared_from_this();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto interval = options_.HeartbeatInterval;
  auto next = std::chrono::steady_clock::now() + interval;
  // Stop cancels this task, and with it the wait.
  while (!co_await Cancelled()) {
    timer.expires_at(next);
    if (auto [ec] = co_await timer.async_wait(kAwait); ec) break;
    pruneStaleNodes();
    next += interval;
    // A check that outlasted whole periods leaves one tick waiting (served at once) and drops the
    // rest, instead of running a burst of checks to catch up.
    const auto now = std::chrono::steady_clock::now();
    if (next <= now) next += ((now - next) / interval) * interval;
  }
}

}  // namespace vrx::relay
