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
  account(Sender(nodeID), frames, bytes);
}

void Server::account(const Sender& sender, std::uint64_t frames, std::uint64_t bytes) {
  const platform::DiscardTally tally{.Tag = &sender, .Frames = frames, .Bytes = bytes};
  accountTallies({&tally, 1});
}

void Server::resolve(const Sender& sender) const {
  if (sender.counters_ && !sender.counters_->removed.load(std::memory_order_acquire)) return;
  // Rare: the node was removed (pruned, as a rule) while its connection goes on. Its frames go
  // to whatever node is registered under its ID now, if any.
  const std::shared_lock lock(mu_);
  const auto it = nodes_.find(sender.nodeID_);
  sender.counters_ = it == nodes_.end() ? nullptr : it->second.counters;
}

void Server::accountTallies(std::span<const platform::DiscardTally> tallies) {
  // A batch holds one shard's senders, as a rule; the lock of each is taken once per run of them.
  while (!tallies.empty()) {
    const std::size_t shard = static_cast<const Sender*>(tallies.front().Tag)->shard_ % shardCount_;
    std::size_t n = 1;
    while (n < tallies.size() &&
           static_cast<const Sender*>(tallies[n].Tag)->shard_ % shardCount_ == shard) {
      ++n;
    }
    accountBatch(shard, tallies.first(n));
    tallies = tallies.subspan(n);
  }
}

void Server::accountBatch(std::size_t shard, std::span<const platform::DiscardTally> tallies) {
  // Finding a node takes mu_, which a shard's lock never waits for: first, outside it.
  for (const auto& t : tallies) resolve(*static_cast<const Sender*>(t.Tag));
  const TimePoint now = options_.Clock();
  const std::lock_guard lock(shards_[shard].mu);
  for (const auto& t : tallies) {
    accountLocked(shard, static_cast<const Sender*>(t.Tag)->counters_.get(), t.Frames, t.Bytes,
                  now);
  }
}

void Server::accountLocked(std::size_t shard, NodeCounters* counters, std::uint64_t frames,
                           std::uint64_t bytes, const TimePoint& now) {
  // Single writer under the shard's lock: no read-modify-write needed, only atomic stores for the
  // queries that read without it.
  Shard& s = shards_[shard];
  s.bytesRecv.store(s.bytesRecv.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
  s.framesRecv.store(s.framesRecv.load(std::memory_order_relaxed) + frames,
                     std::memory_order_relaxed);
  // A sender that is not registered (pruned while its connection goes on) is in no segment and
  // credits nobody. The flag is set under every shard's lock, so under this one it is settled.
  if (counters == nullptr || counters->removed.load(std::memory_order_relaxed)) return;
  NodeCounters& c = *counters;
  c.lastSeenWall.store(now.Wall.time_since_epoch().count(), std::memory_order_relaxed);
  c.lastSeenMono.store(now.Mono.time_since_epoch().count(), std::memory_order_relaxed);
  // Another shard may count for the same node (see NodeCounters): these two are shared.
  c.bytesRecv.fetch_add(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
  c.framesRecv.fetch_add(static_cast<std::int64_t>(frames), std::memory_order_relaxed);
  // The sender is never its own target: its own share goes up first, the segment's sums after,
  // with release. A query that sees the sums so raised sees the share too, and so never credits
  // the sender with its own frames; one that sees only the share undercounts for a moment.
  if (c.active) {
    c.ownBytes.fetch_add(bytes, std::memory_order_relaxed);
    c.ownFrames.fetch_add(frames, std::memory_order_relaxed);
  }
  SegmentSums& sums = c.segment->sums[shard];
  sums.bytes.store(sums.bytes.load(std::memory_order_relaxed) + bytes, std::memory_order_release);
  sums.frames.store(sums.frames.load(std::memory_order_relaxed) + frames,
                    std::memory_order_release);
}

void Server::pruneStaleNodes() {
  std::vector<std::string> stale;
  {
    const std::shared_lock lock(mu_);
    const TimePoint now = options_.Clock();
    for (const auto& [id, entry] : nodes_) {
      const std::chrono::steady_clock::time_point lastSeen(std::chrono::steady_clock::duration(
          entry.counters->lastSeenMono.load(std::memory_order_relaxed)));
      if (now.Mono - lastSeen > options_.HeartbeatTimeout) stale.push_back(id);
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
