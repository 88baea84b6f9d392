#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// What the relay needs of the operating system beyond sockets and files, in one place. Windows and
// POSIX differ here and nowhere else.
namespace vrx::platform {

/// The environment variable that names the user's home directory.
#ifdef _WIN32
inline constexpr const char* HomeVariable = "USERPROFILE";
#else
inline constexpr const char* HomeVariable = "HOME";
#endif

/// The system and machine the executable was built for, as the release archives name them:
/// "linux-x86_64", "windows-x86_64".
inline constexpr std::string_view Target =
#if defined(_WIN32)
    "windows-"
#elif defined(__linux__)
    "linux-"
#else
    "unknown-"
#endif
#if defined(__x86_64__) || defined(_M_X64)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#else
    "unknown";
#endif

/// Puts the null device on each standard descriptor (0, 1, 2) that is closed, so that no file or
/// socket opened later takes one of those numbers and gets the log or whatever else was meant for
/// standard input, output or error. On Windows it gives each missing or invalid standard handle
/// the NUL device, and each of the C runtime's descriptors 0-2 without one the same. Call it first,
/// before anything is opened; where the null device cannot be opened a descriptor stays closed.
void OpenStandardDescriptors();

/// The user's home directory: USERPROFILE on Windows, HOME elsewhere. Unset or empty is an error
/// in the platform's own words ("%userprofile% is not defined", "$HOME is not defined").
Result<std::string> HomeDir();

/// The process's subscription to the two stop signals, interrupt (2) and termination (15), made
/// when the object is made and never withdrawn: from then on neither ends the process, also
/// after the object is gone. Let it go only once no other thread of the process runs (POSIX
/// delivers a signal to any thread that does not block it). The queue
/// holds one signal: the first is kept until `Wait` takes it, later ones are dropped. On Windows
/// the console's Ctrl+C and Ctrl+Break arrive as interrupt, and closing the console, logging off
/// and shutting the system down as termination; Windows ends the process as soon as the handler
/// of one of those three returns, so the handler holds it until `StopFinished` or `stopGrace`.
class StopSignals {
 public:
  StopSignals(const boost::asio::any_io_executor& executor, std::chrono::milliseconds stopGrace);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  /// The number of the first stop signal, once it has come; nothing when the wait was cancelled.
  boost::asio::awaitable<std::optional<int>> Wait();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// The process's subscription to the reload signal (SIGHUP), made when the object is made: from
/// then on it no longer ends the process, also after the object is gone (let it go as the stop
/// signals). Signals that come while one waits to be read merge into
/// it. Windows has no such signal: there `Wait` returns nothing at once.
class ReloadSignals {
 public:
  explicit ReloadSignals(const boost::asio::any_io_executor& executor);
  ~ReloadSignals();
  ReloadSignals(const ReloadSignals&) = delete;
  ReloadSignals& operator=(const ReloadSignals&) = delete;

  /// True once a reload signal has come; false when the wait was cancelled or there is none.
  boost::asio::awaitable<bool> Wait();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

#ifdef _WIN32
/// The console event handler that `StopSignals` installs, callable by tests: Windows calls it on
/// a thread of its own. Returns whether the event was handled.
bool HandleConsoleEvent(unsigned long event);

/// Hands the stop signal `signal` to the subscription, as a console event would. One that comes
/// before the subscription is kept for it, not lost: a service may be told to stop while it
/// starts, and has no default action to fall back on.
void RequestStop(int signal);
#endif

/// Holds the stop and reload signals on the calling thread for the rest of the process: none is
/// handled from now on, and any that comes goes with the process. Call it on the last thread
/// left, before the I/O context of a subscription goes: Asio takes the wake-up pipe of its signal
/// handler down read end first, and a signal handled between the two would end the process with
/// SIGPIPE. Nothing happens on Windows, where that handler has no pipe.
void HoldSignals();

/// Says that the orderly stop is over, so that a console event's handler that holds the process
/// may return. Nothing happens on POSIX.
void StopFinished();

/// The program's arguments after its name, in UTF-8 (on Windows read from the wide command line:
/// `argv` there holds only what the ANSI code page can spell).
std::vector<std::string> Arguments(int argc, char** argv);

/// The name of a stop signal: "interrupt" for 2, "terminated" for 15.
std::string SignalName(int signal);

/// Writes `text` to standard error in as few system calls as it takes, waiting while standard
/// error takes nothing (also when it was left non-blocking); returns how many bytes went out,
/// fewer than all only when standard error fails. Nothing is translated: a line ends in "\n"
/// alone. It may wait for as long as the destination does: the log calls it from a thread of its
/// own, never from an I/O thread.
std::size_t WriteStandardError(std::string_view text);

/// The local calendar time at `t`, in the zone the system is set to (on Windows its own zone
/// setting, not the C runtime's idea of it).
std::tm LocalTime(std::time_t t);

/// The local zone's offset from UTC at `t`, in seconds east of Greenwich.
long UtcOffset(std::time_t t);

}  // namespace vrx::platform
