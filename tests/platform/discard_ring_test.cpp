// The io_uring data phase on its own: every byte counted in frames of at most 65599 bytes, and
// each way a stream ends (the peer's end, silence, a reset, a cancellation, the ring's shutdown).
#include "platform/discard_ring.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/net.h"
#include "support/wait.h"

namespace vrx::platform {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using test::WaitFor;

// What the ring handed over, per tag.
class Counts final : public DiscardCounter {
 public:
  struct Tally {
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;
    std::uint64_t batches = 0;
  };
  void Count(std::span<const DiscardTally> tallies) override {
    const std::lock_guard lock(mu_);
    ++calls_;
    for (const auto& t : tallies) {
      auto& c = counts_[t.Tag];
      c.frames += t.Frames;
      c.bytes += t.Bytes;
      ++c.batches;
      EXPECT_GT(t.Frames, 0U);
      EXPECT_LE(t.Bytes, t.Frames * kMaxDiscard);
    }
  }
  /// How many batches were handed over, each with the tallies of every stream that took frames.
  std::uint64_t Calls() const {
    const std::lock_guard lock(mu_);
    return calls_;
  }
  Tally Of(const void* tag) const {
    const std::lock_guard lock(mu_);
    const auto it = counts_.find(tag);
    return it == counts_.end() ? Tally{} : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<const void*, Tally> counts_;
  std::uint64_t calls_ = 0;
};

// A connected pair on loopback: `server` is the side the ring reads.
struct Pair {
  explicit Pair(asio::io_context& io) : client(io), server(io) {
    tcp::acceptor acceptor(io);
    EXPECT_FALSE(Listen(acceptor, {asio::ip::make_address("127.0.0.1"), 0}));
    client.connect(acceptor.local_endpoint());
    server = acceptor.accept();
  }
  tcp::socket client;
  tcp::socket server;
};

class DiscardRingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reaped on this thread, whenever the test runs `io`.
    auto opened = DiscardRing::Open(io.get_executor());
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    ring = std::move(*opened);
  }

  // Starts discarding on `socket`; the end lands in `end`.
  void discard(tcp::socket& socket, const void* tag, std::optional<error_code>& end,
               DiscardRing::Duration silence = 10s, asio::cancellation_signal* cancel = nullptr) {
    auto done = [&end](error_code ec) { end = ec; };
    if (cancel != nullptr) {
      ring->AsyncDiscard(socket, counts, tag, silence,
                         asio::bind_cancellation_slot(cancel->slot(), done));
    } else {
      ring->AsyncDiscard(socket, counts, tag, silence, done);
    }
  }

  // Runs the context until `end` is set or 10 s pass.
  void runUntil(const std::optional<error_code>& end) {
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (!end && std::chrono::steady_clock::now() < giveUp) {
      io.restart();
      io.run_for(20ms);
    }
  }

  asio::io_context io;
  Counts counts;
  std::shared_ptr<DiscardRing> ring;
};

struct WritesCase {
  const char* name;
  std::vector<std::size_t> writes;
  friend void PrintTo(const WritesCase& c, std::ostream* os) { *os << c.name; }
};

class DiscardRingWritesTest : public DiscardRingTest,
                              public ::testing::WithParamInterface<WritesCase> {};

TEST_P(DiscardRingWritesTest, CountsEveryByteSentInFramesThenTheEnd) {
  Pair pair(io);
  std::size_t total = 0;
  for (const auto w : GetParam().writes) total += w;
  std::optional<error_code> end;
  const int tag = 0;
  discard(pair.server, &tag, end);
  std::thread writer([&pair, writes = GetParam().writes] {
    for (const auto w : writes) asio::write(pair.client, asio::buffer(std::vector<char>(w, 'x')));
    pair.client.shutdown(tcp::socket::shutdown_send);
  });
  runUntil(end);
  writer.join();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, asio::error::eof) << end->message();
  const auto c = counts.Of(&tag);
  EXPECT_EQ(c.bytes, total);
  EXPECT_GE(c.frames, (total + kMaxDiscard - 1) / kMaxDiscard);
  // The socket has its descriptor back, open.
  EXPECT_TRUE(pair.server.is_open());
}

