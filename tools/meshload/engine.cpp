#include "meshload/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <utility>

#include "common/asio_util.h"
#include "common/log.h"
#include "meshload/backoff.h"
#include "meshload/pacing.h"

namespace vrx::meshload {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxErrorSamples = 5;
constexpr std::chrono::milliseconds kProgressInterval{250};
constexpr std::chrono::milliseconds kInterruptPoll{50};
constexpr double kMegabyte = 1e6;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

std::uint64_t randomSeed() {
  std::random_device entropy;
  return (std::uint64_t{entropy()} << 32U) | entropy();
}

// The 99th percentile by nearest rank; 0 for no values.
double percentile99(std::vector<double> values) {
  if (values.empty()) return 0;
  const auto rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(values.size())));
  const auto at = values.begin() + static_cast<std::ptrdiff_t>(std::max<std::size_t>(rank, 1) - 1);
  std::ranges::nth_element(values, at);
  return *at;
}

// One simulated node. Its socket, its timer and everything below them live on its strand, where
// its task, its pending read and a stop's cancellation all run, so none of them ever touches that
// state at the same time as another. The run reads the rest once the I/O threads have joined.
struct Node {
  Node(asio::io_context& io, std::string nodeId, const Options& options, std::uint64_t seed)
      : strand(asio::make_strand(io)),
        socket(strand),
        timer(strand),
        id(std::move(nodeId)),
        backoff(kReconnectFirstCeiling, options.ReconnectMax, seed) {}

  asio::strand<asio::io_context::executor_type> strand;
  tcp::socket socket;
  asio::steady_timer timer;
  std::string id;

  // The current connection.
  bool lost = false;  // it broke, or failed to connect; counted as an error once
  Clock::time_point lostAt;
  std::uint64_t connectionBytes = 0;  // data written on it

  // --reconnect only.
  Backoff backoff;
  std::uint64_t generation = 0;  // bumped as each connection starts and ends, so that the
                                 // pending read of one never reports on another
  std::array<char, 64> readBuffer{};
  bool everConnected = false;
  std::optional<Clock::time_point> handshakeAt;  // of the current connection
  std::optional<Clock::time_point> awaySince;    // the time away now running, if any
  std::vector<double> awaySpells;                // seconds of each time away that ended
  std::uint64_t lostBytes = 0;
  bool up = false;  // it stopped with a connection that was up
};

