#include "common/text.h"

#include <algorithm>

namespace vrx {

namespace {

constexpr char lowerASCII(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerASCII(x) == lowerASCII(y);
         });
}

void AppendHex(std::string& out, unsigned char byte, bool upper) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* digits = upper ? kUpper : kLower;
  out += digits[byte >> 4U];
  out += digits[byte & 0x0FU];
}

std::string HexEncode(std::span<const unsigned char> bytes, bool upper) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (const unsigned char b : bytes) AppendHex(out, b, upper);
  return out;
}

}  // namespace vrx