INSTANTIATE_TEST_SUITE_P(Cases, DiscardRingWritesTest,
                         ::testing::Values(WritesCase{"nothing", {}}, WritesCase{"one_byte", {1}},
                                           WritesCase{"exactly_one_frame", {65599}},
                                           WritesCase{"one_byte_over_a_frame", {65600}},
                                           WritesCase{"many_writes",
                                                      std::vector<std::size_t>(64, 65536)}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(DiscardRingTest, SilenceEndsTheStreamTimedOutAfterWhatCame) {
  Pair pair(io);
  std::optional<error_code> end;
  const int tag = 0;
  const auto start = std::chrono::steady_clock::now();
  discard(pair.server, &tag, end, 300ms);
  asio::write(pair.client, asio::buffer(std::string(10, 'x')));
  runUntil(end);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, asio::error::timed_out);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(counts.Of(&tag).bytes, 10U);
  // Nothing was closed: the peer's connection is still open until the socket's owner decides.
  EXPECT_TRUE(pair.server.is_open());
}

TEST_F(DiscardRingTest, AResetIsTheReceiveError) {
  Pair pair(io);
  std::optional<error_code> end;
  const int tag = 0;
  discard(pair.server, &tag, end);
  asio::write(pair.client, asio::buffer(std::string(5, 'x')));
  pair.client.set_option(asio::socket_base::linger(true, 0));
  pair.client.close();  // a close with linger 0 sends RST
  runUntil(end);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, asio::error::connection_reset) << end->message();
}

TEST_F(DiscardRingTest, ACancelledStreamEndsAbortedAndItsSocketReadsOn) {
  Pair pair(io);
  std::optional<error_code> end;
  asio::cancellation_signal cancel;
  const int tag = 0;
  discard(pair.server, &tag, end, 10s, &cancel);
  asio::write(pair.client, asio::buffer(std::string(1000, 'x')));
  // Once the ring has counted what came, the stream is cancelled.
  const auto giveUp = std::chrono::steady_clock::now() + 5s;
  while (counts.Of(&tag).bytes < 1000 && std::chrono::steady_clock::now() < giveUp) {
    io.run_for(5ms);
  }
  ASSERT_EQ(counts.Of(&tag).bytes, 1000U);
  cancel.emit(asio::cancellation_type::terminal);
  runUntil(end);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, asio::error::operation_aborted);
  // The socket is Asio's again: an ordinary read takes what comes next.
  asio::write(pair.client, asio::buffer(std::string("after")));
  std::string after(5, '\0');
  asio::read(pair.server, asio::buffer(after));
  EXPECT_EQ(after, "after");
}

TEST_F(DiscardRingTest, ManyStreamsEachCountedUnderItsOwnTag) {
  constexpr int kStreams = 50;
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<std::optional<error_code>> ends(kStreams);
  std::vector<int> tags(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    pairs.push_back(std::make_unique<Pair>(io));
    discard(pairs.back()->server, &tags[static_cast<std::size_t>(i)],
            ends[static_cast<std::size_t>(i)]);
  }
  std::thread writer([&pairs] {
    for (int round = 0; round < 20; ++round) {
      for (int i = 0; i < kStreams; ++i) {
        const std::size_t size = 100 + static_cast<std::size_t>(i);
        asio::write(pairs[static_cast<std::size_t>(i)]->client,
                    asio::buffer(std::vector<char>(size, 'x')));
      }
    }
    for (auto& p : pairs) p->client.shutdown(tcp::socket::shutdown_send);
  });
  for (auto& end : ends) runUntil(end);
  writer.join();
  for (int i = 0; i < kStreams; ++i) {
    const auto u = static_cast<std::size_t>(i);
    ASSERT_TRUE(ends[u].has_value()) << i;
    EXPECT_EQ(*ends[u], asio::error::eof) << i;
    EXPECT_EQ(counts.Of(&tags[u]).bytes, 20U * (100U + u)) << i;
  }
}

