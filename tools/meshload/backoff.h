#pragma once

#include <chrono>
#include <cstdint>

namespace vrx::meshload {

/// The waits of one node between redials: exponential back-off with full jitter. Each delay is
/// drawn uniformly from [0, ceiling], and each draw then doubles the ceiling up to its cap; Reset
/// starts over once a connection has stayed up. The randomness matters more than the doubling:
/// nodes that lost the same relay at the same moment must not all redial at the same moment.
class Backoff {
 public:
  using Duration = std::chrono::microseconds;

  /// `first` and `cap` are above zero; a cap below `first` caps the first ceiling too. Nodes get
  /// different seeds so that their delays differ.
  Backoff(Duration first, Duration cap, std::uint64_t seed);

  /// The delay before the next redial, at most Ceiling(); the ceiling then doubles up to the cap.
  Duration Next();

  /// The ceiling back to where it started.
  void Reset();

  [[nodiscard]] Duration Ceiling() const { return ceiling_; }

 private:
  // SplitMix64: eight bytes of state per node, where a Mersenne twister would take 2.5 KB.
  std::uint64_t random();

  Duration first_;
  Duration cap_;
  Duration ceiling_;
  std::uint64_t state_;
};

}  // namespace vrx::meshload
