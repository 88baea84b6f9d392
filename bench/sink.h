// What the sink's two engines share: the read size, the totals, and the io_uring engine that
// bench/sink_uring.cpp holds (the epoll loops live in bench/sink.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace vrx::bench {

/// Bytes asked for by every read: more than any write meshload makes, so one read can take it all.
inline constexpr std::size_t kReadSize = 65599;

/// What the loops read, added up once they have ended.
struct SinkTotals {
  std::uint64_t bytes = 0;
  std::uint64_t reads = 0;
};

/// The counting sink on io_uring: one ring per thread; the first ring accepts and hands the
/// connections to the rings in turn. Fails the process on a set-up error, as the epoll loops do.
class UringSink {
 public:
  UringSink(int listener, bool copy, unsigned threads);
  ~UringSink();
  UringSink(const UringSink&) = delete;
  UringSink& operator=(const UringSink&) = delete;

  /// Stops accepting; the rings go on until every open connection has ended.
  void Stop();
  /// Waits for the rings to end (after Stop) and returns what they read.
  SinkTotals Join();

  struct Shared;  // what the rings share (bench/sink_uring.cpp)

 private:
  std::unique_ptr<Shared> shared_;
  std::vector<std::thread> threads_;
};

}  // namespace vrx::bench
