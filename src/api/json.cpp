#include "api/json.h"

#include <fmt/format.h>

#include <ctime>

#include "common/utf8.h"

namespace vrx::api::json {

namespace {

using std::chrono::system_clock;

// Writes "YYYY-MM-DDTHH:MM:SS[.fffffffff]" + zone for a moment given as nanoseconds since the
// epoch and the zone's offset from UTC in seconds.
Result<void> appendRFC3339(std::string& out, std::chrono::nanoseconds sinceEpoch,
                           long offsetSeconds, bool fraction) {
  using namespace std::chrono;
  const auto local = sinceEpoch + seconds(offsetSeconds);
  const auto day = floor<days>(local);
  const year_month_day ymd{sys_days(day)};
  const int y = static_cast<int>(ymd.year());
  if (y < 0 || y > 9999) return Fail(Errorf("json: year {} outside of range [0,9999]", y));
  const hh_mm_ss hms{floor<nanoseconds>(local - day)};
  fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y,
                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                 hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (fraction) {
    auto ns = hms.subseconds().count();
    if (ns != 0) {
      int digits = 9;
      while (ns % 10 == 0) {
        ns /= 10;
        --digits;
      }
      fmt::format_to(std::back_inserter(out), ".{:0{}d}", ns, digits);
    }
  }
  if (offsetSeconds == 0) {
    out += 'Z';
  } else {
    const long abs = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    fmt::format_to(std::back_inserter(out), "{}{:02d}:{:02d}", offsetSeconds < 0 ? '-' : '+',
                   abs / 3600, (abs / 60) % 60);
  }
  return {};
}

}  // namespace

void Encoder::String(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  std::size_t i = 0;
  while (i < s.size()) {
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
        case '<':
        case '>':
        case '&':
          out_ += "\\u00";
          out_ += kHex[c >> 4U];
          out_ += kHex[c & 0x0FU];
          break;
        default:
          if (c < 0x20U) {
            out_ += "\\u00";
            out_ += kHex[c >> 4U];
            out_ += kHex[c & 0x0FU];
          } else {
            out_ += static_cast<char>(c);
          }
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

void Encoder::Int(std::int64_t v) { fmt::format_to(std::back_inserter(out_), "{}", v); }

Result<void> Encoder::Time(const TimePoint& t) {
  out_ += '"';
  if (t.IsZero()) {
    out_ += "0001-01-01T00:00:00Z";  // the zero time: a moment that was never set
  } else {
    const auto sinceEpoch =
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.Wall.time_since_epoch());
    const std::time_t secs = system_clock::to_time_t(t.Wall);
    std::tm local{};
    ::localtime_r(&secs, &local);
    if (auto r = appendRFC3339(out_, sinceEpoch, local.tm_gmtoff, true); !r) return r;
  }
  out_ += '"';
  return {};
}

Result<void> Encoder::Time(const UTCTime& t) {
  out_ += '"';
  const auto sinceEpoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.Wall.time_since_epoch());
  if (auto r = appendRFC3339(out_, sinceEpoch, 0, true); !r) return r;
  out_ += '"';
  return {};
}

std::string FormatUTCSeconds(system_clock::time_point t) {
  std::string out;
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  (void)appendRFC3339(out, secs.time_since_epoch(), 0, false);
  return out;
}

}  // namespace vrx::api::json
