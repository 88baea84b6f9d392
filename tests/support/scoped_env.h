#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#ifdef _WIN32
#include "platform/utf16.h"
#endif

namespace vrx::test {

/// Sets (or, given nullopt, removes) an environment variable for its lifetime and puts the old
/// state back afterwards. Values are UTF-8 on every platform.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    saved_ = get();
    set(value);
  }
  ~ScopedEnv() { set(saved_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
#ifdef _WIN32
  // The wide forms: the narrow ones go through the ANSI code page, which holds few characters.
  [[nodiscard]] std::optional<std::string> get() const {
    const wchar_t* old = ::_wgetenv(platform::ToUTF16(name_).c_str());
    if (old == nullptr) return std::nullopt;
    return platform::ToUTF8(old);
  }
  void set(const std::optional<std::string>& value) const {
    // Windows cannot hold an empty variable: setting "" removes it.
    ::_wputenv_s(platform::ToUTF16(name_).c_str(), value ? platform::ToUTF16(*value).c_str() : L"");
  }
#else
  [[nodiscard]] std::optional<std::string> get() const {
    const char* old = std::getenv(name_.c_str());
    if (old == nullptr) return std::nullopt;
    return std::string(old);
  }
  void set(const std::optional<std::string>& value) const {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
#endif

  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace vrx::test
