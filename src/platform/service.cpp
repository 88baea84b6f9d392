#include "platform/service.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "platform/files.h"
#include "platform/platform.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>

#include <csignal>
#include <mutex>

#include "platform/utf16.h"
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#ifdef VRX_HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#endif
#endif

namespace vrx::platform {

namespace {

Error systemError(std::string_view what, int err) {
  const std::error_code code(err, std::generic_category());
  return Error(fmt::format("{}: {}", what, code.message()), code);
}

// The PID at the start of a PID file's text, if it holds one: up to nine digits, which every
// system's PIDs fit in.
std::optional<long> pidIn(std::string_view text) {
  long pid = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (i == 9) return std::nullopt;
    pid = pid * 10 + (text[i] - '0');
  }
  if (i == 0 || pid <= 0) return std::nullopt;
  return pid;
}

Error heldBy(const std::string& path, std::optional<long> pid) {
  const std::string dir = DirName(path);
  if (pid) return Errorf("another relay (PID {}) uses {}", *pid, dir);
  return Errorf("another relay uses {}", dir);
}

}  // namespace

#ifdef __linux__

Result<void> SendNotification(std::string_view socket, std::string_view state) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket.empty() || socket.size() >= sizeof(address.sun_path) ||
      (socket[0] != '/' && socket[0] != '@')) {
    return Fail(Errorf("notification socket \"{}\": not a socket path", socket));
  }
  std::memcpy(address.sun_path, socket.data(), socket.size());
  if (socket[0] == '@') address.sun_path[0] = '\0';  // the abstract namespace
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size() +
                                             (socket[0] == '@' ? 0 : 1));
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(systemError("notification socket", errno));
  ssize_t sent = -1;
  do {
    sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&address),  // NOLINT: the socket API's type
                    length);
  } while (sent < 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  if (sent < 0) return Fail(systemError(fmt::format("notify {}", socket), err));
  return {};
}

namespace {

Result<void> notify(const std::string& state) {
#ifdef VRX_HAVE_LIBSYSTEMD
  const int r = ::sd_notify(0, state.c_str());
  if (r < 0) return Fail(systemError("sd_notify", -r));
  return {};
#else
  // Without libsystemd (the portable build links no shared library but glibc, and Debian ships
  // no static libsystemd) the documented datagram itself.
  const char* socket = std::getenv("NOTIFY_SOCKET");  // NOLINT(concurrency-mt-unsafe): read only
  if (socket == nullptr || *socket == '\0') return {};
  return SendNotification(socket, state);
#endif
}

}  // namespace

Result<void> NotifyReady() { return notify("READY=1"); }

Result<void> NotifyReloading() {
  // Newer systemd matches a reload to its READY=1 by this time; older ones ignore it.
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const auto usec = static_cast<long long>(now.tv_sec) * 1000000LL + now.tv_nsec / 1000;
  return notify(fmt::format("RELOADING=1\nMONOTONIC_USEC={}", usec));
}

Result<void> NotifyStopping(std::chrono::milliseconds /*drain*/) { return notify("STOPPING=1"); }

Result<void> NotifyWatchdog() { return notify("WATCHDOG=1"); }

std::optional<std::chrono::microseconds> WatchdogInterval() {
  std::uint64_t usec = 0;
#ifdef VRX_HAVE_LIBSYSTEMD
  if (::sd_watchdog_enabled(0, &usec) <= 0) return std::nullopt;
#else
  // As sd_watchdog_enabled reads them: the interval, and the process it is meant for if named.
  const char* interval = std::getenv("WATCHDOG_USEC");  // NOLINT(concurrency-mt-unsafe)
  const char* pid = std::getenv("WATCHDOG_PID");        // NOLINT(concurrency-mt-unsafe)
  if (interval == nullptr) return std::nullopt;
  if (pid != nullptr && *pid != '\0' && pidIn(pid) != static_cast<long>(::getpid())) {
    return std::nullopt;
  }
  char* end = nullptr;
  usec = std::strtoull(interval, &end, 10);
  if (end == interval || *end != '\0') return std::nullopt;
#endif
  if (usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec / 2);
}

#endif  // __linux__

#if !defined(_WIN32) && !defined(__linux__)
Result<void> NotifyReady() { return {}; }
Result<void> NotifyReloading() { return {}; }
Result<void> NotifyStopping(std::chrono::milliseconds /*drain*/) { return {}; }
Result<void> NotifyWatchdog() { return {}; }
std::optional<std::chrono::microseconds> WatchdogInterval() { return std::nullopt; }
#endif

#ifdef _WIN32