class LoadRun {
 public:
  LoadRun(const Options& options, const RunHooks& hooks)
      : options_(options),
        hooks_(hooks),
        threads_(std::max(1U, options.Threads)),
        io_(static_cast<int>(threads_)),
        data_(options.Size),
        supervisorStrand_(asio::make_strand(io_)),
        supervisorTimer_(supervisorStrand_),
        active_(options.Ids.size()),
        budget_(options.Bytes.value_or(0)) {
    // Any fixed pattern will do; a non-zero one shows up plainly in a capture.
    for (std::size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<char>('a' + i % 26);
    // Seeds differ from run to run and from node to node: jitter must not repeat in lockstep.
    const std::uint64_t seed = options.Reconnect ? randomSeed() : 0;
    nodes_.reserve(options.Ids.size());
    for (const auto& id : options.Ids) {
      nodes_.push_back(std::make_unique<Node>(io_, id, options, seed + nodes_.size()));
    }
  }

  Report Execute() {
    start_ = Clock::now();
    end_ = start_;
    for (auto& node : nodes_) {
      asio::co_spawn(node->strand, runNode(*node),
                     [this, n = node.get()](const std::exception_ptr& e) {
                       if (e) recordException(*n, e);
                       nodeFinished();
                     });
    }
    asio::co_spawn(supervisorStrand_, supervise(), [](const std::exception_ptr& e) {
      if (e) std::rethrow_exception(e);
    });
    {
      std::vector<std::jthread> threads;
      for (unsigned i = 0; i < threads_; ++i) threads.emplace_back([this] { io_.run(); });
    }

    Report report;
    report.NodeCount = nodes_.size();
    report.Connected = connected_.load();
    report.Bytes = bytes_.load();
    report.Writes = writes_.load();
    report.HandshakeBytes = handshakeBytes_.load();
    report.Errors = errors_.load();
    report.Late = late_.load();
    report.Seconds = secondsBetween(start_, end_);
    report.ErrorSamples = std::move(errorSamples_);
    if (options_.Reconnect) tallyAway(report);
    return report;
  }

 private:
  // The --reconnect members, from the nodes' own records.
  void tallyAway(Report& report) const {
    report.Reconnect = true;
    std::vector<double> spells;
    for (const auto& each : nodes_) {
      const Node& node = *each;
      report.Reconnects += node.awaySpells.size();
      spells.insert(spells.end(), node.awaySpells.begin(), node.awaySpells.end());
      // Still away at the end: away until then.
      if (node.awaySince) spells.push_back(std::max(0.0, secondsBetween(*node.awaySince, end_)));
      if (!node.up) ++report.NodesAway;
      report.LostBytes += node.lostBytes;
    }
    if (!spells.empty()) report.AwayMaxSeconds = std::ranges::max(spells);
    report.AwayP99Seconds = percentile99(std::move(spells));
  }

  asio::awaitable<void> runNode(Node& node) {
    if (options_.Reconnect) {
      co_await runReconnecting(node);
      co_return;
    }
    if (stopping()) co_return;
    auto [connectError] = co_await node.socket.async_connect(options_.Endpoint, kAwait);
    if (connectError) {
      fail(node, "connect", connectError);
      co_return;
    }
    connected_.fetch_add(1);
    const Closer closer{.node = node, .open = open_, .counted = true};
    open_.fetch_add(1);
    if (stopping()) co_return;

    if (const auto failed = co_await introduce(node)) {
      fail(node, failed->first, failed->second);
      co_return;
    }
    co_await streamData(node);
  }

  // Every way out of a connection closes the socket for the next dial, gracefully: after the data
  // sent, the peer reads the end of the stream and so counts every byte before it sees the close.
  struct Closer {
    Node& node;
    std::atomic<std::size_t>& open;
    bool counted = false;  // the connection is among the open ones
    ~Closer() {
      ++node.generation;
      error_code ignored;
      node.socket.shutdown(tcp::socket::shutdown_send, ignored);
      node.socket.close(ignored);
      if (counted) open.fetch_sub(1);
    }
  };

  // After the node's ID: the gap, then data until the run ends or the connection goes.
  asio::awaitable<void> streamData(Node& node) {
    // The relay takes its whole first read as the handshake: data must not join the ID there.
    // The stop's cancellation may have come while the handshake was being written.
    if (options_.HandshakeGap.count() > 0 && !stopping()) {
      node.timer.expires_after(options_.HandshakeGap);
      co_await node.timer.async_wait(kAwait);
    }
    if (stopping() || node.lost) co_return;
    if (options_.Mode == SendMode::kPaced) {
      co_await sendPaced(node);
    } else {
      co_await sendBulk(node);
    }
  }

  // TCP_NODELAY as asked, then the node's ID in a write of its own, so that nothing else can
  // share a segment with it. The step that failed and why, if one did.
  asio::awaitable<std::optional<std::pair<std::string_view, error_code>>> introduce(Node& node) {
    if (options_.NoDelay) {
      error_code ec;
      node.socket.set_option(tcp::no_delay(true), ec);
      if (ec) co_return std::pair{std::string_view("set TCP_NODELAY"), ec};
    }
    auto [error, written] = co_await asio::async_write(node.socket, asio::buffer(node.id), kAwait);
    handshakeBytes_.fetch_add(written);
    if (error) co_return std::pair{std::string_view("handshake"), error};
    co_return std::nullopt;
  }

  asio::awaitable<void> sendBulk(Node& node) {
    bool more = true;
    while (more && !stopping()) more = co_await writeData(node);
  }

  asio::awaitable<void> sendPaced(Node& node) {
    PacingSchedule schedule(Clock::now(), options_.Rate);
    while (!stopping() && !node.lost) {
      const auto slot = schedule.Next(Clock::now());
      late_.fetch_add(slot.Skipped);
      if (slot.At > Clock::now()) {
        node.timer.expires_at(slot.At);
        co_await node.timer.async_wait(kAwait);
        if (stopping() || node.lost) co_return;
      }
      const bool more = co_await writeData(node);
      if (!more) co_return;
    }
  }

  // One data write of up to --size bytes; false when the node is done (no budget left, or its
  // connection failed or was stopped).
  asio::awaitable<bool> writeData(Node& node) {
    const std::size_t want = claim(data_.size());
    if (want == 0) co_return false;
    auto [ec, written] =
        co_await asio::async_write(node.socket, asio::buffer(data_.data(), want), kAwait);
    if (written > 0) {
      bytes_.fetch_add(written);
      writes_.fetch_add(1);
      node.connectionBytes += written;
    }
    // What this node could not write, another node still may.
    if (written < want) refund(want - written);
    if (ec) {
      lose(node, "write", ec);
      co_return false;
    }
    // The pending read of a --reconnect node may have found the connection gone meanwhile.
    co_return !node.lost;
  }

  // A --reconnect node: it dials again after each failed or broken connection, until the run
  // ends or the byte budget is spent.
  asio::awaitable<void> runReconnecting(Node& node) {
    while (!stopping()) {
      co_await connectOnce(node);
      if (!node.lost) {
        // Stopped with this connection; up, if it got as far as its handshake.
        if (node.handshakeAt) {
          endAway(node, *node.handshakeAt);
          node.up = true;
        }
        co_return;
      }
      node.lostBytes += node.connectionBytes;
      // A connection that lived its settle time was up: a new time away starts at its loss, and
      // the back-off starts over. One that broke sooner continues the time away it was meant to
      // end: through a balancer a dial succeeds even when nobody takes the node.
      if (node.handshakeAt && node.lostAt - *node.handshakeAt >= options_.ReconnectSettle) {
        endAway(node, *node.handshakeAt);
        node.backoff.Reset();
      }
      if (!node.awaySince) node.awaySince = node.lostAt;
      // A new connection would have nothing left to send.
      if (stopping() || budgetSpent()) co_return;
      node.timer.expires_after(node.backoff.Next());
      co_await node.timer.async_wait(kAwait);
    }
  }

  // One connection of a --reconnect node, from its dial until it breaks or the node stops.
  asio::awaitable<void> connectOnce(Node& node) {
    ++node.generation;
    node.lost = false;
    node.handshakeAt.reset();
    node.connectionBytes = 0;
    Closer closer{.node = node, .open = open_};

    auto [connectError] = co_await node.socket.async_connect(options_.Endpoint, kAwait);
    if (connectError) {
      lose(node, "connect", connectError);
      co_return;
    }
    if (!node.everConnected) {
      node.everConnected = true;
      connected_.fetch_add(1);
    }
    open_.fetch_add(1);
    closer.counted = true;
    if (stopping()) co_return;

    if (const auto failed = co_await introduce(node)) {
      lose(node, failed->first, failed->second);
      co_return;
    }
    node.handshakeAt = Clock::now();
    watch(node);
    co_await streamData(node);
    if (!node.lost) confirmUp(node);
  }

  // The relay never sends, so a read completes only when the connection is gone. One stays
  // pending on each connection of a --reconnect node, to notice the loss while the node has
  // nothing to write: between paced frames, in the handshake gap, or with the budget spent.
  void watch(Node& node) {
    node.socket.async_read_some(
        asio::buffer(node.readBuffer),
        [this, &node, generation = node.generation](error_code ec, std::size_t) {
          if (generation != node.generation) return;  // a connection already closed
          if (!ec) {
            watch(node);  // unexpected data, and no harm done
            return;
          }
          // Cancelled by the end of the run, or by a write that found the loss first.
          if (ec == asio::error::operation_aborted) return;
          lose(node, "read", ec);
          // Wake the node from whatever it waits for: a write, the pacing timer, the gap.
          error_code ignored;
          node.socket.cancel(ignored);
          node.timer.cancel();
        });
  }

  // The end of the run can come between a peer's close and the read completion that reports
  // it: ask the socket once more, so that a connection already gone does not count as up.
  void confirmUp(Node& node) {
    error_code ec;
    node.socket.non_blocking(true, ec);
    std::array<char, 1> peek{};
    if (!ec) node.socket.receive(asio::buffer(peek), tcp::socket::message_peek, ec);
    if (ec && ec != asio::error::would_block) lose(node, "read", ec);
  }

  // Ends the node's time away, if it was away, at the handshake of a connection that was up.
  static void endAway(Node& node, Clock::time_point handshakeAt) {
    if (!node.awaySince) return;
    node.awaySpells.push_back(std::max(0.0, secondsBetween(*node.awaySince, handshakeAt)));
    node.awaySince.reset();
  }

  asio::awaitable<void> supervise() {
    const auto deadline =
        options_.DurationSeconds
            ? start_ + std::chrono::round<Clock::duration>(
                           std::chrono::duration<double>(*options_.DurationSeconds))
            : Clock::time_point::max();
    auto nextProgress = start_ + kProgressInterval;
    for (;;) {
      // The last node's cancellation of this timer runs on this strand, after this check has
      // either seen it finish or started the wait it cancels.
      if (active_.load() == 0) co_return;
      const auto now = Clock::now();
      const bool interrupted = hooks_.Interrupt != nullptr && hooks_.Interrupt->load();
      if (!stopping() && (now >= deadline || interrupted)) requestStop();
      if (hooks_.OnProgress && now >= nextProgress) {
        hooks_.OnProgress(Progress{
            .Seconds = secondsBetween(start_, now), .Open = open_.load(), .Bytes = bytes_.load()});
        nextProgress = std::max(nextProgress + kProgressInterval, now);
      }
      auto wake = hooks_.OnProgress ? nextProgress : Clock::time_point::max();
      if (!stopping()) {
        wake = std::min(wake, deadline);
        if (hooks_.Interrupt != nullptr) wake = std::min(wake, now + kInterruptPoll);
      }
      supervisorTimer_.expires_at(wake);
      co_await supervisorTimer_.async_wait(kAwait);
    }
  }

  void nodeFinished() {
    if (active_.fetch_sub(1) != 1) return;
    end_ = Clock::now();
    asio::post(supervisorStrand_, [this] { supervisorTimer_.cancel(); });
  }

  void requestStop() {
    if (stopping_.exchange(true)) return;
    for (auto& node : nodes_) {
      asio::post(node->strand, [n = node.get()] {
        error_code ignored;
        n->socket.cancel(ignored);
        n->timer.cancel();
      });
    }
  }

  [[nodiscard]] bool stopping() const { return stopping_.load(); }

  [[nodiscard]] bool budgetSpent() const { return options_.Bytes && budget_.load() == 0; }

  // Takes up to `want` bytes from the --bytes budget; all of `want` when there is no budget.
  std::size_t claim(std::size_t want) {
    if (!options_.Bytes) return want;
    std::uint64_t left = budget_.load();
    std::uint64_t take = 0;
    do {
      take = std::min<std::uint64_t>(left, want);
      if (take == 0) return 0;
    } while (!budget_.compare_exchange_weak(left, left - take));
    return static_cast<std::size_t>(take);
  }

  void refund(std::size_t bytes) {
    if (options_.Bytes) budget_.fetch_add(bytes);
  }

  // A failure of the node's current connection, counted once however many operations see it.
  void lose(Node& node, std::string_view what, error_code ec) {
    if (node.lost) return;
    fail(node, what, ec);
    if (ec == asio::error::operation_aborted && stopping()) return;
    node.lost = true;
    node.lostAt = Clock::now();
  }

  void fail(const Node& node, std::string_view what, error_code ec) {
    // Cancelled by the end of the run: the node stopped, nothing broke.
    if (ec == asio::error::operation_aborted && stopping()) return;
    recordError(fmt::format("node {}: {}: {}", log::Escape(node.id), what, ec.message()));
  }

  void recordException(const Node& node, const std::exception_ptr& e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      recordError(fmt::format("node {}: {}", log::Escape(node.id), ex.what()));
    } catch (...) {
      recordError(fmt::format("node {}: unknown exception", log::Escape(node.id)));
    }
  }

