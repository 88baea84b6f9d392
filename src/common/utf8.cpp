#include "common/utf8.h"

namespace vrx::utf8 {

namespace {
constexpr bool isContinuation(unsigned char c) noexcept { return (c & 0xC0U) == 0x80U; }
}  // namespace

std::size_t SequenceLength(std::string_view s, std::size_t i) noexcept {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  const unsigned char b0 = at(0);
  if (b0 < 0x80U) return 1;
  if (b0 < 0xC2U) return 0;  // continuation byte, or an overlong two-byte lead
  if (b0 < 0xE0U) return left >= 2 && isContinuation(at(1)) ? 2 : 0;
  if (b0 < 0xF0U) {
    if (left < 3 || !isContinuation(at(1)) || !isContinuation(at(2))) return 0;
    if (b0 == 0xE0U && at(1) < 0xA0U) return 0;   // overlong
    if (b0 == 0xEDU && at(1) >= 0xA0U) return 0;  // UTF-16 surrogate
    return 3;
  }
  if (b0 < 0xF5U) {
    if (left < 4 || !isContinuation(at(1)) || !isContinuation(at(2)) || !isContinuation(at(3))) {
      return 0;
    }
    if (b0 == 0xF0U && at(1) < 0x90U) return 0;   // overlong
    if (b0 == 0xF4U && at(1) >= 0x90U) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

char32_t Decode(std::string_view s, std::size_t i, std::size_t len) noexcept {
  const auto at = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]));
  };
  switch (len) {
    case 1:
      return at(0);
    case 2:
      return ((at(0) & 0x1FU) << 6U) | (at(1) & 0x3FU);
    case 3:
      return ((at(0) & 0x0FU) << 12U) | ((at(1) & 0x3FU) << 6U) | (at(2) & 0x3FU);
    default:
      return ((at(0) & 0x07U) << 18U) | ((at(1) & 0x3FU) << 12U) | ((at(2) & 0x3FU) << 6U) |
             (at(3) & 0x3FU);
  }
}

}  // namespace vrx::utf8
