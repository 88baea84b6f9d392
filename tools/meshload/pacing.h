#pragma once

#include <chrono>
#include <cstdint>

namespace vrx::meshload {

/// The send times of one paced node: slot k is due at start + k / rate, always computed from k so
/// that rounding never accumulates. A node that falls behind sends one frame at once for the
/// newest slot already due and skips the older ones, instead of bursting to catch up.
class PacingSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  struct Slot {
    std::uint64_t Index = 0;
    Clock::time_point At;       ///< when the frame is due; in the past when the node is behind
    std::uint64_t Skipped = 0;  ///< older slots given up on the way to this one
  };

  /// `rate` is in frames per second and above zero.
  PacingSchedule(Clock::time_point start, double rate);

  [[nodiscard]] Clock::time_point Due(std::uint64_t index) const;

  /// The slot to send next, given that the previous one has been sent and it is `now`.
  Slot Next(Clock::time_point now);

 private:
  // The newest slot due at or before `now`; `now` is not before the start.
  [[nodiscard]] std::uint64_t newestDue(Clock::time_point now) const;

  Clock::time_point start_;
  double rate_;
  std::uint64_t next_ = 0;
};

}  // namespace vrx::meshload
