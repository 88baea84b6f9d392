#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vrx::test {

/// Captures the process log for the lifetime of the object. Set VRX_TEST_LOG=1 to also see the
/// lines on standard error.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// Whole lines, each with its line end.
  [[nodiscard]] std::vector<std::string> Lines() const;
  /// The messages of the lines: what follows "file.cpp:NN: ", without the line end.
  [[nodiscard]] std::vector<std::string> Messages() const;
  /// How many messages contain `text`.
  [[nodiscard]] std::size_t Count(std::string_view text) const;
  /// Waits until at least `times` messages contain `text`.
  bool WaitFor(std::string_view text, std::size_t times = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  bool echo_ = false;
};

/// The message part of a log line.
std::string MessageOf(std::string_view line);

}  // namespace vrx::test
