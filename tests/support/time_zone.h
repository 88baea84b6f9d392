#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "support/scoped_env.h"

namespace vrx::test {

/// Puts the test process in a time zone for the object's lifetime. On POSIX that is TZ (a POSIX
/// rule such as "IST-5:30" or a zone name) and tzset. A Windows process takes its zone from the
/// system when it starts, so there `Enter` only says whether the process was started in `zone`:
/// the test runner starts such tests under wine with TZ (which wine turns into the matching
/// Windows zone) and VRX_TEST_ZONE set to the same text.
class TimeZone {
 public:
  TimeZone() = default;
  ~TimeZone() {
    if (env_) {
      env_.reset();
#ifndef _WIN32
      ::tzset();
#endif
    }
  }
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;

  /// True when the process now runs in `zone`; false when it cannot (skip the test then).
  bool Enter(const std::string& zone) {
#ifdef _WIN32
    const char* started = std::getenv("VRX_TEST_ZONE");
    return started != nullptr && zone == started;
#else
    env_.emplace("TZ", zone);
    ::tzset();
    return true;
#endif
  }

 private:
  std::optional<ScopedEnv> env_;
};

}  // namespace vrx::test