namespace {

Error windowsError(std::string_view what, DWORD err) {
  const std::error_code code(static_cast<int>(err), std::system_category());
  return Error(fmt::format("{}: {}", what, code.message()), code);
}

// The service's side of the service control manager: what it last reported, and where reports
// go. Set by BeginService; without it every notification is nothing, as in a console.
struct ServiceState {
  std::mutex mu;
  StatusReporter reporter;  // guarded by mu
  ServiceStatus status;     // guarded by mu
  bool stopping = false;    // guarded by mu: once set, nothing reports the service running again
};

ServiceState& serviceState() {
  static auto* state = new ServiceState;  // never destroyed: the handler may outlive main
  return *state;
}

// The controls a running service takes: a stop, and the machine's shutdown, for which
// preshutdown gives more time where the system has it.
constexpr DWORD kAccepted =
    SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN;
// Time for a start, the certificate's making among it.
constexpr DWORD kStartHintMs = 30000;
// Beyond the drain: the last log lines (up to 2 s) and the end of the process.
constexpr DWORD kStopMarginMs = 5000;
// What the relay's stop takes at most with the built-in grace, for a stop that comes before the
// relay names its own.
constexpr DWORD kDefaultDrainMs = 10000;

// mu is held.
void report(ServiceState& state, DWORD current, DWORD waitHintMs) {
  if (!state.reporter) return;
  const bool pending = current == SERVICE_START_PENDING || current == SERVICE_STOP_PENDING;
  state.status.CheckPoint = pending && state.status.State == current ? state.status.CheckPoint + 1
                            : pending                                ? 1
                                                                     : 0;
  state.status.State = current;
  state.status.WaitHintMs = pending ? waitHintMs : 0;
  state.status.Accepted = current == SERVICE_RUNNING ? kAccepted
                          : current == SERVICE_START_PENDING || current == SERVICE_STOPPED
                              ? 0
                              : state.status.Accepted & ~kAccepted;
  state.reporter(state.status);
}

void stopPending(DWORD drainMs) {
  auto& state = serviceState();
  const std::lock_guard lock(state.mu);
  state.stopping = true;
  report(state, SERVICE_STOP_PENDING, drainMs + kStopMarginMs);
}

}  // namespace

void BeginService(StatusReporter reporter) {
  auto& state = serviceState();
  const std::lock_guard lock(state.mu);
  state.reporter = std::move(reporter);
  state.status = ServiceStatus{};
  state.stopping = false;
  report(state, SERVICE_START_PENDING, kStartHintMs);
}

unsigned long HandleServiceControl(unsigned long control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN: {
      bool first = false;
      {
        auto& state = serviceState();
        const std::lock_guard lock(state.mu);
        first = !state.stopping;
      }
      // Told at once, as the manager expects; the relay's own stop says the same with its drain.
      if (first) stopPending(kDefaultDrainMs);
      RequestStop(SIGTERM);
      return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void EndService(int status) {
  auto& state = serviceState();
  const std::lock_guard lock(state.mu);
  state.stopping = true;
  state.status.ExitCode = status == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  state.status.SpecificCode = status == 0 ? 0 : static_cast<DWORD>(status);
  report(state, SERVICE_STOPPED, 0);
  state.reporter = nullptr;
}

Result<void> NotifyReady() {
  auto& state = serviceState();
  const std::lock_guard lock(state.mu);
  if (!state.stopping) report(state, SERVICE_RUNNING, 0);
  return {};
}

Result<void> NotifyReloading() { return {}; }

Result<void> NotifyStopping(std::chrono::milliseconds drain) {
  stopPending(static_cast<DWORD>(drain.count()));
  return {};
}

Result<void> NotifyWatchdog() { return {}; }

std::optional<std::chrono::microseconds> WatchdogInterval() { return std::nullopt; }

namespace {

SERVICE_STATUS_HANDLE statusHandle = nullptr;  // set once, before the relay runs
std::function<int()> serviceBody;              // set before the dispatcher starts
int serviceExit = 1;

DWORD WINAPI controlHandler(DWORD control, DWORD /*type*/, LPVOID /*data*/, LPVOID /*context*/) {
  return HandleServiceControl(control);
}

void WINAPI serviceMain(DWORD /*argc*/, LPWSTR* /*argv*/) {
  statusHandle = ::RegisterServiceCtrlHandlerExW(ServiceName, controlHandler, nullptr);
  if (statusHandle == nullptr) return;
  BeginService([](const ServiceStatus& s) {
    SERVICE_STATUS out{};
    out.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    out.dwCurrentState = s.State;
    out.dwControlsAccepted = s.Accepted;
    out.dwWin32ExitCode = s.ExitCode;
    out.dwServiceSpecificExitCode = s.SpecificCode;
    out.dwCheckPoint = s.CheckPoint;
    out.dwWaitHint = s.WaitHintMs;
    ::SetServiceStatus(statusHandle, &out);
  });
  serviceExit = serviceBody();
  EndService(serviceExit);
}

}  // namespace

Result<int> RunService(std::function<int()> relay) {
  serviceBody = std::move(relay);
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(ServiceName), serviceMain},
                                  {nullptr, nullptr}};
  if (::StartServiceCtrlDispatcherW(table) == 0) {
    return Fail(windowsError("not started as a service", ::GetLastError()));
  }
  return serviceExit;
}

