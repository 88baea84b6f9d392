#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace vrx {

/// Whether `a` and `b` are equal when ASCII letters are folded to lower case; other bytes compare
/// as they are.
bool EqualFold(std::string_view a, std::string_view b) noexcept;

/// Each byte as two hexadecimal digits, lower case unless `upper`.
std::string HexEncode(std::span<const unsigned char> bytes, bool upper = false);
/// Appends one byte as two hexadecimal digits.
void AppendHex(std::string& out, unsigned char byte, bool upper = false);

}  // namespace vrx
