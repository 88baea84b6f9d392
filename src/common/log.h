#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

namespace vrx::log {

/// A format string that also records where it was written, so every line names the file and line
/// of the statement that issued it without a macro at the call.
template <class... Args>
struct FormatAt {
  fmt::format_string<Args...> format;
  std::source_location where;

  template <class S>
  consteval FormatAt(const S& s,  // NOLINT(google-explicit-constructor): used implicitly
                     std::source_location loc = std::source_location::current())
      : format(s), where(loc) {}
};

/// Bytes of whole lines that may wait for standard error. Past it, new lines are dropped whole,
/// counted, and one line says how many once standard error takes lines again.
inline constexpr std::size_t QueueCapacity = std::size_t{256} * 1024;

/// Puts one whole line in the process log: "2026/12/15 15:29:20 file.cpp:87: message".
/// Control bytes, DEL and bytes that are not valid UTF-8 in the message are written as \xNN, so
/// text from peers can neither break a line nor forge another; a single final line end is kept.
/// Never waits on standard error: one writer thread of the log's own writes the queued lines in
/// order, and a caller only takes the queue's lock for as long as a copy of the line takes.
void Write(const std::source_location& where, std::string_view message);

template <class... Args>
void Printf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Write(f.where, fmt::format(f.format, std::forward<Args>(args)...));
}

/// Waits until every line put in the log before the call has been written to standard error or
/// given up, or until `deadline`; true when nothing was left waiting.
bool Flush(std::chrono::steady_clock::time_point deadline);

/// From now on the writer puts the lines in the file at `path` instead of standard error, which
/// a process without one (a Windows service) lacks: at most `maxBytes` in it, then it is rotated,
/// with `files` of them in all (see platform::RotatingFile). Call it before the first line.
void WriteToFile(std::string path, std::uint64_t maxBytes, int files);

/// Lines dropped since the process started: the queue was full, or standard error refused them.
std::uint64_t Dropped() noexcept;

/// `text` with every control byte, DEL and invalid UTF-8 byte written as \xNN (upper-case hex);
/// printable text, including valid multi-byte UTF-8, stays as it is.
std::string Escape(std::string_view text);

/// Where finished lines go instead of the queue to standard error. Tests capture the log through
/// this; the sink is called on the logging thread, one line at a time.
using Sink = std::function<void(std::string_view line)>;

/// Replaces the destination of log lines; an empty sink restores standard error.
void SetSink(Sink sink);

}  // namespace vrx::log
