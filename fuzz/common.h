// Shared by the fuzz targets: the failure report and small helpers whose own logic is kept apart
// from the code under test, so that a fault there cannot hide itself by agreeing with the check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace vrx::fuzz {

/// Prints what failed and traps: libFuzzer then keeps the input as a crash artifact.
[[noreturn]] void Fail(std::string_view what, const std::string& detail,
                       const std::source_location& where = std::source_location::current());

/// `text` with controls and non-ASCII bytes as \xNN, for failure messages.
std::string Show(std::string_view text);

/// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates, or code points past U+10FFFF).
bool IsValidUTF8(std::string_view s);

/// `s` with each byte that does not belong to a well-formed sequence replaced by U+FFFD.
std::string ReplaceInvalidUTF8(std::string_view s);

/// Unpadded base64url of `bytes`.
std::string Base64URL(std::string_view bytes);

}  // namespace vrx::fuzz

// A property of the code under test; `detail` is evaluated only when the property is violated.
#define FUZZ_CHECK(cond, detail)                     \
  do {                                               \
    if (!(cond)) ::vrx::fuzz::Fail(#cond, (detail)); \
  } while (false)
