#include "platform/platform.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <utility>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <condition_variable>
#include <initializer_list>
#include <mutex>

#include "platform/utf16.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <initializer_list>
#include <memory>
#endif

namespace vrx::platform {

#ifdef _WIN32

namespace {

// A handle that names an open object. A started process may be handed nothing (NULL), the error
// value, or a value that some other process closed: GetFileType tells the last one apart.
bool usableHandle(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  ::SetLastError(NO_ERROR);
  return ::GetFileType(handle) != FILE_TYPE_UNKNOWN || ::GetLastError() == NO_ERROR;
}

// While it lives, a C runtime call on a closed descriptor fails with an error value instead of
// ending the process, which is what the runtime's own handler of invalid parameters may do.
class QuietInvalidParameters {
 public:
  QuietInvalidParameters() : previous_(::_set_invalid_parameter_handler(ignore)) {}
  ~QuietInvalidParameters() { ::_set_invalid_parameter_handler(previous_); }
  QuietInvalidParameters(const QuietInvalidParameters&) = delete;
  QuietInvalidParameters& operator=(const QuietInvalidParameters&) = delete;

 private:
  static void __cdecl ignore(const wchar_t* /*expression*/, const wchar_t* /*function*/,
                             const wchar_t* /*file*/, unsigned int /*line*/,
                             uintptr_t /*reserved*/) {}
  _invalid_parameter_handler previous_;
};

}  // namespace

void OpenStandardDescriptors() {
  for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    if (usableHandle(::GetStdHandle(which))) continue;
    const HANDLE null =
        ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (null == INVALID_HANDLE_VALUE) continue;
    if (::SetStdHandle(which, null) == 0) ::CloseHandle(null);
  }
  // The runtime's descriptors 0-2 are its own table: -1 when one was closed, -2 when the process
  // started without a handle for it. Either would let the next _open take its number.
  const QuietInvalidParameters quiet;
  for (int fd = 0; fd <= 2; ++fd) {
    const intptr_t handle = ::_get_osfhandle(fd);
    if (handle != -1 && handle != -2) continue;
    const int null = ::_wopen(L"NUL", _O_RDWR | _O_BINARY);
    if (null < 0) continue;
    if (null != fd) {
      ::_dup2(null, fd);
      ::_close(null);
    }
  }
}

Result<std::string> HomeDir() {
  // The wide form: a profile path may hold any character, the ANSI code page only some.
  const wchar_t* home = ::_wgetenv(L"USERPROFILE");
  if (home == nullptr || *home == L'\0') return Fail(Errorf("%userprofile% is not defined"));
  return ToUTF8(home);
}

namespace {

// Capacity one: the first signal waits to be read, later ones find it full and are dropped.
using SignalQueue =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

// The console handler is a plain function that Windows may call at any moment, also before a
// subscription and after it: what it needs lives here, for the life of the process.
struct ConsoleState {
  std::mutex mu;
  std::condition_variable changed;
  SignalQueue* subscriber = nullptr;   // guarded by mu
  int pending = 0;                     // guarded by mu: a requested stop that found none
  bool finished = false;               // guarded by mu
  std::chrono::milliseconds grace{0};  // guarded by mu
};

ConsoleState& consoleState() {
  static auto* state = new ConsoleState;  // never destroyed: the handler may outlive main
  return *state;
}

void deliver(int signal);

// Console events become the two stop signals, handed to the subscriber directly rather than
// through the C runtime's raise(): there a second Ctrl+C that came while the runtime had reset
// SIGINT to its default (it does so before every handler call) ended the process with status 3.
BOOL WINAPI consoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      deliver(SIGINT);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      deliver(SIGTERM);
      auto& state = consoleState();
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

void deliver(int signal) {
  auto& state = consoleState();
  const std::lock_guard lock(state.mu);
  if (state.subscriber != nullptr) {
    (void)state.subscriber->try_send(boost::system::error_code{}, signal);
  }
}

}  // namespace

struct StopSignals::State {
  explicit State(const boost::asio::any_io_executor& executor) : queue(executor, 1) {}
  SignalQueue queue;
};

StopSignals::StopSignals(const boost::asio::any_io_executor& executor,
                         std::chrono::milliseconds stopGrace)
    : state_(std::make_shared<State>(executor)) {
  auto& console = consoleState();
  {
    const std::lock_guard lock(console.mu);
    console.subscriber = &state_->queue;
    console.grace = stopGrace;
    if (console.pending != 0) {
      (void)state_->queue.try_send(boost::system::error_code{}, std::exchange(console.pending, 0));
    }
  }
  ::SetConsoleCtrlHandler(consoleEvent, TRUE);
}

StopSignals::~StopSignals() {
  // The handler stays installed, so a late event is swallowed instead of ending the process.
  auto& console = consoleState();
  const std::lock_guard lock(console.mu);
  if (console.subscriber == &state_->queue) console.subscriber = nullptr;
}

boost::asio::awaitable<std::optional<int>> StopSignals::Wait() {
  auto [ec, signal] =
      co_await state_->queue.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return signal;
}

