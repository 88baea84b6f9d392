#include "platform/platform.h"

#include <csignal>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>

#include <thread>
#endif

namespace vrx::platform {

Result<std::string> HomeDir() {
#ifdef _WIN32
  const char* home = std::getenv("USERPROFILE");
  if (home == nullptr || *home == '\0') return Fail(Errorf("%userprofile% is not defined"));
#else
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Fail(Errorf("$HOME is not defined"));
#endif
  return std::string(home);
}

#ifdef _WIN32
namespace {
// Console events become the two stop signals. For the three that end the session the system
// kills the process once the handler returns, so the handler waits for the orderly stop instead.
BOOL WINAPI consoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      std::raise(SIGINT);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      std::raise(SIGTERM);
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    default:
      return FALSE;
  }
}
}  // namespace
#endif

void AddStopSignals(boost::asio::signal_set& signals) {
  signals.add(SIGINT);
  signals.add(SIGTERM);
#ifdef _WIN32
  SetConsoleCtrlHandler(consoleEvent, TRUE);
#endif
}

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
