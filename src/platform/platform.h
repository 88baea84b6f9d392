#pragma once

#include <boost/asio/signal_set.hpp>
#include <string>

#include "common/error.h"

// What the relay needs of the operating system beyond sockets and files, in one place.
namespace vrx::platform {

/// The user's home directory: USERPROFILE on Windows, HOME elsewhere. Unset or empty is an error
/// in the platform's own words ("%userprofile% is not defined", "$HOME is not defined").
Result<std::string> HomeDir();

/// Subscribes `signals` to the two stop signals, interrupt (2) and termination (15). On Windows
/// the console's Ctrl+C and Ctrl+Break arrive as interrupt, and closing the console, logging off
/// and shutting the system down as termination.
void AddStopSignals(boost::asio::signal_set& signals);

/// The name of a stop signal: "interrupt" for 2, "terminated" for 15.
std::string SignalName(int signal);

}  // namespace vrx::platform
