#include "platform/platform.h"

#include <csignal>
#include <cstdint>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>

#include <condition_variable>
#include <mutex>

#include "platform/utf16.h"
#else
#include <unistd.h>

#include <cerrno>
#endif

namespace vrx::platform {

#ifdef _WIN32

Result<std::string> HomeDir() {
  // The wide form: a profile path may hold any character, the ANSI code page only some.
  const wchar_t* home = ::_wgetenv(L"USERPROFILE");
  if (home == nullptr || *home == L'\0') return Fail(Errorf("%userprofile% is not defined"));
  return ToUTF8(home);
}

namespace {

struct StopState {
  std::mutex mu;
  std::condition_variable changed;
  bool finished = false;  // guarded by mu
  std::chrono::milliseconds grace{0};
};

StopState& stopState() {
  static StopState state;
  return state;
}

// Console events become the two stop signals. For the three that end the session Windows ends the
// process once the handler returns, so the handler waits for the orderly stop first.
BOOL WINAPI consoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      std::raise(SIGINT);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      std::raise(SIGTERM);
      auto& state = stopState();
      std::unique_lock lock(state.mu);
      // A little past the stop's own deadline, so that its "Shutdown error" line can be written.
      state.changed.wait_for(lock, state.grace + std::chrono::seconds(1),
                             [&] { return state.finished; });
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

bool HandleConsoleEvent(unsigned long event) { return consoleEvent(event) != 0; }

void AddStopSignals(boost::asio::signal_set& signals, std::chrono::milliseconds stopGrace) {
  signals.add(SIGINT);
  signals.add(SIGTERM);
  {
    const std::lock_guard lock(stopState().mu);
    stopState().grace = stopGrace;
  }
  ::SetConsoleCtrlHandler(consoleEvent, TRUE);
}

void StopFinished() {
  auto& state = stopState();
  {
    const std::lock_guard lock(state.mu);
    state.finished = true;
  }
  state.changed.notify_all();
}

void WriteStandardError(std::string_view text) {
  const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
  while (!text.empty()) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1U << 30U));
    if (::WriteFile(err, text.data(), chunk, &written, nullptr) == 0 || written == 0) return;
    text.remove_prefix(written);
  }
}

namespace {

constexpr std::int64_t kFileTimeEpochOffset = 11644473600;  // 1601-01-01 to 1970-01-01, seconds
constexpr std::int64_t kTicksPerSecond = 10000000;          // FILETIME counts 100 ns

bool toSystemTime(std::int64_t seconds, SYSTEMTIME& out) {
  // FILETIME holds 63 bits of 100 ns ticks from 1601.
  constexpr std::int64_t kLast = INT64_MAX / kTicksPerSecond - kFileTimeEpochOffset;
  if (seconds < -kFileTimeEpochOffset || seconds > kLast) return false;
  const auto ticks = static_cast<std::uint64_t>(seconds + kFileTimeEpochOffset) *
                     static_cast<std::uint64_t>(kTicksPerSecond);
  FILETIME ft{static_cast<DWORD>(ticks & 0xFFFFFFFFU), static_cast<DWORD>(ticks >> 32U)};
  return ::FileTimeToSystemTime(&ft, &out) != 0;
}

std::int64_t secondsOf(const SYSTEMTIME& st) {
  FILETIME ft{};
  ::SystemTimeToFileTime(&st, &ft);
  const std::uint64_t ticks = (std::uint64_t{ft.dwHighDateTime} << 32U) | ft.dwLowDateTime;
  return static_cast<std::int64_t>(ticks / kTicksPerSecond) - kFileTimeEpochOffset;
}

// The offset at `t` by the zone's rules for that year; outside what Windows can convert (before
// 1601, after 30827) the zone's standard offset.
long offsetAt(std::int64_t t) {
  SYSTEMTIME utc{};
  TIME_ZONE_INFORMATION zone{};
  if (!toSystemTime(t, utc)) {
    if (::GetTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) return 0;
    return -zone.Bias * 60L;
  }
  // The year's own rules where the system keeps a history of them.
  if (::GetTimeZoneInformationForYear(utc.wYear, nullptr, &zone) == 0 &&
      ::GetTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) {
    return 0;
  }
  SYSTEMTIME local{};
  if (::SystemTimeToTzSpecificLocalTime(&zone, &utc, &local) == 0) return -zone.Bias * 60L;
  return static_cast<long>(secondsOf(local) - t);
}

}  // namespace

long UtcOffset(std::time_t t) { return offsetAt(static_cast<std::int64_t>(t)); }

std::tm LocalTime(std::time_t t) {
  const std::int64_t local = static_cast<std::int64_t>(t) + offsetAt(static_cast<std::int64_t>(t));
  std::tm out{};
  SYSTEMTIME st{};
  if (!toSystemTime(local, st)) return out;
  out.tm_year = st.wYear - 1900;
  out.tm_mon = st.wMonth - 1;
  out.tm_mday = st.wDay;
  out.tm_hour = st.wHour;
  out.tm_min = st.wMinute;
  out.tm_sec = st.wSecond;
  out.tm_wday = st.wDayOfWeek;
  return out;
}

#else

Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Fail(Errorf("$HOME is not defined"));
  return std::string(home);
}

void AddStopSignals(boost::asio::signal_set& signals, std::chrono::milliseconds /*stopGrace*/) {
  signals.add(SIGINT);
  signals.add(SIGTERM);
}

void StopFinished() {}

void WriteStandardError(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::tm LocalTime(std::time_t t) {
  std::tm local{};
  ::localtime_r(&t, &local);
  return local;
}

long UtcOffset(std::time_t t) { return LocalTime(t).tm_gmtoff; }

#endif

std::string SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(signal);
  }
}

}  // namespace vrx::platform
