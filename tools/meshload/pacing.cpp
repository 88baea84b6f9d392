/*
 * Works out when a paced node's frames are due: Next() hands out slots in rising order, and for a
 * late caller newestDue() finds the slot to jump to.
 */
#include "meshload/pacing.h"

#include <cmath>

namespace vrx::meshload {

PacingSchedule::PacingSchedule(Clock::time_point start, double rate) : start_(start), rate_(rate) {}

PacingSchedule::Clock::time_point PacingSchedule::Due(std::uint64_t index) const {
  const double seconds = static_cast<double>(index) / rate_;
  return start_ + std::chrono::round<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::uint64_t PacingSchedule::newestDue(Clock::time_point now) const {
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  auto index = static_cast<std::uint64_t>(std::floor(elapsed * rate_));
  // The estimate can be one off either way where the double rounding differs from Due's.
  while (Due(index + 1) <= now) ++index;
  while (index > 0 && Due(index) > now) --index;
  return index;
}

PacingSchedule::Slot PacingSchedule::Next(Clock::time_point now) {
  Slot slot{.Index = next_, .At = Due(next_), .Skipped = 0};
  // At 100 frames per second with next_ at 1, a call 35 ms after the start finds slot 3 newest and
  // returns Index 3 with Skipped 2.
  if (now > slot.At) {
    const std::uint64_t newest = newestDue(now);
    if (newest > slot.Index) {
      slot.Skipped = newest - slot.Index;
      slot.Index = newest;
      slot.At = Due(newest);
    }
  }
  next_ = slot.Index + 1;
  return slot;
}

}  // namespace vrx::meshload
