// The JSON writer: whatever the values (strings of arbitrary bytes, extreme numbers, times in any
// zone, nested records, maps and lists), the text is valid JSON and valid UTF-8, never holds a
// byte that is unsafe inside HTML or a script, and parses back to the values written: strings
// byte for byte when they were valid UTF-8, otherwise with each invalid byte as U+FFFD.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/json.h"
#include "api/write_json.h"
#include "common.h"

namespace {

namespace json = vrx::api::json;
using vrx::fuzz::Show;

// A record the writer has to take apart at every level: each kind of member it supports,
// including itself, recursively.
struct Tree {
  std::string Name;
  std::int64_t Number = 0;
  bool Flag = false;
  std::optional<std::string> Note;
  std::map<std::string, std::string> Labels;
  std::map<std::string, std::vector<std::int64_t>> Groups;
  std::vector<std::string> Tags;
  vrx::TimePoint Seen;
  std::optional<json::UTCTime> At;
  std::vector<Tree> Children;

  static constexpr auto Members = std::tuple{
      json::Member{"name", &Tree::Name},     json::Member{"number", &Tree::Number},
      json::Member{"flag", &Tree::Flag},     json::Member{"note", &Tree::Note},
      json::Member{"labels", &Tree::Labels}, json::Member{"groups", &Tree::Groups},
      json::Member{"tags", &Tree::Tags},     json::Member{"seen", &Tree::Seen},
      json::Member{"at", &Tree::At},         json::Member{"children", &Tree::Children},
  };
};

// Zones with whole-minute offsets on both sides of UTC, with and without daylight saving time,
// written as POSIX rules so that no zone files are needed.
constexpr std::array<const char*, 6> kZones = {
    "UTC0",
    "IST-5:30",
    "EST5EDT,M3.2.0,M11.1.0",
    "NPT-5:45",
    "<-0330>3:30<-0230>,M3.2.0/2,M11.1.0/2",
    "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",
};

std::string takeString(FuzzedDataProvider& in) { return in.ConsumeRandomLengthString(40); }

std::int64_t takeNanos(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:  // whole seconds around the epoch and around now
      return in.ConsumeIntegralInRange<std::int64_t>(-4'000'000'000, 4'000'000'000) * 1'000'000'000;
    case 1:
      return in.ConsumeIntegralInRange<std::int64_t>(-4'000'000'000'000'000'000,
                                                     4'000'000'000'000'000'000);
    default:
      return in.ConsumeIntegral<std::int64_t>();
  }
}

vrx::TimePoint takeTime(FuzzedDataProvider& in) {
  vrx::TimePoint t;
  if (in.ConsumeBool()) return t;  // never set
  t.Wall = std::chrono::system_clock::time_point(std::chrono::nanoseconds(takeNanos(in)));
  t.Mono = std::chrono::steady_clock::time_point(
      std::chrono::nanoseconds(in.ConsumeIntegral<std::int64_t>()));
  return t;
}

// Map keys that stay distinct once invalid bytes are replaced, so that the parsed object can be
// compared member by member.
std::optional<std::string> takeKey(FuzzedDataProvider& in, const auto& existing) {
  std::string key = takeString(in);
  const std::string shown = vrx::fuzz::ReplaceInvalidUTF8(key);
  for (const auto& [k, v] : existing) {
    if (vrx::fuzz::ReplaceInvalidUTF8(k) == shown) return std::nullopt;
  }
  return key;
}

Tree takeTree(FuzzedDataProvider& in, int depth) {
  Tree t;
  t.Name = takeString(in);
  t.Number = in.ConsumeBool() ? in.ConsumeIntegral<std::int64_t>()
                              : in.ConsumeIntegralInRange<std::int64_t>(-1000, 1000);
  t.Flag = in.ConsumeBool();
  if (in.ConsumeBool()) t.Note = takeString(in);
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
    if (auto key = takeKey(in, t.Labels)) t.Labels.emplace(std::move(*key), takeString(in));
  }
  for (int n = in.ConsumeIntegralInRange(0, 2); n > 0; --n) {
    auto key = takeKey(in, t.Groups);
    std::vector<std::int64_t> values;
    for (int k = in.ConsumeIntegralInRange(0, 3); k > 0; --k) {
      values.push_back(in.ConsumeIntegral<std::int64_t>());
    }
    if (key) t.Groups.emplace(std::move(*key), std::move(values));
  }
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) t.Tags.push_back(takeString(in));
  t.Seen = takeTime(in);
  if (in.ConsumeBool()) {
    t.At = json::UTCTime{
        std::chrono::system_clock::time_point(std::chrono::nanoseconds(takeNanos(in)))};
  }
  if (depth < 3) {
    for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n)
      t.Children.push_back(takeTree(in, depth + 1));
  }
  return t;
}

// Proleptic Gregorian date of a day count from 1970-01-01 (H. Hinnant's civil_from_days).
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::string digits(std::int64_t v, int width) {
  std::string s = std::to_string(v);
  return std::string(s.size() < static_cast<std::size_t>(width)
                         ? static_cast<std::size_t>(width) - s.size()
                         : 0,
                     '0') +
         s;
}

