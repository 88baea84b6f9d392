#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vrx::test {

/// The relay executable run as a child process, its standard error read line by line. The child
/// is killed and reaped when the object goes, whatever state it is in.
class RelayProcess {
 public:
  /// Starts `binary` with `args` in `workDir` with HOME set to `home`, or unset when `home` is
  /// empty, and with at most `maxFiles` descriptors when given.
  /// `refuseIoUring`: when not 0, io_uring_setup fails with this error in the child, as a
  /// container's seccomp profile makes it.
  /// `closed`: standard descriptors (0, 1, 2) the child starts without, as `2>&-` in a shell
  /// makes it; with 2 among them nothing of its standard error is read.
  /// `env`: "NAME=value" items set in the child's environment (a service manager's
  /// NOTIFY_SOCKET, for one).
  RelayProcess(const std::string& binary, const std::string& home, const std::string& workDir,
               std::optional<rlim_t> maxFiles = std::nullopt,
               const std::vector<std::string>& args = {}, int refuseIoUring = 0,
               const std::vector<int>& closed = {}, const std::vector<std::string>& env = {});
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  /// Lines written to standard error so far, as written.
  [[nodiscard]] std::vector<std::string> Lines() const;
  /// Log messages so far (what follows "file.cpp:NN: ").
  [[nodiscard]] std::vector<std::string> Messages() const;
  /// The first message that contains `text`, once there is one within `timeout`.
  std::optional<std::string> WaitForMessage(
      const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  /// Waits until some message contains `text`.
  bool WaitFor(const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));
  /// Stops reading the child's standard error, as a reader that is paused or stuck: once the
  /// pipe is full the child's writes to it wait. `ResumeReading` reads on; so does `WaitExit`.
  void PauseReading();
  void ResumeReading();
  void Signal(int signal) const;
  [[nodiscard]] pid_t Pid() const noexcept { return pid_; }
  /// Whether the child has ended. It is not reaped, so its pid stays its own and `Signal` stays
  /// safe until `WaitExit`.
  [[nodiscard]] bool HasEnded() const;
  /// The exit status once the child has ended within `timeout`; 128 plus the signal when one
  /// ended it.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  void readLoop(int fd);

  pid_t pid_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;  // guarded by mu_
  bool eof_ = false;                // guarded by mu_
  bool paused_ = false;             // guarded by mu_
  std::optional<int> status_;
};

}  // namespace vrx::test
