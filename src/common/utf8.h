#pragma once

#include <cstddef>
#include <string_view>

namespace vrx::utf8 {

/// Length of the well-formed UTF-8 sequence that starts at `s[i]`, or 0 when the byte there does
/// not begin one (stray continuation, overlong form, surrogate, beyond U+10FFFF, cut short).
std::size_t SequenceLength(std::string_view s, std::size_t i) noexcept;

/// The code point of the well-formed sequence of `len` bytes at `s[i]`.
char32_t Decode(std::string_view s, std::size_t i, std::size_t len) noexcept;

}  // namespace vrx::utf8
