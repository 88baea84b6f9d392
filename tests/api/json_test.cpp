// The JSON writer against hand-checked bytes.
#include "api/json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "api/write_json.h"
#include "support/time_zone.h"

namespace vrx::api {
namespace {

using namespace std::chrono;

template <class T>
std::string encoded(const T& v) {
  auto r = json::Encode(v);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return r.value_or("<error>");
}

struct StringCase {
  const char* name;
  std::string in;
  std::string out;
  friend void PrintTo(const StringCase& c, std::ostream* os) { *os << c.name; }
};

class JsonStringTest : public ::testing::TestWithParam<StringCase> {};

TEST_P(JsonStringTest, Escaping) { EXPECT_EQ(encoded(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonStringTest,
    ::testing::Values(StringCase{"plain", "abc 123", R"("abc 123")"},
                      StringCase{"quote_backslash", R"(a"b\c)", R"("a\"b\\c")"},
                      StringCase{"short_escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
                      StringCase{"other_controls", std::string("\x00\x01\x1f\x0b", 4),
                                 R"("\u0000\u0001\u001f\u000b")"},
                      StringCase{"html", "<a href='x'>&amp;</a>",
                                 R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
                      StringCase{"del_kept", "\x7f", "\"\x7f\""},
                      StringCase{"utf8_kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                                 "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
                      StringCase{"line_separators", "\xe2\x80\xa8|\xe2\x80\xa9",
                                 R"("\u2028|\u2029")"},
                      StringCase{"invalid_bytes_each",
                                 "a\xff\xfe"
                                 "b",
                                 R"("a\ufffd\ufffdb")"},
                      StringCase{"truncated_sequence", "\xe2\x82", R"("\ufffd\ufffd")"},
                      StringCase{"overlong", "\xc0\xaf", R"("\ufffd\ufffd")"},
                      StringCase{"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
                      StringCase{"raw_node_id",
                                 std::string("\x80"
                                             "abc\x00\xc3"
                                             "de",
                                             8),
                                 R"("\ufffdabc\u0000\ufffdde")"}),
    [](const auto& param) { return param.param.name; });

struct Record {
  std::string Zeta;
  std::int64_t Alpha = 0;
  bool Flag = false;
  static constexpr auto Members = std::tuple{
      json::Member{"zeta", &Record::Zeta},
      json::Member{"alpha", &Record::Alpha},
      json::Member{"flag", &Record::Flag},
  };
};

TEST(JsonTest, NumbersListsMapsAndRecords) {
  EXPECT_EQ(encoded(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
  EXPECT_EQ(encoded(std::int64_t{0}), "0");
  EXPECT_EQ(encoded(true), "true");
  EXPECT_EQ(encoded(std::vector<std::string>{}), "[]");
  EXPECT_EQ(encoded(std::optional<std::vector<std::string>>{}), "null");
  EXPECT_EQ(encoded(std::vector<std::int64_t>{1, 2, 3}), "[1,2,3]");
  // Map members in byte order of their keys, whatever order they were made in.
  const std::map<std::string, std::string> m{{"status", "ok"},
                                             {"error", "x"},
                                             {"Zed", "upper"},
                                             {"\xc3\xa9", "high"},
                                             {"required_role", "r"}};
  EXPECT_EQ(encoded(m), R"({"Zed":"upper","error":"x","required_role":"r","status":"ok",")"
                        "\xc3\xa9"
                        R"(":"high"})");
  // Record members in declaration order, nested inside lists.
  EXPECT_EQ(encoded(std::vector<Record>{{"z", 7, true}}),
            R"([{"zeta":"z","alpha":7,"flag":true}])");
}

struct TimeCase {
  const char* name;
  const char* tz;
  std::int64_t unixNanos;
  std::string out;
  friend void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.name; }
};

class JsonTimeTest : public ::testing::TestWithParam<TimeCase> {
 protected:
  void SetUp() override {
    if (!zone_.Enter(GetParam().tz)) GTEST_SKIP() << "runs in zone " << GetParam().tz;
  }
  test::TimeZone zone_;
};

TEST_P(JsonTimeTest, RFC3339InTheZoneTheTimeWasTakenIn) {
  TimePoint t;
  t.Wall = system_clock::time_point(
      duration_cast<system_clock::duration>(nanoseconds(GetParam().unixNanos)));
  t.Mono = steady_clock::now();
  EXPECT_EQ(encoded(t), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonTimeTest,
    ::testing::Values(TimeCase{"utc_whole", "UTC0", 1'797'347'360'000'000'000,
                               R"("2026-12-15T15:09:20Z")"},
                      TimeCase{"utc_nanos", "UTC0", 1'797'347'360'123'456'789,
                               R"("2026-12-15T15:09:20.123456789Z")"},
                      TimeCase{"trailing_zeros_dropped", "UTC0", 1'797'347'360'120'000'000,
                               R"("2026-12-15T15:09:20.12Z")"},
                      TimeCase{"east_of_utc", "IST-5:30", 1'797'347'360'500'000'000,
                               R"("2026-12-15T20:39:20.5+05:30")"},
                      TimeCase{"west_of_utc", "EST5", 1'797'347'360'000'000'000,
                               R"("2026-12-15T10:09:20-05:00")"},
                      TimeCase{"before_1970", "UTC0", -1'000'000'000, R"("1969-12-31T23:59:59Z")"},
                      // The first time an encoder writes falls in the second before 1970: its
                      // zone's offset must still be looked up, not taken as already known.
                      TimeCase{"first_written_in_the_last_second_before_1970", "IST-5:30",
                               -1'500'000'000, R"("1970-01-01T05:29:58.5+05:30")"},
                      // The offset is added without overflowing the nanosecond count.
                      TimeCase{"latest_nanosecond_east_of_utc", "IST-5:30",
                               std::numeric_limits<std::int64_t>::max(),
                               R"("2262-04-12T05:17:16.854775807+05:30")"},
                      TimeCase{"earliest_nanosecond_west_of_utc", "EST5",
                               std::numeric_limits<std::int64_t>::min(),
                               R"("1677-09-20T19:12:43.145224192-05:00")"}),
    [](const auto& param) { return param.param.name; });

TEST(JsonTest, TimesThatAreNeverSetOrUTC) {
  EXPECT_EQ(encoded(TimePoint{}), R"("0001-01-01T00:00:00Z")");
  const auto at = system_clock::time_point(seconds(1'797'347'360)) + milliseconds(250);
  EXPECT_EQ(encoded(json::UTCTime{at}), R"("2026-12-15T15:09:20.25Z")");
  EXPECT_EQ(json::FormatUTCSeconds(at), "2026-12-15T15:09:20Z");
}

TEST(JsonTest, UTCTimesAtTheLimitsOfTheClock) {
  const auto at = [](std::int64_t unixNanos) {
    return system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(unixNanos)));
  };
  constexpr auto kEarliest = std::numeric_limits<std::int64_t>::min();
  constexpr auto kLatest = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(encoded(json::UTCTime{at(kEarliest)}), R"("1677-09-21T00:12:43.145224192Z")");
  EXPECT_EQ(encoded(json::UTCTime{at(kLatest)}), R"("2262-04-11T23:47:16.854775807Z")");
  EXPECT_EQ(json::FormatUTCSeconds(at(kEarliest)), "1677-09-21T00:12:43Z");
  EXPECT_EQ(json::FormatUTCSeconds(at(kLatest)), "2262-04-11T23:47:16Z");
}

TEST(WriteJSONTest, OneLineFeedAndTheContentType) {
  Response res;
  res.Header.Set("Content-Type", "text/plain");
  writeJSON(res, 201, std::map<std::string, std::int64_t>{{"b", 2}, {"a", 1}});
  EXPECT_EQ(res.Status, 201);
  EXPECT_EQ(res.Body, "{\"a\":1,\"b\":2}\n");
  EXPECT_EQ(res.Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(res.Header.Fields().size(), 1U);
}

}  // namespace
}  // namespace vrx::api
