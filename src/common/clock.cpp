#include "common/clock.h"

namespace vrx {

TimePoint Now() noexcept {
  return TimePoint{std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
}

}  // namespace vrx
