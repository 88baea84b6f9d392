#include "meshload/backoff.h"

#include <algorithm>

namespace vrx::meshload {

Backoff::Backoff(Duration first, Duration cap, std::uint64_t seed)
    : first_(std::min(first, cap)), cap_(cap), ceiling_(first_), state_(seed) {}

std::uint64_t Backoff::random() {
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27U)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31U);
}

Backoff::Duration Backoff::Next() {
  // Inclusive of the ceiling: ceiling + 1 possible microsecond values. The modulo's bias is far
  // below anything a delay could show.
  const auto span = static_cast<std::uint64_t>(ceiling_.count()) + 1;
  const Duration delay(static_cast<Duration::rep>(random() % span));
  ceiling_ = std::min(ceiling_ * 2, cap_);
  return delay;
}

void Backoff::Reset() { ceiling_ = first_; }

}  // namespace vrx::meshload
