#pragma once

#include <fmt/format.h>

#include <expected>
#include <string>
#include <system_error>
#include <utility>

// The vocabulary every layer speaks, src/platform included: it stays header-only and includes
// nothing of src/, so that it sits below every other folder.
namespace vrx {

/// An error value: the whole message chain ("outer: inner: cause") plus an identity. Wrapping adds
/// a prefix and keeps the identity, so a fixed error is still recognised through any number of
/// wraps, the way a "%w" format keeps its cause.
class Error {
 public:
  explicit Error(std::string message, std::error_code identity = {})
      : message_(std::move(message)), identity_(identity) {}

  /// An error that is exactly a platform or library error code, with its own text.
  static Error FromCode(std::error_code code) { return Error(code.message(), code); }

  [[nodiscard]] const std::string& Message() const noexcept { return message_; }
  [[nodiscard]] std::error_code Identity() const noexcept { return identity_; }

  /// Whether this error is, or wraps, the error with the given identity.
  [[nodiscard]] bool Is(std::error_code identity) const noexcept {
    return identity && identity_ == identity;
  }
  [[nodiscard]] bool Is(const Error& target) const noexcept { return Is(target.identity_); }

  /// This error with a formatted prefix before its message; the identity stays.
  template <class... Args>
  [[nodiscard]] Error Wrap(fmt::format_string<Args...> prefix, Args&&... args) const {
    return Error(fmt::format(prefix, std::forward<Args>(args)...) + message_, identity_);
  }

 private:
  std::string message_;
  std::error_code identity_;
};

template <class T>
using Result = std::expected<T, Error>;

/// A new error without an identity of its own.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

/// Shorthand for the failed side of a Result.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace vrx

template <>
struct fmt::formatter<vrx::Error> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const vrx::Error& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
