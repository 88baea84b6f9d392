#include "api/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <utility>

#include "common/text.h"
#include "common/utf8.h"
#include "platform/platform.h"

namespace vrx::api::json {

namespace {

using std::chrono::system_clock;

void appendDigits(std::string& out, std::int64_t value, int width) {
  char text[20];
  char* const end = text + sizeof text;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 || end - p < width);
  out.append(p, static_cast<std::size_t>(end - p));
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

// Writes "YYYY-MM-DDTHH:MM:SS[.fffffffff]" + zone for a moment and the zone's offset from UTC in
// seconds. Digits are written by hand: a node list holds a thousand of these.
Result<void> appendRFC3339(std::string& out, SplitTime at, long offsetSeconds, bool fraction) {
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
    std::string text;
    appendDigits(text, y, 4);
    text += '-';
    appendDigits(text, static_cast<unsigned>(ymd.month()), 2);
    text += '-';
    appendDigits(text, static_cast<unsigned>(ymd.day()), 2);
    text += 'T';
    appendDigits(text, hms.hours().count(), 2);
    text += ':';
    appendDigits(text, hms.minutes().count(), 2);
    text += ':';
    appendDigits(text, hms.seconds().count(), 2);
    std::copy_n(text.begin(), kSecondLength, cached.text.begin());
    cached.second = whole;
    cached.filled = true;
  }
  out.append(cached.text.data(), kSecondLength);
  if (fraction) {
    auto ns = at.Rest.count();
    if (ns != 0) {
      int digits = 9;
      while (ns % 10 == 0) {
        ns /= 10;
        --digits;
      }
      out += '.';
      appendDigits(out, ns, digits);
    }
  }
  if (offsetSeconds == 0) {
    out += 'Z';
  } else {
    const long abs = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    out += offsetSeconds < 0 ? '-' : '+';
    appendDigits(out, abs / 3600, 2);
    out += ':';
    appendDigits(out, (abs / 60) % 60, 2);
  }
  return {};
}

// Bytes that a JSON string takes as they are: printable ASCII other than the escaped five.
constexpr bool plainASCII(unsigned char c) {
  return c >= 0x20U && c < 0x80U && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

void Encoder::key(std::string_view name, bool first) {
  const std::size_t at = out_.size();
  const std::size_t length = name.size() + (first ? 3 : 4);
  out_.resize(at + length);
  char* p = out_.data() + at;
  if (!first) *p++ = ',';
  *p++ = '"';
  p = std::copy(name.begin(), name.end(), p);
  *p++ = '"';
  *p = ':';
}

void Encoder::String(std::string_view s) {
  std::size_t plain = 0;
  while (plain < s.size() && plainASCII(static_cast<unsigned char>(s[plain]))) ++plain;
  if (plain == s.size()) {  // the usual case, written at once
    const std::size_t at = out_.size();
    out_.resize(at + s.size() + 2);
    char* p = out_.data() + at;
    *p++ = '"';
    p = std::copy(s.begin(), s.end(), p);
    *p = '"';
    return;
  }
  out_ += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of plain text go in whole.
    std::size_t run = i;
    while (run < s.size() && plainASCII(static_cast<unsigned char>(s[run]))) ++run;
    out_.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;

    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80U) {
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\r':
          out_ += "\\r";
          break;
        default:  // the other controls, and < > &
          out_ += "\\u00";
          AppendHex(out_, c);
      }
      ++i;
      continue;
    }
    const std::size_t len = utf8::SequenceLength(s, i);
    if (len == 0) {
      out_ += "\\ufffd";
      ++i;
      continue;
    }
    const char32_t cp = utf8::Decode(s, i, len);
    if (cp == 0x2028 || cp == 0x2029) {
      out_ += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out_.append(s.substr(i, len));
    }
    i += len;
  }
  out_ += '"';
}

void Encoder::Int(std::int64_t v) {
  const fmt::format_int text(v);
  out_.append(text.data(), text.size());
}

Result<void> Encoder::Time(const TimePoint& t) {
  out_ += '"';
  if (t.IsZero()) {
    out_ += "0001-01-01T00:00:00Z";  // the zero time: a moment that was never set
  } else {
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
    if (auto r = appendRFC3339(out_, at, offset, true); !r) return r;
  }
  out_ += '"';
  return {};
}

Result<void> Encoder::Time(const UTCTime& t) {
  out_ += '"';
  const auto sinceEpoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.Wall.time_since_epoch());
  if (auto r = appendRFC3339(out_, splitSeconds(sinceEpoch), 0, true); !r) return r;
  out_ += '"';
  return {};
}

std::string FormatUTCSeconds(system_clock::time_point t) {
  std::string out;
  const auto sinceEpoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  (void)appendRFC3339(out, splitSeconds(sinceEpoch), 0, false);
  return out;
}

}  // namespace vrx::api::json
