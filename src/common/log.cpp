#include "common/log.h"

#include <ctime>
#include <mutex>

#include "common/text.h"
#include "common/utf8.h"
#include "platform/platform.h"

namespace vrx::log {

namespace {

std::mutex& sinkMutex() {
  static std::mutex mu;
  return mu;
}

// Guarded by sinkMutex().
Sink& currentSink() {
  static Sink sink;
  return sink;
}

std::string_view baseName(std::string_view path) {
  // A Windows build's source paths may use either separator.
  const auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void appendEscaped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t len = utf8::SequenceLength(text, i);
    if (len == 0 || c < 0x20U || c == 0x7FU) {
      out += "\\x";
      AppendHex(out, c, /*upper=*/true);
      ++i;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
  }
}

}  // namespace

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text);
  return out;
}

void Write(const std::source_location& where, std::string_view message) {
  const std::tm local = platform::LocalTime(std::time(nullptr));

  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string line =
      fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}:{}: ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  baseName(where.file_name()), where.line());
  appendEscaped(line, message);
  line += '\n';

  const std::lock_guard lock(sinkMutex());
  if (currentSink()) {
    currentSink()(line);
  } else {
    platform::WriteStandardError(line);
  }
}

void SetSink(Sink sink) {
  const std::lock_guard lock(sinkMutex());
  currentSink() = std::move(sink);
}

}  // namespace vrx::log
