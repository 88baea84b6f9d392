#include "support/log_capture.h"

#include <cstdlib>
#include <iostream>

#include "common/log.h"
#include "support/wait.h"

namespace vrx::test {

std::string MessageOf(std::string_view line) {
  // "YYYY/MM/DD HH:MM:SS file:line: message\n"
  const auto afterTime = line.find(' ', line.find(' ') + 1);
  const auto sep = line.find(": ", afterTime);
  std::string_view message = sep == std::string_view::npos ? line : line.substr(sep + 2);
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  return std::string(message);
}

LogCapture::LogCapture() : echo_(std::getenv("VRX_TEST_LOG") != nullptr) {
  log::SetSink([this](std::string_view line) {
    if (echo_) std::cerr << line;
    const std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() { log::SetSink({}); }

std::vector<std::string> LogCapture::Lines() const {
  const std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  for (const auto& line : Lines()) out.push_back(MessageOf(line));
  return out;
}

std::size_t LogCapture::Count(std::string_view text) const {
  std::size_t n = 0;
  for (const auto& m : Messages()) n += m.find(text) != std::string::npos ? 1U : 0U;
  return n;
}

bool LogCapture::WaitFor(std::string_view text, std::size_t times,
                         std::chrono::milliseconds timeout) const {
  return test::WaitFor([&] { return Count(text) >= times; }, timeout);
}

void LogCapture::Clear() {
  const std::lock_guard lock(mu_);
  lines_.clear();
}

}  // namespace vrx::test
