#pragma once

// Standard error of the test process turned into a pipe, so that a test sees what the process
// log really writes there, and can play a reader that has stopped reading.
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace vrx::test {

class StderrPipe {
 public:
  /// `capacity`: the pipe's buffer in bytes, as small as the system allows when 0 is not given.
  explicit StderrPipe(std::size_t capacity) {
#ifdef _WIN32
    saved_ = ::GetStdHandle(STD_ERROR_HANDLE);
    if (::CreatePipe(&read_, &write_, nullptr, static_cast<DWORD>(capacity)) == 0) {
      throw std::runtime_error("CreatePipe");
    }
    ::SetStdHandle(STD_ERROR_HANDLE, write_);
#else
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (capacity > 0) ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(capacity));
    read_ = fds[0];
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);  // standard error is now the only write end
#endif
  }
  ~StderrPipe() {
    Restore();
    if (reader_.joinable()) reader_.join();
#ifdef _WIN32
    ::CloseHandle(read_);
#else
    ::close(read_);
#endif
  }
  StderrPipe(const StderrPipe&) = delete;
  StderrPipe& operator=(const StderrPipe&) = delete;

  /// From now on what arrives is read and kept, as a live reader would.
  void StartReading() {
    reader_ = std::thread([this] {
      char buf[8192];
      for (;;) {
#ifdef _WIN32
        DWORD n = 0;
        if (::ReadFile(read_, buf, sizeof buf, &n, nullptr) == 0 || n == 0) return;
#else
        const ssize_t n = ::read(read_, buf, sizeof buf);
        if (n <= 0) return;
#endif
        const std::lock_guard lock(mu_);
        text_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }

  /// Gives standard error back; the reader then sees the pipe's end once it is drained.
  void Restore() {
    if (restored_) return;
    restored_ = true;
#ifdef _WIN32
    ::SetStdHandle(STD_ERROR_HANDLE, saved_);
    ::CloseHandle(write_);
#else
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
#endif
  }

  /// Everything read, once standard error is given back and the pipe drained.
  std::string Finish() {
    Restore();
    if (reader_.joinable()) reader_.join();
    const std::lock_guard lock(mu_);
    return text_;
  }

 private:
#ifdef _WIN32
  HANDLE saved_ = nullptr;
  HANDLE read_ = nullptr;
  HANDLE write_ = nullptr;
#else
  int saved_ = -1;
  int read_ = -1;
#endif
  bool restored_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::string text_;  // guarded by mu_
};

}  // namespace vrx::test