// A quiet ring counts a frame within a few milliseconds, its longest window, and not as late as
// the kernel would signal an eventfd for deferred completions (some 20-40 ms, which a ring woken
// by one counted each quiet frame).
TEST_F(DiscardRingTest, AnIdleRingCountsAFrameAtOnce) {
  Pair pair(io);
  const int tag = 0;
  std::atomic<bool> ended{false};
  ring->AsyncDiscard(pair.server, counts, &tag, 10s, [&ended](error_code) { ended = true; });
  auto work = asio::make_work_guard(io);
  std::thread reaper([this] { io.run(); });
  std::vector<std::chrono::steady_clock::duration> took;
  for (std::uint64_t i = 1; i <= 15; ++i) {
    const auto start = std::chrono::steady_clock::now();
    asio::write(pair.client, asio::buffer(std::string(1, 'x')));
    const bool counted = WaitFor([&] { return counts.Of(&tag).bytes == i; });
    took.push_back(std::chrono::steady_clock::now() - start);
    if (!counted) break;
  }
  pair.client.shutdown(tcp::socket::shutdown_send);
  EXPECT_TRUE(WaitFor([&] { return ended.load(); }));
  work.reset();
  io.stop();
  reaper.join();
  ASSERT_EQ(took.size(), 15U);
  std::sort(took.begin(), took.end());
  EXPECT_LT(took[took.size() / 2], 10ms);
}

// Steady traffic from many streams is taken in turns, one batch per window for all of them,
// rather than a wake and a batch for each few completions: there are never more batches than
// windows that passed, however many frames came.
TEST_F(DiscardRingTest, SteadyTrafficFromManyStreamsIsTakenOnePerWindow) {
  constexpr int kStreams = 16;
  std::vector<std::unique_ptr<Pair>> pairs;
  std::array<int, kStreams> tags{};
  std::atomic<int> ended{0};
  for (int i = 0; i < kStreams; ++i) {
    pairs.push_back(std::make_unique<Pair>(io));
    ring->AsyncDiscard(pairs.back()->server, counts, &tags[static_cast<std::size_t>(i)], 10s,
                       [&ended](error_code) { ++ended; });
  }
  auto work = asio::make_work_guard(io);
  std::thread reaper([this] { io.run(); });
  // Every stream gets a small write every quarter of a window, for 200 windows.
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t rounds = 0;
  while (std::chrono::steady_clock::now() - start < 200 * DiscardRing::kBatchWindow) {
    for (auto& p : pairs) asio::write(p->client, asio::buffer(std::string(100, 'x')));
    ++rounds;
    std::this_thread::sleep_for(DiscardRing::kBatchWindow / 4);  // the pace of the writes
  }
  for (auto& p : pairs) p->client.shutdown(tcp::socket::shutdown_send);
  EXPECT_TRUE(WaitFor([&] { return ended.load() == kStreams; }));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  work.reset();
  io.stop();
  reaper.join();

  std::uint64_t frames = 0;
  for (const auto& tag : tags) {
    EXPECT_EQ(counts.Of(&tag).bytes, rounds * 100);
    frames += counts.Of(&tag).frames;
  }
  const auto windows = static_cast<std::uint64_t>(elapsed / DiscardRing::kBatchWindow);
  EXPECT_LE(counts.Calls(), windows + kStreams) << frames << " frames in " << windows << " windows";
}

// A stream still running when the ring goes never completes: its handler goes, uncalled.
TEST_F(DiscardRingTest, ShutdownDropsStreamsStillRunning) {
  Pair pair(io);
  std::optional<error_code> end;
  const int tag = 0;
  discard(pair.server, &tag, end);
  io.run_for(50ms);
  ring->Shutdown();
  io.run_for(50ms);
  EXPECT_FALSE(end.has_value());
}

}  // namespace
}  // namespace vrx::platform