// RFC 3339 text of `nanos` since the epoch, shown at `offset` seconds east of UTC.
std::string rfc3339(std::int64_t nanos, long offset, bool fraction = true) {
  const std::int64_t secs = floorDiv(nanos, 1'000'000'000);
  const std::int64_t frac = (nanos % 1'000'000'000 + 1'000'000'000) % 1'000'000'000;
  const std::int64_t local = secs + offset;
  const std::int64_t day = floorDiv(local, 86400);
  const std::int64_t sod = local - day * 86400;
  std::int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  civilFromDays(day, y, m, d);
  std::string out = digits(y, 4) + "-" + digits(m, 2) + "-" + digits(d, 2) + "T" +
                    digits(sod / 3600, 2) + ":" + digits(sod / 60 % 60, 2) + ":" +
                    digits(sod % 60, 2);
  if (fraction && frac != 0) {
    std::string f = digits(frac, 9);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  if (offset == 0) return out + "Z";
  const long abs = offset < 0 ? -offset : offset;
  return out + (offset < 0 ? "-" : "+") + digits(abs / 3600, 2) + ":" + digits(abs / 60 % 60, 2);
}

std::int64_t nanosOf(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string expectedTime(const vrx::TimePoint& t) {
  if (t.IsZero()) return "0001-01-01T00:00:00Z";
  const std::int64_t nanos = nanosOf(t.Wall);
  // The zone's offset in force at the second the moment falls in.
  const std::time_t second = static_cast<std::time_t>(floorDiv(nanos, 1'000'000'000));
  std::tm local{};
  ::localtime_r(&second, &local);
  return rfc3339(nanos, local.tm_gmtoff);
}

boost::json::value expected(const Tree& t) {
  using vrx::fuzz::ReplaceInvalidUTF8;
  boost::json::object o;
  o["name"] = ReplaceInvalidUTF8(t.Name);
  o["number"] = t.Number;
  o["flag"] = t.Flag;
  o["note"] =
      t.Note ? boost::json::value(ReplaceInvalidUTF8(*t.Note)) : boost::json::value(nullptr);
  boost::json::object labels;
  for (const auto& [k, v] : t.Labels) labels[ReplaceInvalidUTF8(k)] = ReplaceInvalidUTF8(v);
  o["labels"] = std::move(labels);
  boost::json::object groups;
  for (const auto& [k, v] : t.Groups) {
    boost::json::array a;
    for (const auto n : v) a.emplace_back(n);
    groups[ReplaceInvalidUTF8(k)] = std::move(a);
  }
  o["groups"] = std::move(groups);
  boost::json::array tags;
  for (const auto& s : t.Tags) tags.emplace_back(ReplaceInvalidUTF8(s));
  o["tags"] = std::move(tags);
  o["seen"] = expectedTime(t.Seen);
  o["at"] =
      t.At ? boost::json::value(rfc3339(nanosOf(t.At->Wall), 0)) : boost::json::value(nullptr);
  boost::json::array children;
  for (const auto& c : t.Children) children.push_back(expected(c));
  o["children"] = std::move(children);
  return o;
}

// Equality that also holds object members to their order.
bool sameInOrder(const boost::json::value& a, const boost::json::value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.is_object()) {
    const auto& x = a.get_object();
    const auto& y = b.get_object();
    if (x.size() != y.size()) return false;
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
      if (i->key() != j->key() || !sameInOrder(i->value(), j->value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    const auto& x = a.get_array();
    const auto& y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!sameInOrder(x[i], y[i])) return false;
    }
    return true;
  }
  return a == b;
}

void checkText(std::string_view text) {
  FUZZ_CHECK(vrx::fuzz::IsValidUTF8(text), Show(text));
  FUZZ_CHECK(text.find_first_of("<>&") == std::string_view::npos, Show(text));
  FUZZ_CHECK(text.find("\xe2\x80\xa8") == std::string_view::npos &&
                 text.find("\xe2\x80\xa9") == std::string_view::npos,
             Show(text));
  for (const char c : text) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20, Show(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  ::setenv("TZ", kZones[in.ConsumeIntegralInRange<std::size_t>(0, kZones.size() - 1)], 1);
  ::tzset();

  // A lone string first: the round trip is checked byte for byte.
  const std::string raw = in.ConsumeRandomLengthString(64);
  const auto encoded = json::Encode(raw);
  FUZZ_CHECK(encoded.has_value(), Show(raw));
  checkText(*encoded);
  boost::system::error_code ec;
  const auto parsed = boost::json::parse(*encoded, ec);
  FUZZ_CHECK(!ec && parsed.is_string(), Show(raw) + " -> " + Show(*encoded));
  const std::string_view back = parsed.get_string();
  if (vrx::fuzz::IsValidUTF8(raw)) {
    FUZZ_CHECK(back == raw, Show(raw) + " -> " + Show(*encoded));
  } else {
    FUZZ_CHECK(back == vrx::fuzz::ReplaceInvalidUTF8(raw), Show(raw) + " -> " + Show(*encoded));
  }

  const Tree tree = takeTree(in, 0);
  const auto text = json::Encode(tree);
  // Every time the writer can be given is within the years it can write.
  FUZZ_CHECK(text.has_value(), text ? "" : text.error().Message());
  checkText(*text);
  const auto value = boost::json::parse(*text, ec);
  FUZZ_CHECK(!ec, ec.message() + " in " + Show(*text));
  const auto want = expected(tree);
  FUZZ_CHECK(sameInOrder(value, want), "wrote " + Show(*text) + "\n  expected " +
                                           Show(boost::json::serialize(want)) +
                                           "\n  TZ=" + std::getenv("TZ"));

  if (tree.At) {
    const auto whole = json::FormatUTCSeconds(tree.At->Wall);
    FUZZ_CHECK(whole == rfc3339(nanosOf(tree.At->Wall), 0, false), Show(whole));
  }

  vrx::api::Response res;
  vrx::api::writeJSON(res, 299, tree);
  FUZZ_CHECK(res.Status == 299 && res.Body == *text + "\n" &&
                 res.Header.Get("Content-Type") == "application/json",
             Show(res.Body));
  return 0;
}
