#pragma once

#include <chrono>

namespace vrx {

/// A moment as both clocks saw it: the wall-clock time is what gets reported, the monotonic
/// reading is what elapsed times (uptime, silence) are measured on, so that setting the system
/// clock never makes a node stale or an uptime jump.
struct TimePoint {
  std::chrono::system_clock::time_point Wall{};
  std::chrono::steady_clock::time_point Mono{};

  /// True for a default-made time point, one that was never set.
  [[nodiscard]] bool IsZero() const noexcept {
    return Wall == std::chrono::system_clock::time_point{} &&
           Mono == std::chrono::steady_clock::time_point{};
  }
  friend bool operator==(const TimePoint&, const TimePoint&) = default;
};

/// Reads both clocks, one right after the other.
TimePoint Now() noexcept;

}  // namespace vrx
