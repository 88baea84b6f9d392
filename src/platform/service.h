#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// The relay under a service manager: systemd's notification protocol on Linux, the service control
// manager on Windows, and the PID file that tells an operator which process a relay is. Every
// notification is nothing, and succeeds, when no manager watches the process; an error says why
// one that does was not told.
namespace vrx::platform {

/// The relay serves: systemd's READY=1; on Windows the service reports it runs.
Result<void> NotifyReady();

/// A reload has begun (RELOADING=1 with the monotonic time); `NotifyReady` says it is over.
Result<void> NotifyReloading();

/// The orderly stop has begun and takes up to `drain`: systemd's STOPPING=1; on Windows the
/// service reports its stop pending, with a wait hint that covers the drain.
Result<void> NotifyStopping(std::chrono::milliseconds drain);

/// How often the service manager expects a sign of life (half of systemd's WatchdogSec=, so that
/// one late sign is not yet a failure); nothing when it expects none.
std::optional<std::chrono::microseconds> WatchdogInterval();

/// A sign of life for the watchdog (WATCHDOG=1).
Result<void> NotifyWatchdog();

#ifdef __linux__
/// Sends `state` as one datagram to the notification socket at `socket` (a path, or an abstract
/// name when it begins with "@"), as systemd documents for $NOTIFY_SOCKET. What the build without
/// libsystemd speaks; tests call it directly.
Result<void> SendNotification(std::string_view socket, std::string_view state);
#endif

/// A log file for a process without standard error (a service), kept within bounds: when the
/// next lines would take it past `maxBytes`, it becomes "<path>.1", the one before "<path>.2" and
/// so on, and the oldest of `files` goes. Lines are never split across two files.
class RotatingFile {
 public:
  RotatingFile(std::string path, std::uint64_t maxBytes, int files);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  /// Appends whole lines; returns how many bytes of `text` went out (fewer only on a failure).
  std::size_t Write(std::string_view text);

 private:
  bool open();
  void rotate();

  std::string path_;
  std::uint64_t maxBytes_;
  int files_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

/// Whether the relay can run as a service of the system's service control manager (Windows):
/// only then are --service, --install-service and --remove-service options, and only then do
/// the four calls below do anything but fail.
#ifdef _WIN32
inline constexpr bool HasServiceControl = true;
#else
inline constexpr bool HasServiceControl = false;
#endif

/// Runs `relay` as the service the service control manager started (the process must have been
/// started by it, with --service), and returns its exit status once the service has stopped.
/// Error when the process was not started as a service.
Result<int> RunService(std::function<int()> relay);
/// Installs the service to start at boot with `args` after "--service" on its command line
/// (run from an administrator's console); error in the service control manager's words.
Result<void> InstallService(const std::vector<std::string>& args);
/// Removes the installed service, stopping it first if it runs.
Result<void> RemoveService();
/// The service's data directory unless its command line names one: "vrx-relay" under
/// %ProgramData%, as SYSTEM's profile is no place for it; empty without service control.
std::string ServiceDataDir();

#ifdef _WIN32
/// The name the relay's service is installed under.
inline constexpr const wchar_t* ServiceName = L"vrx-relay";

/// What the service reports to the service control manager, as SERVICE_STATUS has it.
struct ServiceStatus {
  unsigned long State = 0;         ///< SERVICE_START_PENDING, SERVICE_RUNNING, ...
  unsigned long Accepted = 0;      ///< the controls it takes (SERVICE_ACCEPT_*)
  unsigned long ExitCode = 0;      ///< dwWin32ExitCode
  unsigned long SpecificCode = 0;  ///< dwServiceSpecificExitCode
  unsigned long CheckPoint = 0;
  unsigned long WaitHintMs = 0;
};
using StatusReporter = std::function<void(const ServiceStatus&)>;

/// The service's life without the service control manager, for `RunService` and tests: from
/// here on the notifications report to `reporter`, starting with SERVICE_START_PENDING.
void BeginService(StatusReporter reporter);
/// The service's control handler: stop, shutdown and preshutdown lead to the orderly stop (the
/// stop signal 15), reported as pending at once. Returns what the handler answers.
unsigned long HandleServiceControl(unsigned long control);
/// Reports the service stopped with the relay's exit status: 0, or a service-specific code.
void EndService(int status);

#endif

/// The PID file of a relay in its data directory, held for as long as the object lives: the file
/// carries a lock that the system lets go when the process ends, however it ends, so a file left
/// by a crash is told from one of a relay that runs. Dropping the object removes the file.
class PIDFile {
 public:
  /// Writes the PID of this process to `path`. Error when another process holds the file: then
  /// "another relay (PID <n>) uses <dir>", or without the PID when the file names none.
  static Result<std::unique_ptr<PIDFile>> Claim(const std::string& path);
  ~PIDFile();
  PIDFile(const PIDFile&) = delete;
  PIDFile& operator=(const PIDFile&) = delete;

  /// The PID of this process, as written.
  [[nodiscard]] long PID() const noexcept { return pid_; }
  /// The PID that a file left by an ended process named, when there was one.
  [[nodiscard]] std::optional<long> Stale() const noexcept { return stale_; }

 private:
  PIDFile(std::string path, std::intptr_t handle, long pid, std::optional<long> stale)
      : path_(std::move(path)), handle_(handle), pid_(pid), stale_(stale) {}

  std::string path_;
  std::intptr_t handle_;  // the descriptor or handle that holds the lock
  long pid_;
  std::optional<long> stale_;
};

}  // namespace vrx::platform
