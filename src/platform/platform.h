#pragma once

#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

#include "common/error.h"

// What the relay needs of the operating system beyond sockets and files, in one place. Windows and
// POSIX differ here and nowhere else.
namespace vrx::platform {

/// The environment variable that names the user's home directory.
#ifdef _WIN32
inline constexpr const char* HomeVariable = "USERPROFILE";
#else
inline constexpr const char* HomeVariable = "HOME";
#endif

/// The user's home directory: USERPROFILE on Windows, HOME elsewhere. Unset or empty is an error
/// in the platform's own words ("%userprofile% is not defined", "$HOME is not defined").
Result<std::string> HomeDir();

/// Subscribes `signals` to the two stop signals, interrupt (2) and termination (15). On Windows
/// the console's Ctrl+C and Ctrl+Break arrive as interrupt, and closing the console, logging off
/// and shutting the system down as termination. For those three Windows ends the process as soon
/// as the event's handler returns, so the handler holds it until `StopFinished` or `stopGrace`.
void AddStopSignals(boost::asio::signal_set& signals, std::chrono::milliseconds stopGrace);

#ifdef _WIN32
/// The console event handler that `AddStopSignals` installs, callable by tests: Windows calls it
/// on a thread of its own. Returns whether the event was handled.
bool HandleConsoleEvent(unsigned long event);
#endif

/// Says that the orderly stop is over, so that a console event's handler that holds the process
/// may return. Nothing happens on POSIX.
void StopFinished();

/// The name of a stop signal: "interrupt" for 2, "terminated" for 15.
std::string SignalName(int signal);

/// Writes `text` to standard error in as few system calls as it takes (one for a log line), so
/// lines from different threads never mix. Nothing is translated: a line ends in "\n" alone.
void WriteStandardError(std::string_view text);

/// The local calendar time at `t`, in the zone the system is set to (on Windows its own zone
/// setting, not the C runtime's idea of it).
std::tm LocalTime(std::time_t t);

/// The local zone's offset from UTC at `t`, in seconds east of Greenwich.
long UtcOffset(std::time_t t);

}  // namespace vrx::platform