  void recordError(std::string message) {
    errors_.fetch_add(1);
    const std::lock_guard lock(errorsMu_);
    if (errorSamples_.size() < kMaxErrorSamples) errorSamples_.push_back(std::move(message));
  }

  const Options& options_;
  const RunHooks& hooks_;
  const unsigned threads_;
  asio::io_context io_;
  std::vector<char> data_;  // shared by every node, read-only while running
  std::vector<std::unique_ptr<Node>> nodes_;
  asio::strand<asio::io_context::executor_type> supervisorStrand_;
  asio::steady_timer supervisorTimer_;
  Clock::time_point start_;
  Clock::time_point end_;  // written by the last node to finish, read after the threads join
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> active_;
  std::atomic<std::size_t> connected_{0};
  std::atomic<std::size_t> open_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::uint64_t> writes_{0};
  std::atomic<std::uint64_t> handshakeBytes_{0};
  std::atomic<std::uint64_t> errors_{0};
  std::atomic<std::uint64_t> late_{0};
  std::atomic<std::uint64_t> budget_;  // data bytes left under --bytes
  std::mutex errorsMu_;
  std::vector<std::string> errorSamples_;  // guarded by errorsMu_
};

}  // namespace

double Report::BytesPerSecond() const {
  return Seconds > 0 ? static_cast<double>(Bytes) / Seconds : 0.0;
}

