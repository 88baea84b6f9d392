#include "support/relay_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "support/log_capture.h"
#include "support/seccomp.h"
#include "support/wait.h"

extern char** environ;

namespace vrx::test {

RelayProcess::RelayProcess(const std::string& binary, const std::string& home,
                           const std::string& workDir, std::optional<rlim_t> maxFiles,
                           const std::vector<std::string>& args, int refuseIoUring,
                           const std::vector<int>& closed, const std::vector<std::string>& env) {
  // Made before the fork: the child may only call what is safe between fork and exec.
  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> settings = env;  // putenv keeps the text itself: it must outlive exec
  const RefuseSyscall refusal(__NR_io_uring_setup, refuseIoUring);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // A test that dies must not leave a relay holding the fixed ports for the next one.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(fds[1], STDERR_FILENO);
    for (const int fd : closed) ::close(fd);  // the pipe's own descriptors close at the exec
    if (::chdir(workDir.c_str()) != 0) ::_exit(126);
    if (refuseIoUring != 0 && !refusal.Install()) ::_exit(124);
    if (maxFiles) {
      const rlimit limit{.rlim_cur = *maxFiles, .rlim_max = *maxFiles};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(125);
    }
    if (home.empty()) {
      ::unsetenv("HOME");
    } else {
      ::setenv("HOME", home.c_str(), 1);
    }
    for (auto& setting : settings) ::putenv(setting.data());
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  reader_ = std::thread([this, fd = fds[0]] { readLoop(fd); });
}

RelayProcess::~RelayProcess() {
  ResumeReading();
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
  }
  if (reader_.joinable()) reader_.join();
}

void RelayProcess::readLoop(int fd) {
  std::string pending;
  char buf[4096];
  for (;;) {
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return !paused_; });
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      const std::lock_guard lock(mu_);
      lines_.push_back(pending.substr(0, nl + 1));
      pending.erase(0, nl + 1);
      changed_.notify_all();
    }
  }
  ::close(fd);
  const std::lock_guard lock(mu_);
  eof_ = true;
  changed_.notify_all();
}

std::vector<std::string> RelayProcess::Lines() const {
  const std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> RelayProcess::Messages() const {
  const std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& l : lines_) out.push_back(MessageOf(l));
  return out;
}

std::optional<std::string> RelayProcess::WaitForMessage(const std::string& text,
                                                        std::chrono::milliseconds timeout) {
  const auto seen = [&]() -> std::optional<std::string> {
    for (const auto& l : lines_) {
      if (auto m = MessageOf(l); m.find(text) != std::string::npos) return m;
    }
    return std::nullopt;
  };
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return seen() || eof_; });
  return seen();
}

bool RelayProcess::WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitForMessage(text, timeout).has_value();
}

void RelayProcess::PauseReading() {
  const std::lock_guard lock(mu_);
  paused_ = true;
}

void RelayProcess::ResumeReading() {
  const std::lock_guard lock(mu_);
  paused_ = false;
  changed_.notify_all();
}

void RelayProcess::Signal(int signal) const { ::kill(pid_, signal); }

bool RelayProcess::HasEnded() const {
  if (status_) return true;
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid_;
}

std::optional<int> RelayProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  int raw = 0;
  const bool ended = test::WaitFor([&] { return ::waitpid(pid_, &raw, WNOHANG) == pid_; }, timeout);
  if (!ended) return std::nullopt;
  // As a shell shows it: a process ended by a signal reads as 128 plus its number.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  ResumeReading();
  if (reader_.joinable()) reader_.join();
  return status_;
}

}  // namespace vrx::test