namespace {

// A command line argument as CommandLineToArgvW reads it back: quoted when it has blanks or
// quotes, with backslashes before a quote doubled.
std::wstring quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  out += L'"';
  return out;
}

struct ServiceHandle {
  SC_HANDLE h = nullptr;
  ~ServiceHandle() {
    if (h != nullptr) ::CloseServiceHandle(h);
  }
};

}  // namespace

Result<void> InstallService(const std::vector<std::string>& args) {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n == 0) return Fail(windowsError("install service", ::GetLastError()));
    if (n < self.size()) {
      self.resize(n);
      break;
    }
    self.resize(self.size() * 2);
  }
  std::wstring command = quoted(self) + L" --service";
  for (const auto& a : args) command += L" " + quoted(ToUTF16(a));
  const ServiceHandle manager{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE)};
  if (manager.h == nullptr) return Fail(windowsError("install service", ::GetLastError()));
  const ServiceHandle service{::CreateServiceW(
      manager.h, ServiceName, L"VRX Relay", SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS,
      SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr,
      nullptr, L"Tcpip\0\0", nullptr, nullptr)};
  if (service.h == nullptr) return Fail(windowsError("install service", ::GetLastError()));
  SERVICE_DESCRIPTIONW description{
      const_cast<LPWSTR>(L"Mesh relay with an HTTPS management API (vrx-relay.exe)")};
  ::ChangeServiceConfig2W(service.h, SERVICE_CONFIG_DESCRIPTION, &description);
  // The machine's shutdown waits for the drain, as a stop does.
  SERVICE_PRESHUTDOWN_INFO preshutdown{kDefaultDrainMs + kStopMarginMs};
  ::ChangeServiceConfig2W(service.h, SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown);
  return {};
}

std::string ServiceDataDir() {
  const wchar_t* programData = ::_wgetenv(L"ProgramData");
  const std::string base = programData != nullptr && *programData != L'\0'
                               ? ToUTF8(programData)
                               : std::string("C:\\ProgramData");
  return JoinPath(base, "vrx-relay");
}

Result<void> RemoveService() {
  const ServiceHandle manager{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (manager.h == nullptr) return Fail(windowsError("remove service", ::GetLastError()));
  const ServiceHandle service{
      ::OpenServiceW(manager.h, ServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE)};
  if (service.h == nullptr) return Fail(windowsError("remove service", ::GetLastError()));
  SERVICE_STATUS status{};
  if (::ControlService(service.h, SERVICE_CONTROL_STOP, &status) != 0) {
    // The drain's time and a little more for it to be over.
    for (int i = 0; i < 150 && status.dwCurrentState != SERVICE_STOPPED; ++i) {
      ::Sleep(100);
      if (::QueryServiceStatus(service.h, &status) == 0) break;
    }
  }
  if (::DeleteService(service.h) == 0) {
    return Fail(windowsError("remove service", ::GetLastError()));
  }
  return {};
}

// The lock is a byte range beyond the end of the file, which Windows lets go when the process
// ends; locking the text itself would keep readers (type, Get-Content) out.
Result<std::unique_ptr<PIDFile>> PIDFile::Claim(const std::string& path) {
  const HANDLE h = ::CreateFileW(ToUTF16(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    const int code = err == ERROR_PATH_NOT_FOUND || err == ERROR_FILE_NOT_FOUND ? ENOENT : EACCES;
    return Fail(systemError(fmt::format("open {}", path), code));
  }
  std::string before(32, '\0');
  DWORD got = 0;
  if (::ReadFile(h, before.data(), static_cast<DWORD>(before.size()), &got, nullptr) == 0) got = 0;
  before.resize(got);
  OVERLAPPED at{};
  at.OffsetHigh = 0x40000000U;  // far past any text
  if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) == 0) {
    const DWORD err = ::GetLastError();
    ::CloseHandle(h);
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) {
      return Fail(heldBy(path, pidIn(before)));
    }
    return Fail(windowsError(fmt::format("lock {}", path), err));
  }
  const long pid = static_cast<long>(::GetCurrentProcessId());
  const std::string text = fmt::format("{}\n", pid);
  LARGE_INTEGER zero{};
  DWORD written = 0;
  if (::SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) == 0 || ::SetEndOfFile(h) == 0 ||
      ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) == 0 ||
      written != text.size()) {
    const DWORD err = ::GetLastError();
    ::CloseHandle(h);
    return Fail(windowsError(fmt::format("write {}", path), err));
  }
  std::optional<long> stale = pidIn(before);
  if (stale == pid) stale.reset();
  return std::unique_ptr<PIDFile>(
      new PIDFile(path, reinterpret_cast<std::intptr_t>(h), pid, stale));  // NOLINT: a handle
}

