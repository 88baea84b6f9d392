#include "api/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <utility>

#include "common/text.h"
#include "common/utf8.h"
#include "platform/platform.h"

namespace vrx::api::json {

namespace {

using std::chrono::system_clock;

// "00" to "99", for writing two digits at once.
constexpr auto kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (std::size_t i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// Writes `value` with at least `width` digits at `p`; returns the end.
char* writeDigits(char* p, std::int64_t value, int width) {
  char text[20];
  char* const end = text + sizeof text;
  char* q = end;
  do {
    *--q = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 || end - q < width);
  const auto length = static_cast<std::size_t>(end - q);
  std::memcpy(p, q, length);
  return p + length;
}

// A moment as whole seconds since the epoch, rounded down, and the nanoseconds past them.
struct SplitTime {
  std::chrono::seconds Whole;
  std::chrono::nanoseconds Rest;
};

// std::chrono::floor would overflow within a second of the limits of a nanosecond count.
SplitTime splitSeconds(std::chrono::nanoseconds t) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(t);  // toward zero
  auto rest = t - whole;  // no larger than t, so no overflow
  if (rest < rest.zero()) {
    whole -= std::chrono::seconds(1);
    rest += std::chrono::seconds(1);
  }
  return {whole, rest};
}

// Room for the longest text writeRFC3339 writes: "YYYY-MM-DDTHH:MM:SS.fffffffff+hh:mm" with
// as many digits of hours as an offset of any size takes.
constexpr std::size_t kMaxRFC3339 = 64;

// Writes "YYYY-MM-DDTHH:MM:SS[.fffffffff]" + zone at `p` for a moment and the zone's offset from
// UTC in seconds; returns the end, or nothing for a year RFC 3339 cannot write. Digits are
// written by hand: a node list holds a thousand of these.
Result<char*> writeRFC3339(char* p, SplitTime at, long offsetSeconds, bool fraction) {
  using namespace std::chrono;
  // The offset is added in whole seconds: in nanoseconds it could overflow near the limits.
  const seconds whole = at.Whole + seconds(offsetSeconds);
  // "YYYY-MM-DDTHH:MM:SS" of the last seconds written, per thread: a node list alternates
  // between the seconds its nodes connected in and those they were last seen in. No destructor:
  // mingw-w64's runtime may free a thread's storage before it runs those of thread_local objects.
  constexpr std::size_t kSecondLength = 19;
  struct CachedSecond {
    seconds second{-1};
    std::array<char, kSecondLength> text{};
    bool filled = false;
  };
  thread_local std::array<CachedSecond, 8> cache;
  auto& cached = cache[static_cast<std::size_t>(whole.count()) % cache.size()];
  if (whole != cached.second || !cached.filled) {
    const auto day = floor<days>(whole);
    const year_month_day ymd{sys_days(day)};
    const int y = static_cast<int>(ymd.year());
    if (y < 0 || y > 9999) return Fail(Errorf("json: year {} outside of range [0,9999]", y));
    const hh_mm_ss hms{whole - day};
    char* q = cached.text.data();
    q = writeDigits(q, y, 4);
    *q++ = '-';
    q = writeDigits(q, static_cast<unsigned>(ymd.month()), 2);
    *q++ = '-';
    q = writeDigits(q, static_cast<unsigned>(ymd.day()), 2);
    *q++ = 'T';
    q = writeDigits(q, hms.hours().count(), 2);
    *q++ = ':';
    q = writeDigits(q, hms.minutes().count(), 2);
    *q++ = ':';
    writeDigits(q, hms.seconds().count(), 2);
    cached.second = whole;
    cached.filled = true;
  }
  std::memcpy(p, cached.text.data(), kSecondLength);
  p += kSecondLength;
  if (fraction) {
    auto ns = static_cast<std::uint32_t>(at.Rest.count());  // below a second
    if (ns != 0) {
      // All nine digits, two at a time, then without the zeros they end in.
      *p++ = '.';
      char* const digits = p;
      *p++ = static_cast<char>('0' + ns / 100'000'000U);
      const std::uint32_t rest = ns % 100'000'000U;
      for (const std::uint32_t pair :
           {rest / 1'000'000U, rest / 10'000U % 100U, rest / 100U % 100U, rest % 100U}) {
        std::memcpy(p, &kDigitPairs[std::size_t{2} * pair], 2);
        p += 2;
      }
      while (p > digits && p[-1] == '0') --p;
    }
  }
  if (offsetSeconds == 0) {
    *p++ = 'Z';
  } else {
    const long abs = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    *p++ = offsetSeconds < 0 ? '-' : '+';
    p = writeDigits(p, abs / 3600, 2);
    *p++ = ':';
    p = writeDigits(p, (abs / 60) % 60, 2);
  }
  return p;
}

// Bytes that a JSON string takes as they are: printable ASCII other than the escaped five.
constexpr bool plainASCII(unsigned char c) {
  return c >= 0x20U && c < 0x80U && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

constexpr auto kPlain = [] {
  std::array<bool, 256> table{};
  for (unsigned c = 0; c < table.size(); ++c) table[c] = plainASCII(static_cast<unsigned char>(c));
  return table;
}();

// The end of the run of plain bytes that starts at `i`.
std::size_t plainRun(std::string_view s, std::size_t i) {
  while (i < s.size() && kPlain[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

// The longest text of one byte or sequence that is not plain: "\u00XX", "\ufffd", "\u2028".
constexpr std::size_t kMaxEscape = 6;

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

Encoder::Encoder(std::string& out) : out_(out) {
  const std::size_t used = out_.size();
  grow(out_.capacity() - used);
  at_ = out_.data() + used;
}

void Encoder::grow(std::size_t n) {
  const std::size_t used =
      at_ == nullptr ? out_.size() : static_cast<std::size_t>(at_ - out_.data());
  const std::size_t size = std::max({used + n, out_.size() * 2, std::size_t{64}});
  // The bytes past the text are written before they are read; resize would clear them first.
#if defined(__cpp_lib_string_resize_and_overwrite)
  out_.resize_and_overwrite(size, [](char*, std::size_t length) { return length; });
#else
  out_.resize(size);
#endif
  at_ = out_.data() + used;
  end_ = out_.data() + out_.size();
}

void Encoder::Finish() { out_.resize(static_cast<std::size_t>(at_ - out_.data())); }

void Encoder::String(std::string_view s) {
  std::size_t i = 0;
  std::size_t run = plainRun(s, 0);
  // The usual case, written at once: nothing to escape.
  char* p = room(run + 2 + (run == s.size() ? 0 : kMaxEscape));
  *p++ = '"';
  for (;;) {
    std::memcpy(p, s.data() + i, run - i);
    p += run - i;
    i = run;
    if (i == s.size()) break;
    // `p` has room for one escape, the longest form of the byte or sequence at `i`.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80U) {
      *p++ = '\\';
      switch (c) {
        case '"':
          *p++ = '"';
          break;
        case '\\':
          *p++ = '\\';
          break;
        case '\b':
          *p++ = 'b';
          break;
        case '\t':
          *p++ = 't';
          break;
        case '\n':
          *p++ = 'n';
          break;
        case '\f':
          *p++ = 'f';
          break;
        case '\r':
          *p++ = 'r';
          break;
        default:  // the other controls, and < > &
          *p++ = 'u';
          *p++ = '0';
          *p++ = '0';
          *p++ = kHexDigits[c >> 4U];
          *p++ = kHexDigits[c & 0xfU];
      }
      ++i;
    } else if (const std::size_t len = utf8::SequenceLength(s, i); len == 0) {
      std::memcpy(p, "\\ufffd", kMaxEscape);
      p += kMaxEscape;
      ++i;
    } else {
      const char32_t cp = utf8::Decode(s, i, len);
      if (cp == 0x2028 || cp == 0x2029) {
        std::memcpy(p, cp == 0x2028 ? "\\u2028" : "\\u2029", kMaxEscape);
        p += kMaxEscape;
      } else {  // len <= 4 < kMaxEscape
        std::memcpy(p, s.data() + i, len);
        p += len;
      }
      i += len;
    }
    run = plainRun(s, i);
    at_ = p;
    p = room(run - i + 1 + (run == s.size() ? 0 : kMaxEscape));
  }
  *p++ = '"';
  at_ = p;
}

void Encoder::Int(std::int64_t v) {
  constexpr std::size_t kMaxDigits = 20;  // "-9223372036854775808"
  char* p = room(kMaxDigits);
  at_ = std::to_chars(p, p + kMaxDigits, v).ptr;
}

Result<void> Encoder::Time(const TimePoint& t) {
  if (t.IsZero()) {
    append(R"("0001-01-01T00:00:00Z")");  // the zero time: a moment that was never set
    return {};
  }
  const auto sinceEpoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.Wall.time_since_epoch());
  // One encoding never straddles a change of the process's zone, and a node list holds a
  // thousand times from a few seconds: ask the zone once per second, the second the moment
  // falls in (before 1970, to_time_t would round a fraction up into the next one, whose offset
  // differs where the zone changes).
  const SplitTime at = splitSeconds(sinceEpoch);
  const auto secs = static_cast<std::time_t>(at.Whole.count());
  auto& [offsetAt, offset] = offsets_[static_cast<std::size_t>(secs) % offsets_.size()];
  if (offsetAt != secs) {
    offset = platform::UtcOffset(secs);
    offsetAt = secs;
  }
  char* p = room(kMaxRFC3339 + 2);
  *p++ = '"';
  auto end = writeRFC3339(p, at, offset, true);
  if (!end) return Fail(end.error());
  **end = '"';
  at_ = *end + 1;
  return {};
}

Result<void> Encoder::Time(const UTCTime& t) {
  const auto sinceEpoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.Wall.time_since_epoch());
  char* p = room(kMaxRFC3339 + 2);
  *p++ = '"';
  auto end = writeRFC3339(p, splitSeconds(sinceEpoch), 0, true);
  if (!end) return Fail(end.error());
  **end = '"';
  at_ = *end + 1;
  return {};
}

std::string FormatUTCSeconds(system_clock::time_point t) {
  std::array<char, kMaxRFC3339> text{};
  const auto sinceEpoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  const auto end = writeRFC3339(text.data(), splitSeconds(sinceEpoch), 0, false);
  return end ? std::string(text.data(), *end) : std::string();
}

}  // namespace vrx::api::json