bool HandleConsoleEvent(unsigned long event) { return consoleEvent(event) != 0; }

void RequestStop(int signal) {
  auto& state = consoleState();
  const std::lock_guard lock(state.mu);
  if (state.subscriber != nullptr) {
    (void)state.subscriber->try_send(boost::system::error_code{}, signal);
  } else if (state.pending == 0) {
    state.pending = signal;
  }
}

struct ReloadSignals::State {};

ReloadSignals::ReloadSignals(const boost::asio::any_io_executor& /*executor*/) {}
ReloadSignals::~ReloadSignals() = default;
boost::asio::awaitable<bool> ReloadSignals::Wait() { co_return false; }

void StopFinished() {
  auto& state = consoleState();
  {
    const std::lock_guard lock(state.mu);
    state.finished = true;
  }
  state.changed.notify_all();
}

void HoldSignals() {}

std::size_t WriteStandardError(std::string_view text) {
  const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return 0;
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1U << 30U));
    // A console in selection mode holds this call until the selection ends.
    if (::WriteFile(err, text.data() + done, chunk, &written, nullptr) == 0 || written == 0) {
      break;
    }
    done += written;
  }
  return done;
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

std::vector<std::string> Arguments(int /*argc*/, char** /*argv*/) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> out;
  if (wide == nullptr) return out;
  for (int i = 1; i < count; ++i) out.push_back(ToUTF8(wide[i]));
  ::LocalFree(static_cast<void*>(wide));
  return out;
}

#else

void OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Those below `fd` are open by now, so the lowest free number open() takes is `fd` itself.
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) return;
    if (null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

std::vector<std::string> Arguments(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
}

Result<std::string> HomeDir() {
  // Read while the process starts, before anything could change the environment.
  const char* home = std::getenv("HOME");  // NOLINT(concurrency-mt-unsafe)
  if (home == nullptr || *home == '\0') return Fail(Errorf("$HOME is not defined"));
  return std::string(home);
}

namespace {

// A set of signals caught for the rest of the process. Asio gives a signal back to its default
// action when its last set goes, and the default of all three ends the process: so before the
// set goes they are blocked on this thread (the only one left by then), and once it has gone
// they are ignored.
struct CaughtSignals {
  CaughtSignals(const boost::asio::any_io_executor& executor, std::initializer_list<int> numbers)
      : set(std::make_unique<boost::asio::signal_set>(executor)) {
    for (const int n : numbers) {
      set->add(n);
      ::sigaddset(&mask, n);
    }
  }
  ~CaughtSignals() {
    ::pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    set.reset();
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;  // NOLINT(cppcoreguidelines-pro-type-union-access)
    for (const int n : {SIGINT, SIGTERM, SIGHUP}) {
      if (::sigismember(&mask, n) == 1) ::sigaction(n, &ignore, nullptr);
    }
  }
  CaughtSignals(const CaughtSignals&) = delete;
  CaughtSignals& operator=(const CaughtSignals&) = delete;

  sigset_t mask = emptySet();
  // A signal that has come stays queued in the set until read; more of the same are merged.
  std::unique_ptr<boost::asio::signal_set> set;

 private:
  static sigset_t emptySet() {
    sigset_t s;
    ::sigemptyset(&s);
    return s;
  }
};

}  // namespace

struct StopSignals::State {
  explicit State(const boost::asio::any_io_executor& executor)
      : caught(executor, {SIGINT, SIGTERM}) {}
  CaughtSignals caught;
};

StopSignals::StopSignals(const boost::asio::any_io_executor& executor,
                         std::chrono::milliseconds /*stopGrace*/)
    : state_(std::make_shared<State>(executor)) {}

StopSignals::~StopSignals() = default;

boost::asio::awaitable<std::optional<int>> StopSignals::Wait() {
  auto state = state_;
  auto [ec, signal] =
      co_await state->caught.set->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return signal;
}

void StopFinished() {}

void HoldSignals() {
  sigset_t held;
  ::sigemptyset(&held);
  for (const int n : {SIGINT, SIGTERM, SIGHUP}) ::sigaddset(&held, n);
  ::pthread_sigmask(SIG_BLOCK, &held, nullptr);
}

struct ReloadSignals::State {
  explicit State(const boost::asio::any_io_executor& executor) : caught(executor, {SIGHUP}) {}
  CaughtSignals caught;
};

ReloadSignals::ReloadSignals(const boost::asio::any_io_executor& executor)
    : state_(std::make_shared<State>(executor)) {}

ReloadSignals::~ReloadSignals() = default;

boost::asio::awaitable<bool> ReloadSignals::Wait() {
  auto state = state_;
  auto [ec, signal] =
      co_await state->caught.set->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !ec;
}

std::size_t WriteStandardError(std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    // Another process may share the open file and have made it non-blocking.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd out{.fd = STDERR_FILENO, .events = POLLOUT, .revents = 0};
      if (::poll(&out, 1, -1) >= 0 || errno == EINTR) continue;
    }
    break;  // nowhere left to report a failing standard error
  }
  return done;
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
