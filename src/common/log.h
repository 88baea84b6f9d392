#pragma once

#include <fmt/format.h>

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

/// Writes one whole line to the process log: "2026/12/15 15:29:20 file.cpp:87: message".
/// Control bytes, DEL and bytes that are not valid UTF-8 in the message are written as \xNN, so
/// text from peers can neither break a line nor forge another; a single final line end is kept.
void Write(const std::source_location& where, std::string_view message);

template <class... Args>
void Printf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Write(f.where, fmt::format(f.format, std::forward<Args>(args)...));
}

/// `text` with every control byte, DEL and invalid UTF-8 byte written as \xNN (upper-case hex);
/// printable text, including valid multi-byte UTF-8, stays as it is.
std::string Escape(std::string_view text);

/// Where finished lines go; standard error unless replaced. Tests capture the log through this.
using Sink = std::function<void(std::string_view line)>;

/// Replaces the destination of log lines; an empty sink restores standard error.
void SetSink(Sink sink);

}  // namespace vrx::log