PIDFile::~PIDFile() {
  // Removed while still locked (the handle shares deletion): a relay that starts now finds
  // either this file locked or none.
  ::DeleteFileW(ToUTF16(path_).c_str());
  ::CloseHandle(reinterpret_cast<HANDLE>(handle_));  // NOLINT: the handle Claim stored
}

#else

// No service control manager here: the command line never offers the service options.
// NOLINTNEXTLINE(performance-unnecessary-value-param): the signature the Windows one needs
Result<int> RunService(std::function<int()> /*relay*/) {
  return Fail(Errorf("no service control manager on {}", Target));
}
Result<void> InstallService(const std::vector<std::string>& /*args*/) {
  return Fail(Errorf("no service control manager on {}", Target));
}
Result<void> RemoveService() { return Fail(Errorf("no service control manager on {}", Target)); }
std::string ServiceDataDir() { return {}; }

#endif

#ifndef _WIN32

// The lock is flock's on the file itself: the kernel lets it go with the last descriptor, so a
// crash leaves a file that the next start finds unlocked. The PID is written in place, under the
// lock, rather than by a rename, which would put the text on a file that holds no lock.
Result<std::unique_ptr<PIDFile>> PIDFile::Claim(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Fail(systemError(fmt::format("open {}", path), errno));
  std::string before(32, '\0');
  const ssize_t got = ::pread(fd, before.data(), before.size(), 0);
  before.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Fail(heldBy(path, pidIn(before)));
    return Fail(systemError(fmt::format("lock {}", path), err));
  }
  const long pid = ::getpid();
  const std::string text = fmt::format("{}\n", pid);
  if (const int err = ::ftruncate(fd, 0) == 0 ? WriteAll(fd, text) : errno; err != 0) {
    ::close(fd);
    return Fail(systemError(fmt::format("write {}", path), err));
  }
  std::optional<long> stale = pidIn(before);
  if (stale == pid) stale.reset();  // a PID file of this very process: nothing was left behind
  return std::unique_ptr<PIDFile>(new PIDFile(path, fd, pid, stale));
}

PIDFile::~PIDFile() {
  // Removed while still locked: a relay that starts now finds either this file locked or none.
  ::unlink(path_.c_str());
  ::close(static_cast<int>(handle_));
}

#endif

namespace {

int openForAppending(const std::string& path) {
#ifdef _WIN32
  return ::_wopen(ToUTF16(path).c_str(),
                  _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
#else
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
#endif
}

std::uint64_t sizeOf(int fd) {
#ifdef _WIN32
  struct _stat64 st {};
  return ::_fstat64(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
#else
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
#endif
}

}  // namespace

RotatingFile::RotatingFile(std::string path, std::uint64_t maxBytes, int files)
    : path_(std::move(path)), maxBytes_(maxBytes), files_(std::max(files, 1)) {}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) (void)CloseFile(fd_);
}

bool RotatingFile::open() {
  if (fd_ >= 0) return true;
  fd_ = openForAppending(path_);
  if (fd_ < 0) return false;
  size_ = sizeOf(fd_);
  return true;
}

void RotatingFile::rotate() {
  if (fd_ >= 0) (void)CloseFile(fd_);
  fd_ = -1;
  const auto numbered = [&](int i) { return i == 0 ? path_ : fmt::format("{}.{}", path_, i); };
  if (files_ == 1) {
    (void)RemoveFile(path_);
  } else {
    (void)RemoveFile(numbered(files_ - 1));
    for (int i = files_ - 2; i >= 0; --i) (void)RenameOnto(numbered(i), numbered(i + 1));
  }
  (void)open();
}

std::size_t RotatingFile::Write(std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    if (!open()) return done;
    const std::string_view rest = text.substr(done);
    const std::uint64_t room = size_ < maxBytes_ ? maxBytes_ - size_ : 0;
    // The whole lines that fit; a file that has lines already goes to make room for more.
    std::size_t take = rest.size() <= room ? rest.size() : rest.substr(0, room).rfind('\n') + 1;
    if (take == 0) {
      if (size_ > 0) {
        rotate();
        continue;
      }
      const std::size_t end = rest.find('\n');  // a line longer than a whole file: alone in one
      take = end == std::string_view::npos ? rest.size() : end + 1;
    }
    if (WriteAll(fd_, rest.substr(0, take)) != 0) return done;
    size_ += take;
    done += take;
  }
  return done;
}

}  // namespace vrx::platform
