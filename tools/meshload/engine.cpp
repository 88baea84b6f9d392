#include "meshload/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <mutex>
#include <thread>

#include "common/asio_util.h"
#include "common/log.h"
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

// One simulated node. Its socket and timer live on its strand, where both its task and a stop's
// cancellation run, so neither ever touches them at the same time as the other.
struct Node {
  Node(asio::io_context& io, std::string nodeId)
      : strand(asio::make_strand(io)), socket(strand), timer(strand), id(std::move(nodeId)) {}

  asio::strand<asio::io_context::executor_type> strand;
  tcp::socket socket;
  asio::steady_timer timer;
  std::string id;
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
    nodes_.reserve(options.Ids.size());
    for (const auto& id : options.Ids) nodes_.push_back(std::make_unique<Node>(io_, id));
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
    return report;
  }

 private:
  asio::awaitable<void> runNode(Node& node) {
    if (stopping()) co_return;
    auto [connectError] = co_await node.socket.async_connect(options_.Endpoint, kAwait);
    if (connectError) {
      fail(node, "connect", connectError);
      co_return;
    }
    connected_.fetch_add(1);
    open_.fetch_add(1);
    struct Closer {
      Node& node;
      std::atomic<std::size_t>& open;
      ~Closer() {
        error_code ignored;
        node.socket.shutdown(tcp::socket::shutdown_send, ignored);
        node.socket.close(ignored);
        open.fetch_sub(1);
      }
    } closer{node, open_};
    if (stopping()) co_return;

    if (options_.NoDelay) {
      error_code ec;
      node.socket.set_option(tcp::no_delay(true), ec);
      if (ec) {
        fail(node, "set TCP_NODELAY", ec);
        co_return;
      }
    }
    // Its own write, so that nothing else can share a segment with it.
    auto [handshakeError, handshakeWritten] =
        co_await asio::async_write(node.socket, asio::buffer(node.id), kAwait);
    handshakeBytes_.fetch_add(handshakeWritten);
    if (handshakeError) {
      fail(node, "handshake", handshakeError);
      co_return;
    }
    // The relay takes its whole first read as the handshake: data must not join the ID there.
    if (options_.HandshakeGap.count() > 0) {
      node.timer.expires_after(options_.HandshakeGap);
      co_await node.timer.async_wait(kAwait);
    }
    if (options_.Mode == SendMode::kPaced) {
      co_await sendPaced(node);
    } else {
      co_await sendBulk(node);
    }
  }

  asio::awaitable<void> sendBulk(Node& node) {
    bool more = true;
    while (more && !stopping()) more = co_await writeData(node);
  }

  asio::awaitable<void> sendPaced(Node& node) {
    PacingSchedule schedule(Clock::now(), options_.Rate);
    while (!stopping()) {
      const auto slot = schedule.Next(Clock::now());
      late_.fetch_add(slot.Skipped);
      if (slot.At > Clock::now()) {
        node.timer.expires_at(slot.At);
        co_await node.timer.async_wait(kAwait);
        if (stopping()) co_return;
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
    }
    // What this node could not write, another node still may.
    if (written < want) refund(want - written);
    if (ec) {
      fail(node, "write", ec);
      co_return false;
    }
    co_return true;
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
  return fmt::format(
      "meshload: nodes={} connected={} bytes={} writes={} handshake_bytes={} errors={} late={} "
      "seconds={:.3f} mb_per_s={:.2f}",
      r.NodeCount, r.Connected, r.Bytes, r.Writes, r.HandshakeBytes, r.Errors, r.Late, r.Seconds,
      r.BytesPerSecond() / kMegabyte);
}

std::string FormatJson(const Report& r) {
  return fmt::format(
      R"({{"node_count":{},"connected":{},"bytes":{},"writes":{},"handshake_bytes":{},)"
      R"("errors":{},"late":{},"seconds":{:.6f},"bytes_per_second":{:.1f}}})",
      r.NodeCount, r.Connected, r.Bytes, r.Writes, r.HandshakeBytes, r.Errors, r.Late, r.Seconds,
      r.BytesPerSecond());
}

std::string FormatProgress(const Progress& now, const Progress& previous, std::size_t nodes) {
  const double interval = now.Seconds - previous.Seconds;
  const double rate =
      interval > 0 ? static_cast<double>(now.Bytes - previous.Bytes) / interval / kMegabyte : 0.0;
  return fmt::format("meshload: {:7.1f} s  {}/{} nodes connected  {:.1f} MB sent  {:.1f} MB/s",
                     now.Seconds, now.Open, nodes, static_cast<double>(now.Bytes) / kMegabyte,
                     rate);
}

int ExitStatus(const Report& report) { return report.Errors > 0 ? 1 : 0; }

}  // namespace vrx::meshload