Report RunLoad(const Options& options, const RunHooks& hooks) {
  LoadRun run(options, hooks);
  return run.Execute();
}

std::string FormatSummary(const Report& r) {
  std::string line = fmt::format(
      "meshload: nodes={} connected={} bytes={} writes={} handshake_bytes={} errors={} late={} "
      "seconds={:.3f} mb_per_s={:.2f}",
      r.NodeCount, r.Connected, r.Bytes, r.Writes, r.HandshakeBytes, r.Errors, r.Late, r.Seconds,
      r.BytesPerSecond() / kMegabyte);
  if (r.Reconnect) {
    line += fmt::format(
        " reconnects={} away_max_seconds={:.3f} away_p99_seconds={:.3f} nodes_away={} "
        "lost_bytes={}",
        r.Reconnects, r.AwayMaxSeconds, r.AwayP99Seconds, r.NodesAway, r.LostBytes);
  }
  return line;
}

std::string FormatJson(const Report& r) {
  std::string json =
      fmt::format(R"({{"node_count":{},"connected":{},"bytes":{},"writes":{},"handshake_bytes":{},)"
                  R"("errors":{},"late":{},"seconds":{:.6f},"bytes_per_second":{:.1f})",
                  r.NodeCount, r.Connected, r.Bytes, r.Writes, r.HandshakeBytes, r.Errors, r.Late,
                  r.Seconds, r.BytesPerSecond());
  if (r.Reconnect) {
    json += fmt::format(R"(,"reconnects":{},"away_max_seconds":{:.6f},"away_p99_seconds":{:.6f},)"
                        R"("nodes_away":{},"lost_bytes":{})",
                        r.Reconnects, r.AwayMaxSeconds, r.AwayP99Seconds, r.NodesAway, r.LostBytes);
  }
  return json + "}";
}

std::string FormatProgress(const Progress& now, const Progress& previous, std::size_t nodes) {
  const double interval = now.Seconds - previous.Seconds;
  const double rate =
      interval > 0 ? static_cast<double>(now.Bytes - previous.Bytes) / interval / kMegabyte : 0.0;
  return fmt::format("meshload: {:7.1f} s  {}/{} nodes connected  {:.1f} MB sent  {:.1f} MB/s",
                     now.Seconds, now.Open, nodes, static_cast<double>(now.Bytes) / kMegabyte,
                     rate);
}

int ExitStatus(const Report& report) {
  if (report.Reconnect) return report.NodesAway > 0 ? 1 : 0;
  return report.Errors > 0 ? 1 : 0;
}

}  // namespace vrx::meshload
