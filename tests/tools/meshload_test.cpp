// The mesh node simulator: its command line, node IDs, pacing, and whole runs against a relay.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/json.hpp>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/asio_util.h"
#include "meshload/backoff.h"
#include "meshload/engine.h"
#include "meshload/options.h"
#include "meshload/pacing.h"
#include "platform/cpus.h"
#include "support/relay_fixture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace vrx::meshload {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// ---- command line ----

struct ParseCase {
  const char* name;
  std::vector<std::string> args;  // "{dir}" stands for a directory holding the ID files below
  std::function<void(const Options&)> check;  // for a case that parses
  std::string error;                          // for a case that fails: part of the message
  friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
};

class ParseArgsTest : public ::testing::TestWithParam<ParseCase> {
 protected:
  void SetUp() override {
    write("ids3.txt", "alpha-01\r\nbravo-02\ncharlie3\n");
    write("ids2.txt", "alpha-01\nbravo-02");
    write("badlen.txt", "alpha-01\nbravo2\ncharlie3\n");
    write("dups.txt", "alpha-01\nbravo-02\nalpha-01\n");
  }

  Result<Options> parse() const {
    std::vector<std::string> expanded;
    for (std::string arg : GetParam().args) {
      if (const auto at = arg.find("{dir}"); at != std::string::npos) {
        arg.replace(at, 5, dir_.Path().string());
      }
      expanded.push_back(std::move(arg));
    }
    const std::vector<std::string_view> views(expanded.begin(), expanded.end());
    return ParseArgs(views);
  }

 private:
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }

  test::TempDir dir_;
};

TEST_P(ParseArgsTest, Parses) {
  const auto parsed = parse();
  if (GetParam().error.empty()) {
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    GetParam().check(*parsed);
  } else {
    ASSERT_FALSE(parsed.has_value()) << "parsed although it should fail";
    EXPECT_THAT(parsed.error().Message(), HasSubstr(GetParam().error));
  }
}

ParseCase ok(const char* name, std::vector<std::string> args,
             std::function<void(const Options&)> check) {
  return {name, std::move(args), std::move(check), ""};
}

ParseCase bad(const char* name, std::vector<std::string> args, std::string error) {
  return {name, std::move(args), nullptr, std::move(error)};
}

INSTANTIATE_TEST_SUITE_P(
    Valid, ParseArgsTest,
    ::testing::Values(
        ok("defaults", {},
           [](const Options& o) {
             EXPECT_EQ(o.Addr, "127.0.0.1:5355");
             EXPECT_EQ(o.Endpoint, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 5355));
             EXPECT_EQ(o.Nodes, 1U);
             EXPECT_EQ(o.IdPrefix, "n");
             EXPECT_EQ(o.IdsFile, "");
             EXPECT_THAT(o.Ids, ElementsAre("n0000000"));
             EXPECT_EQ(o.HandshakeGap, 20ms);
             EXPECT_EQ(o.Mode, SendMode::kBulk);
             EXPECT_EQ(o.Size, 65536U);
             EXPECT_EQ(o.Rate, 100.0);
             EXPECT_FALSE(o.NoDelay);
             EXPECT_EQ(o.DurationSeconds, 10.0);
             EXPECT_EQ(o.Bytes, std::nullopt);
             EXPECT_EQ(o.Threads, platform::UsableCPUs());
             EXPECT_FALSE(o.Reconnect);
             EXPECT_EQ(o.ReconnectMax, 2000ms);
             EXPECT_EQ(o.ReconnectSettle, 1000ms);
             EXPECT_FALSE(o.Quiet);
             EXPECT_FALSE(o.Json);
             EXPECT_FALSE(o.Help);
           }),
        ok("addr", {"--addr", "10.1.2.3:7000"},
           [](const Options& o) {
             EXPECT_EQ(o.Endpoint, tcp::endpoint(asio::ip::make_address("10.1.2.3"), 7000));
           }),
        ok("addr_ipv6_with_equals", {"--addr=[::1]:9"},
           [](const Options& o) {
             EXPECT_EQ(o.Endpoint, tcp::endpoint(asio::ip::make_address("::1"), 9));
           }),
        ok("nodes", {"--nodes", "42"},
           [](const Options& o) {
             EXPECT_EQ(o.Nodes, 42U);
             ASSERT_EQ(o.Ids.size(), 42U);
             EXPECT_EQ(o.Ids[41], "n0000041");
           }),
        ok("id_prefix", {"--id-prefix", "abc", "--nodes", "3"},
           [](const Options& o) {
             EXPECT_THAT(o.Ids, ElementsAre("abc00000", "abc00001", "abc00002"));
           }),
        ok("id_prefix_full_capacity", {"--id-prefix=abcdefg", "--nodes=10"},
           [](const Options& o) {
             ASSERT_EQ(o.Ids.size(), 10U);
             EXPECT_EQ(o.Ids.back(), "abcdefg9");
           }),
        ok("ids_file_first_n_lines_either_line_end",
           {"--ids-file", "{dir}/ids3.txt", "--nodes", "2"},
           [](const Options& o) { EXPECT_THAT(o.Ids, ElementsAre("alpha-01", "bravo-02")); }),
        ok("ids_file_without_final_line_end", {"--ids-file", "{dir}/ids2.txt", "--nodes", "2"},
           [](const Options& o) { EXPECT_THAT(o.Ids, ElementsAre("alpha-01", "bravo-02")); }),
        ok("handshake_gap", {"--handshake-gap", "0"},
           [](const Options& o) { EXPECT_EQ(o.HandshakeGap, 0ms); }),
        ok("paced_implies_nodelay", {"--mode", "paced", "--rate", "200", "--size", "1400"},
           [](const Options& o) {
             EXPECT_EQ(o.Mode, SendMode::kPaced);
             EXPECT_EQ(o.Rate, 200.0);
             EXPECT_EQ(o.Size, 1400U);
             EXPECT_TRUE(o.NoDelay);
           }),
        ok("fractional_rate", {"--mode=paced", "--rate=0.5"},
           [](const Options& o) { EXPECT_EQ(o.Rate, 0.5); }),
        ok("nodelay_in_bulk", {"--nodelay"}, [](const Options& o) { EXPECT_TRUE(o.NoDelay); }),
        ok("size_suffix", {"--size", "64K"}, [](const Options& o) { EXPECT_EQ(o.Size, 65536U); }),
        ok("bytes_alone_has_no_time_limit", {"--bytes", "2M"},
           [](const Options& o) {
             EXPECT_EQ(o.Bytes, 2U * 1024 * 1024);
             EXPECT_EQ(o.DurationSeconds, std::nullopt);
           }),
        ok("duration_and_bytes", {"--duration", "0.5", "--bytes", "1000"},
           [](const Options& o) {
             EXPECT_EQ(o.DurationSeconds, 0.5);
             EXPECT_EQ(o.Bytes, 1000U);
           }),
        ok("threads", {"--threads", "3"}, [](const Options& o) { EXPECT_EQ(o.Threads, 3U); }),
        ok("reconnect", {"--reconnect", "--mode", "paced", "--rate", "10", "--size", "256"},
           [](const Options& o) {
             EXPECT_TRUE(o.Reconnect);
             EXPECT_EQ(o.ReconnectMax, 2000ms);
             EXPECT_EQ(o.Mode, SendMode::kPaced);
           }),
        ok("reconnect_max_either_order", {"--reconnect-max", "500", "--reconnect"},
           [](const Options& o) {
             EXPECT_TRUE(o.Reconnect);
             EXPECT_EQ(o.ReconnectMax, 500ms);
           }),
        ok("reconnect_max_bounds", {"--reconnect", "--reconnect-max=1"},
           [](const Options& o) { EXPECT_EQ(o.ReconnectMax, 1ms); }),
        ok("reconnect_max_largest", {"--reconnect", "--reconnect-max=600000"},
           [](const Options& o) { EXPECT_EQ(o.ReconnectMax, 600s); }),
        ok("quiet_and_json", {"--quiet", "--json"},
           [](const Options& o) {
             EXPECT_TRUE(o.Quiet);
             EXPECT_TRUE(o.Json);
           }),
        ok("help_wins_over_bad_flags", {"--nodes", "0", "--help", "--frob"},
           [](const Options& o) { EXPECT_TRUE(o.Help); }),
        ok("help_spelling_as_a_value", {"--id-prefix", "-h"},
           [](const Options& o) {
             EXPECT_FALSE(o.Help);
             EXPECT_THAT(o.Ids, ElementsAre("-h000000"));
           }),
        ok("last_value_wins", {"--nodes", "2", "--nodes", "4"},
           [](const Options& o) { EXPECT_EQ(o.Ids.size(), 4U); })));

INSTANTIATE_TEST_SUITE_P(
    Invalid, ParseArgsTest,
    ::testing::Values(
        bad("unknown_flag", {"--frob"}, "unknown flag \"--frob\""),
        bad("positional", {"extra"}, "unexpected argument \"extra\""),
        bad("missing_value", {"--nodes"}, "--nodes needs a value"),
        bad("value_on_switch", {"--json=yes"}, "--json takes no value"),
        bad("non_numeric_nodes", {"--nodes", "abc"}, "--nodes: \"abc\" is not a whole number"),
        bad("trailing_junk", {"--nodes", "5x"}, "--nodes: \"5x\" is not a whole number"),
        bad("negative_nodes", {"--nodes", "-3"}, "--nodes: \"-3\" is not a whole number"),
        bad("zero_nodes", {"--nodes", "0"}, "--nodes: must be between 1 and 1000000, got 0"),
        bad("huge_nodes", {"--nodes", "99999999999999999999999"}, "--nodes: must be between"),
        bad("id_prefix_too_long", {"--id-prefix", "abcdefgh"},
            "--id-prefix: \"abcdefgh\" is longer than 7 bytes"),
        bad("more_nodes_than_prefix_allows", {"--id-prefix", "abcdefg", "--nodes", "11"},
            "leaves room for (10)"),
        bad("ids_file_too_short", {"--ids-file", "{dir}/ids3.txt", "--nodes", "5"},
            "holds 3 IDs, fewer than the 5 nodes"),
        bad("ids_file_wrong_length", {"--ids-file", "{dir}/badlen.txt"},
            "line 2: \"bravo2\" is 6 bytes, not 8"),
        bad("ids_file_repeats", {"--ids-file", "{dir}/dups.txt"},
            "line 3: \"alpha-01\" repeats an earlier ID"),
        bad("ids_file_missing", {"--ids-file", "{dir}/none.txt"}, "--ids-file: open"),
        bad("ids_file_and_prefix", {"--ids-file", "{dir}/ids3.txt", "--id-prefix", "x"},
            "exclude each other"),
        bad("unknown_mode", {"--mode", "fast"}, "--mode: \"fast\" is neither bulk nor paced"),
        bad("rate_without_paced", {"--rate", "10"}, "--rate needs --mode paced"),
        bad("zero_rate", {"--mode", "paced", "--rate", "0"}, "--rate: must be above 0"),
        bad("nan_rate", {"--mode", "paced", "--rate", "nan"}, "--rate: \"nan\" is not a number"),
        bad("zero_size", {"--size", "0"}, "--size: must be between 1 and"),
        bad("bad_size_suffix", {"--size", "12X"}, "--size: \"12X\" is not a byte count"),
        bad("size_too_large", {"--size", "1G"}, "--size: must be between"),
        bad("bytes_overflow", {"--bytes", "99999999999999999G"}, "--bytes: must be between"),
        bad("zero_bytes", {"--bytes", "0"}, "--bytes: must be between 1"),
        bad("negative_duration", {"--duration", "-1"}, "--duration: must be above 0"),
        bad("non_numeric_duration", {"--duration", "soon"}, "--duration: \"soon\" is not a number"),
        bad("zero_threads", {"--threads", "0"}, "--threads: must be between 1"),
        bad("negative_gap", {"--handshake-gap", "-5"},
            "--handshake-gap: must be between 0 and 60000, got -5"),
        bad("reconnect_takes_no_value", {"--reconnect=yes"}, "--reconnect takes no value"),
        bad("reconnect_max_without_reconnect", {"--reconnect-max", "500"},
            "--reconnect-max needs --reconnect"),
        bad("reconnect_max_missing_value", {"--reconnect", "--reconnect-max"},
            "--reconnect-max needs a value"),
        bad("zero_reconnect_max", {"--reconnect", "--reconnect-max", "0"},
            "--reconnect-max: must be between 1 and 600000, got 0"),
        bad("reconnect_max_too_large", {"--reconnect", "--reconnect-max", "600001"},
            "--reconnect-max: must be between 1 and 600000"),
        bad("reconnect_max_in_seconds", {"--reconnect", "--reconnect-max", "2s"},
            "--reconnect-max: \"2s\" is not a whole number"),
        bad("addr_without_port", {"--addr", "localhost"}, "--addr: \"localhost\": missing port"),
        bad("addr_port_zero", {"--addr", "127.0.0.1:0"}, "port 0"),
        bad("addr_bad_port", {"--addr", "127.0.0.1:99999"}, "invalid port")));

// Under `taskset -c 0` a run takes one I/O thread, not one per CPU of the host; --threads still
// sets any count.
TEST(ParseArgsThreadsTest, DefaultFollowsTheAffinityMask) {
  std::optional<Options> pinned;
  std::optional<Options> explicitCount;
  std::thread([&] {
    cpu_set_t set;
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    std::size_t first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
    const std::vector<std::string_view> none;
    if (auto o = ParseArgs(none)) pinned = std::move(*o);
    const std::vector<std::string_view> six = {"--threads", "6"};
    if (auto o = ParseArgs(six)) explicitCount = std::move(*o);
  }).join();
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->Threads, 1U);
  ASSERT_TRUE(explicitCount);
  EXPECT_EQ(explicitCount->Threads, 6U);
  EXPECT_THAT(Usage(), HasSubstr(fmt::format("here {})", platform::UsableCPUs())));
}

TEST(UsageTest, DocumentsEveryFlagWithItsDefault) {
  const std::string usage = Usage();
  for (const auto flag : FlagNames()) EXPECT_THAT(usage, HasSubstr(std::string(flag) + " "));
  EXPECT_THAT(usage, HasSubstr("--help"));
  // Shown defaults are the ones an empty command line gets.
  const Options d;
  for (const std::string& text :
       {fmt::format("(default {})", d.Addr), fmt::format("(default {})", d.Size),
        fmt::format("(default {})", d.HandshakeGap.count()), fmt::format("(default {})", d.Rate),
        fmt::format("(default {})", d.ReconnectMax.count())}) {
    EXPECT_THAT(usage, HasSubstr(text));
  }
}

// ---- node IDs ----

TEST(IdsTest, DistinctEightBytesPrefixThenIndex) {
  struct Case {
    std::string prefix;
    std::size_t count;
    std::size_t capacity;
    std::string last;
  };
  for (const Case& c :
       {Case{"n", 5000, 10'000'000, "n0004999"}, Case{"", 3, 100'000'000, "00000002"},
        Case{"abcdefg", 10, 10, "abcdefg9"}}) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(IdCapacity(c.prefix), c.capacity);
    const auto ids = MakeIds(c.prefix, c.count);
    ASSERT_EQ(ids.size(), c.count);
    EXPECT_EQ(ids.back(), c.last);
    for (const auto& id : ids) {
      ASSERT_EQ(id.size(), kIdSize) << id;
      ASSERT_TRUE(id.starts_with(c.prefix)) << id;
    }
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), c.count);
  }
}

// ---- pacing ----

struct DriftCase {
  double rate;
  std::uint64_t ticks;
  std::int64_t seconds;  // exactly where slot `ticks` belongs
  friend void PrintTo(const DriftCase& c, std::ostream* os) { *os << c.rate << "/s"; }
};

class PacingNoDriftTest : public ::testing::TestWithParam<DriftCase> {};

// A node whose timer fires up to most of a period late must not push later slots back, and
// periods with no exact binary form (1/3 s, 1/7 s) must not add up rounding: slot k stays at
// start + k / rate however many ticks pass.
TEST_P(PacingNoDriftTest, SlotsStayOnTheAbsoluteGrid) {
  const auto [rate, ticks, seconds] = GetParam();
  const auto start = Clock::time_point{} + 1h;
  PacingSchedule schedule(start, rate);
  const auto period = std::chrono::duration<double>(1.0 / rate);
  for (std::uint64_t k = 0; k < ticks; ++k) {
    // Wake between 0 and 90% of a period after the due time, varying from tick to tick.
    const auto lateBy =
        std::chrono::duration_cast<Clock::duration>(period * (0.09 * double(k % 11)));
    const auto slot = schedule.Next(schedule.Due(k) + lateBy);
    ASSERT_EQ(slot.Index, k);
    ASSERT_EQ(slot.Skipped, 0U);
  }
  const auto exact = start + std::chrono::seconds(seconds);
  EXPECT_EQ(schedule.Due(ticks), exact);
  const auto slot = schedule.Next(exact);
  EXPECT_EQ(slot.Index, ticks);
  EXPECT_EQ(slot.At, exact);
}

INSTANTIATE_TEST_SUITE_P(Rates, PacingNoDriftTest,
                         ::testing::Values(DriftCase{3, 300'000, 100'000},
                                           DriftCase{7, 700'000, 100'000},
                                           DriftCase{200, 300'000, 1'500},
                                           DriftCase{1000.0 / 3, 100'000, 300}));

TEST(PacingTest, LateNodeSkipsInsteadOfBursting) {
  const auto start = Clock::time_point{} + 1h;
  PacingSchedule schedule(start, 100);  // a slot every 10 ms
  for (std::uint64_t k = 0; k < 5; ++k) ASSERT_EQ(schedule.Next(schedule.Due(k)).Index, k);

  // Stalled 105 ms after slot 4: slots 5..13 are gone, slot 14 (140 ms) is sent at once.
  const auto now = schedule.Due(4) + 105ms;
  const auto late = schedule.Next(now);
  EXPECT_EQ(late.Index, 14U);
  EXPECT_EQ(late.Skipped, 9U);
  EXPECT_EQ(late.At, start + 140ms);
  EXPECT_LE(late.At, now);
  // Right after that one frame the node has to wait again: no second frame for the backlog.
  const auto next = schedule.Next(now);
  EXPECT_EQ(next.Index, 15U);
  EXPECT_EQ(next.Skipped, 0U);
  EXPECT_GT(next.At, now);
}

TEST(PacingTest, SlowNodeSendsOneFramePerChanceAndCountsTheRest) {
  const auto start = Clock::time_point{} + 1h;
  PacingSchedule schedule(start, 1000);  // a slot every 1 ms; each send takes 2.5 ms
  auto now = start;
  std::uint64_t sent = 0;
  std::uint64_t skipped = 0;
  std::uint64_t lastIndex = 0;
  for (int i = 0; i < 400; ++i) {
    const auto slot = schedule.Next(now);
    if (i > 0) {
      ASSERT_LE(slot.At, now);  // always behind
    }
    ASSERT_GE(slot.Index, lastIndex);
    lastIndex = slot.Index;
    skipped += slot.Skipped;
    ++sent;
    now = std::max(now, slot.At) + 2500us;
  }
  // Every slot up to the last is either sent or counted late, and sending kept the node's pace.
  EXPECT_EQ(sent + skipped, lastIndex + 1);
  EXPECT_EQ(sent, 400U);
  EXPECT_NEAR(double(skipped), 1.5 * 400, 5);
}

TEST(PacingTest, BeforeTheStartWaitsForSlotZero) {
  const auto start = Clock::time_point{} + 1h;
  PacingSchedule schedule(start, 50);
  const auto slot = schedule.Next(start - 1s);
  EXPECT_EQ(slot.Index, 0U);
  EXPECT_EQ(slot.At, start);
  EXPECT_EQ(slot.Skipped, 0U);
}

// ---- back-off ----

struct CeilingCase {
  const char* name;
  std::chrono::milliseconds first;
  std::chrono::milliseconds cap;
  std::vector<std::chrono::milliseconds> ceilings;  // before each draw, in order
  friend void PrintTo(const CeilingCase& c, std::ostream* os) { *os << c.name; }
};

class BackoffCeilingTest : public ::testing::TestWithParam<CeilingCase> {};

TEST_P(BackoffCeilingTest, DoublesUpToTheCapAndStartsOverOnReset) {
  const auto& c = GetParam();
  for (const std::uint64_t seed : {1U, 2U, 3U}) {
    Backoff backoff(c.first, c.cap, seed);
    for (int round = 0; round < 2; ++round) {
      for (const auto ceiling : c.ceilings) {
        ASSERT_EQ(backoff.Ceiling(), ceiling);
        const auto delay = backoff.Next();
        ASSERT_GE(delay.count(), 0);
        ASSERT_LE(delay, ceiling);
      }
      backoff.Reset();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BackoffCeilingTest,
    ::testing::Values(
        CeilingCase{"default", 100ms, 2000ms, {100ms, 200ms, 400ms, 800ms, 1600ms, 2000ms, 2000ms}},
        CeilingCase{"cap_between_doublings", 100ms, 300ms, {100ms, 200ms, 300ms, 300ms}},
        CeilingCase{"cap_below_first", 100ms, 30ms, {30ms, 30ms, 30ms}}));

// Full jitter: the whole of [0, ceiling] is used evenly, and nodes seeded one apart (as the
// engine seeds them) do not draw alike.
TEST(BackoffTest, DelaysSpreadOverTheWholeRange) {
  Backoff one(100ms, 100ms, 42);
  std::vector<double> delays;
  for (int i = 0; i < 4000; ++i) {
    delays.push_back(std::chrono::duration<double, std::milli>(one.Next()).count());
  }
  const auto [low, high] = std::ranges::minmax(delays);
  EXPECT_LT(low, 2.0);
  EXPECT_GT(high, 98.0);
  double sum = 0;
  int firstHalf = 0;
  for (const double d : delays) {
    sum += d;
    if (d < 50) ++firstHalf;
  }
  EXPECT_NEAR(sum / double(delays.size()), 50.0, 3.0);
  EXPECT_NEAR(firstHalf, 2000, 150);

  std::vector<double> firsts;
  for (std::uint64_t seed = 1000; seed < 1040; ++seed) {
    firsts.push_back(
        std::chrono::duration<double, std::milli>(Backoff(100ms, 2000ms, seed).Next()).count());
  }
  const auto [firstLow, firstHigh] = std::ranges::minmax(firsts);
  EXPECT_GT(firstHigh - firstLow, 60.0);
  EXPECT_GT(std::set<double>(firsts.begin(), firsts.end()).size(), 35U);
}

// ---- report ----

TEST(ReportTest, SummaryLineJsonAndExitStatus) {
  Report r;
  r.NodeCount = 5;
  r.Connected = 4;
  r.Bytes = 3'000'000;
  r.Writes = 46;
  r.HandshakeBytes = 32;
  r.Errors = 1;
  r.Late = 7;
  r.Seconds = 1.5;
  EXPECT_EQ(FormatSummary(r),
            "meshload: nodes=5 connected=4 bytes=3000000 writes=46 handshake_bytes=32 errors=1 "
            "late=7 seconds=1.500 mb_per_s=2.00");

  const auto json = boost::json::parse(FormatJson(r)).as_object();
  EXPECT_EQ(json.size(), 9U);
  EXPECT_EQ(json.at("node_count").to_number<int>(), 5);
  EXPECT_EQ(json.at("connected").to_number<int>(), 4);
  EXPECT_EQ(json.at("bytes").to_number<int>(), 3'000'000);
  EXPECT_EQ(json.at("writes").to_number<int>(), 46);
  EXPECT_EQ(json.at("handshake_bytes").to_number<int>(), 32);
  EXPECT_EQ(json.at("errors").to_number<int>(), 1);
  EXPECT_EQ(json.at("late").to_number<int>(), 7);
  EXPECT_DOUBLE_EQ(json.at("seconds").to_number<double>(), 1.5);
  EXPECT_DOUBLE_EQ(json.at("bytes_per_second").to_number<double>(), 2e6);

  EXPECT_EQ(ExitStatus(r), 1);
  r.Errors = 0;
  EXPECT_EQ(ExitStatus(r), 0);
  r.Seconds = 0;
  EXPECT_EQ(r.BytesPerSecond(), 0.0);
}

// With --reconnect the old members keep their places and values, the new ones follow them, and
// the exit status asks whether every node is up rather than whether anything broke.
TEST(ReportTest, ReconnectMembersFollowTheOthers) {
  Report r;
  r.NodeCount = 5;
  r.Connected = 5;
  r.Bytes = 3'000'000;
  r.Writes = 46;
  r.HandshakeBytes = 72;
  r.Errors = 4;
  r.Late = 0;
  r.Seconds = 1.5;
  r.Reconnect = true;
  r.Reconnects = 3;
  r.AwayMaxSeconds = 0.25;
  r.AwayP99Seconds = 0.125;
  r.NodesAway = 1;
  r.LostBytes = 4096;
  EXPECT_EQ(FormatSummary(r),
            "meshload: nodes=5 connected=5 bytes=3000000 writes=46 handshake_bytes=72 errors=4 "
            "late=0 seconds=1.500 mb_per_s=2.00 reconnects=3 away_max_seconds=0.250 "
            "away_p99_seconds=0.125 nodes_away=1 lost_bytes=4096");

  const auto json = boost::json::parse(FormatJson(r)).as_object();
  std::vector<std::string> keys;
  for (const auto& member : json) keys.emplace_back(member.key());
  EXPECT_THAT(keys,
              ElementsAre("node_count", "connected", "bytes", "writes", "handshake_bytes", "errors",
                          "late", "seconds", "bytes_per_second", "reconnects", "away_max_seconds",
                          "away_p99_seconds", "nodes_away", "lost_bytes"));
  EXPECT_EQ(json.at("errors").to_number<int>(), 4);
  EXPECT_DOUBLE_EQ(json.at("bytes_per_second").to_number<double>(), 2e6);
  EXPECT_EQ(json.at("reconnects").to_number<int>(), 3);
  EXPECT_DOUBLE_EQ(json.at("away_max_seconds").to_number<double>(), 0.25);
  EXPECT_DOUBLE_EQ(json.at("away_p99_seconds").to_number<double>(), 0.125);
  EXPECT_EQ(json.at("nodes_away").to_number<int>(), 1);
  EXPECT_EQ(json.at("lost_bytes").to_number<int>(), 4096);

  EXPECT_EQ(ExitStatus(r), 1);
  r.NodesAway = 0;
  EXPECT_EQ(ExitStatus(r), 0);  // errors along the way, but every node came back
}

TEST(ReportTest, ProgressShowsTheRateSinceTheLastLine) {
  const std::string line = FormatProgress({.Seconds = 2, .Open = 3, .Bytes = 5'000'000},
                                          {.Seconds = 1.5, .Open = 3, .Bytes = 4'000'000}, 5);
  EXPECT_THAT(line, HasSubstr("2.0 s"));
  EXPECT_THAT(line, HasSubstr("3/5 nodes"));
  EXPECT_THAT(line, HasSubstr("5.0 MB sent"));
  EXPECT_THAT(line, HasSubstr("2.0 MB/s"));
}

// ---- whole runs ----

Options parseOrDie(std::vector<std::string> args) {
  const std::vector<std::string_view> views(args.begin(), args.end());
  auto parsed = ParseArgs(views);
  if (!parsed) throw std::runtime_error(parsed.error().Message());
  return std::move(*parsed);
}

std::string addrOf(std::uint16_t port) { return fmt::format("127.0.0.1:{}", port); }

// The IDs a relay registered, as its connect hook reports them.
class RegisteredIds {
 public:
  explicit RegisteredIds(relay::Server& relay) {
    relay.OnNodeConnect([this](const relay::ConnectedNode& node) {
      const std::lock_guard lock(mu_);
      ids_.insert(node.NodeID);
    });
  }
  std::set<std::string> Get() const {
    const std::lock_guard lock(mu_);
    return ids_;
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> ids_;
};

TEST(RunTest, BulkBytesReachTheRelayExactly) {
  test::RelayFixture fx;
  const auto port = fx.Start();
  RegisteredIds registered(fx.Relay());
  // A gap long enough for a sanitized relay on a busy machine to take each ID alone, and well
  // inside the fixture's 400 ms read deadline.
  const auto options = parseOrDie({"--addr", addrOf(port), "--nodes", "5", "--bytes", "2M",
                                   "--duration", "10", "--threads", "2", "--handshake-gap", "200"});

  const Report report = RunLoad(options);
  EXPECT_EQ(report.NodeCount, 5U);
  EXPECT_EQ(report.Connected, 5U);
  EXPECT_EQ(report.Bytes, 2U * 1024 * 1024);
  EXPECT_EQ(report.Writes, 32U);  // whole 64 KiB buffers: the budget divides evenly
  EXPECT_EQ(report.HandshakeBytes, 5U * kIdSize);
  EXPECT_EQ(report.Errors, 0U);
  EXPECT_THAT(report.ErrorSamples, ::testing::IsEmpty());
  EXPECT_LT(report.Seconds, 10.0);  // ended by the byte budget, not the clock
  EXPECT_EQ(ExitStatus(report), 0);

  // Data that shared the relay's first read with an ID would be dropped and missing here.
  const auto received = [&] { return fx.Relay().GetStats().TotalBytesRecv; };
  EXPECT_TRUE(test::WaitFor([&] { return received() == std::int64_t(report.Bytes); }))
      << received() << " of " << report.Bytes;
  EXPECT_TRUE(test::WaitFor([&] { return registered.Get().size() == 5; }));
  EXPECT_EQ(registered.Get(),
            (std::set<std::string>{"n0000000", "n0000001", "n0000002", "n0000003", "n0000004"}));
}

TEST(RunTest, PacedFramesArriveAtTheirRate) {
  test::RelayFixture fx;
  const auto port = fx.Start();
  RegisteredIds registered(fx.Relay());
  const auto options =
      parseOrDie({"--addr", addrOf(port), "--nodes", "3", "--mode", "paced", "--rate", "200",
                  "--size", "1400", "--duration", "0.5", "--id-prefix", "pace", "--threads", "2"});

  std::vector<Progress> progress;
  RunHooks hooks;
  hooks.OnProgress = [&](const Progress& p) { progress.push_back(p); };
  const Report report = RunLoad(options, hooks);
  EXPECT_EQ(report.Connected, 3U);
  EXPECT_EQ(report.Errors, 0U);
  EXPECT_EQ(report.HandshakeBytes, 3U * kIdSize);
  EXPECT_EQ(report.Bytes, report.Writes * 1400);
  // Each node has at most 101 slots in 0.5 s at 200/s, a few less for connecting and the gap.
  // Sending as fast as possible instead would write thousands.
  EXPECT_LE(report.Writes + report.Late, 3U * 101);
  EXPECT_GE(report.Writes + report.Late, 3U * 80);
  EXPECT_GE(report.Writes, 3U * 50);
  EXPECT_GE(report.Seconds, 0.5);
  EXPECT_LT(report.Seconds, 2.0);

  const auto stats = [&] { return fx.Relay().GetStats(); };
  EXPECT_TRUE(test::WaitFor([&] { return stats().TotalBytesRecv == std::int64_t(report.Bytes); }))
      << stats().TotalBytesRecv << " of " << report.Bytes;
  // With TCP_NODELAY and 5 ms between frames, the relay reads them one by one.
  EXPECT_LE(stats().TotalFramesRecv, std::int64_t(report.Writes));
  EXPECT_GE(stats().TotalFramesRecv, std::int64_t(report.Writes * 9 / 10));
  EXPECT_TRUE(test::WaitFor([&] { return registered.Get().size() == 3; }));
  EXPECT_EQ(registered.Get(), (std::set<std::string>{"pace0000", "pace0001", "pace0002"}));

  ASSERT_FALSE(progress.empty());
  for (std::size_t i = 0; i < progress.size(); ++i) {
    EXPECT_LE(progress[i].Open, 3U);
    if (i > 0) {
      EXPECT_GE(progress[i].Bytes, progress[i - 1].Bytes);
    }
  }
}

TEST(RunTest, RefusedConnectionsAreCountedErrors) {
  std::uint16_t port = 0;
  {
    asio::io_context io;
    tcp::acceptor closed(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = closed.local_endpoint().port();
  }
  const auto options =
      parseOrDie({"--addr", addrOf(port), "--nodes", "3", "--duration", "5", "--threads", "2"});
  const Report report = RunLoad(options);
  EXPECT_EQ(report.Connected, 0U);
  EXPECT_EQ(report.Errors, 3U);
  EXPECT_EQ(report.Bytes, 0U);
  EXPECT_EQ(report.HandshakeBytes, 0U);
  ASSERT_EQ(report.ErrorSamples.size(), 3U);
  EXPECT_THAT(report.ErrorSamples[0], HasSubstr("connect: Connection refused"));
  EXPECT_LT(report.Seconds, 5.0);  // every node stopped: the run does not sit out its duration
  EXPECT_EQ(ExitStatus(report), 1);
}

// A peer that reads the ID and then resets the connection.
TEST(RunTest, ResetMidStreamStopsTheNodeAsAnError) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string id(kIdSize, '\0');
  std::jthread peer([&] {
    tcp::socket socket = acceptor.accept();
    asio::read(socket, asio::buffer(id));
    socket.set_option(asio::socket_base::linger(true, 0));
    socket.close();
  });
  const auto options = parseOrDie({"--addr", addrOf(acceptor.local_endpoint().port()), "--duration",
                                   "5", "--handshake-gap", "0", "--threads", "1"});
  const Report report = RunLoad(options);
  peer.join();
  EXPECT_EQ(id, "n0000000");
  EXPECT_EQ(report.Connected, 1U);
  EXPECT_EQ(report.HandshakeBytes, kIdSize);
  EXPECT_EQ(report.Errors, 1U);
  ASSERT_EQ(report.ErrorSamples.size(), 1U);
  EXPECT_THAT(report.ErrorSamples[0], HasSubstr("node n0000000: write: "));
  EXPECT_LT(report.Seconds, 5.0);
}

// A peer that never reads: writes block once the socket buffers fill, and the end of the run must
// still come on time and count as no error.
struct StallCase {
  const char* name;
  const char* duration;
  bool interrupt;  // ended by the interrupt flag long before the duration
  friend void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }
};

class StalledPeerTest : public ::testing::TestWithParam<StallCase> {};

TEST_P(StalledPeerTest, EndsOnTimeWithoutErrors) {
  asio::io_context io;
  // Connections complete in the backlog; nobody accepts or reads them.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto options = parseOrDie({"--addr", addrOf(acceptor.local_endpoint().port()), "--nodes",
                                   "2", "--duration", GetParam().duration, "--threads", "2"});
  std::atomic<bool> interrupt{false};
  RunHooks hooks;
  hooks.Interrupt = &interrupt;
  std::jthread interrupter;
  if (GetParam().interrupt) {
    interrupter = std::jthread([&] {
      std::this_thread::sleep_for(300ms);
      interrupt.store(true);
    });
  }
  const auto started = Clock::now();
  const Report report = RunLoad(options, hooks);
  const double took = std::chrono::duration<double>(Clock::now() - started).count();
  EXPECT_EQ(report.Connected, 2U);
  EXPECT_EQ(report.Errors, 0U) << (report.ErrorSamples.empty() ? "" : report.ErrorSamples[0]);
  EXPECT_GT(report.Bytes, 0U);  // what the socket buffers took before they filled
  EXPECT_GE(took, 0.3);
  EXPECT_LT(took, 2.0);
  EXPECT_EQ(ExitStatus(report), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, StalledPeerTest,
                         ::testing::Values(StallCase{"duration", "0.3", false},
                                           StallCase{"interrupt", "30", true}));

// ---- whole runs with --reconnect ----

// A mesh peer that treats each connection as its policy says once it has read the ID: keeps it
// and counts its data to the end, refuses it at once as a full relay does, or drops it after the
// first data or after it has lived a while. Its records tell which IDs came back and when.
class FlakyPeer {
 public:
  enum class Fate { kKeep, kRefuse, kDropAfterData, kDropAfterLiving };
  struct Verdict {
    Fate fate = Fate::kKeep;
    std::chrono::milliseconds living{0};  // kDropAfterLiving
  };
  // Given how many connections this ID made before and the time since the peer started.
  using Policy = std::function<Verdict(std::size_t attempt, Clock::duration sinceStart)>;

  struct Conn {
    std::string id;
    std::size_t attempt = 0;
    Fate fate = Fate::kKeep;
    Clock::time_point identifiedAt;  // its ID read
    Clock::time_point endedAt;       // closed by the peer, or ended by meshload
    std::uint64_t bytes = 0;         // data after the ID
    bool ended = false;
    bool clean = false;  // ended by meshload with an orderly end of stream
  };

  explicit FlakyPeer(Policy policy)
      : policy_(std::move(policy)),
        start_(Clock::now()),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        port_(acceptor_.local_endpoint().port()) {
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::jthread([this] { io_.run(); });
  }
  ~FlakyPeer() { io_.stop(); }
  FlakyPeer(const FlakyPeer&) = delete;
  FlakyPeer& operator=(const FlakyPeer&) = delete;

  [[nodiscard]] std::uint16_t Port() const { return port_; }

  // From now on a dial is refused by the system: no connection can come up any more.
  void StopAccepting() {
    asio::post(io_, [this] {
      error_code ignored;
      acceptor_.close(ignored);
      const std::lock_guard lock(mu_);
      accepting_ = false;
    });
  }

  [[nodiscard]] std::vector<Conn> Connections() const {
    const std::lock_guard lock(mu_);
    return conns_;
  }
  // Connections accepted and not yet closed, counted or not.
  [[nodiscard]] std::size_t Open() const {
    const std::lock_guard lock(mu_);
    return open_;
  }
  [[nodiscard]] bool Accepting() const {
    const std::lock_guard lock(mu_);
    return accepting_;
  }

 private:
  using error_code = boost::system::error_code;

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kAwait);
      if (ec) co_return;
      {
        const std::lock_guard lock(mu_);
        ++open_;
      }
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    std::string id(kIdSize, '\0');
    auto [idError, idRead] = co_await asio::async_read(socket, asio::buffer(id), kAwait);
    if (idError) {
      close(socket, std::nullopt, Conn{});
      co_return;
    }
    Conn conn{.id = id, .identifiedAt = Clock::now()};
    Verdict verdict;
    {
      const std::lock_guard lock(mu_);
      conn.attempt = static_cast<std::size_t>(std::ranges::count(conns_, id, &Conn::id));
      verdict = policy_(conn.attempt, conn.identifiedAt - start_);
      conn.fate = verdict.fate;
      conns_.push_back(conn);
    }
    const std::size_t index = conn.attempt;  // with the ID, finds the record again
    std::vector<char> buffer(std::size_t{64} * 1024);
    error_code ec;
    while (verdict.fate != Fate::kRefuse) {
      std::size_t n = 0;
      std::tie(ec, n) = co_await socket.async_read_some(asio::buffer(buffer), kAwait);
      conn.bytes += n;
      if (ec || verdict.fate == Fate::kDropAfterData) break;
      if (verdict.fate == Fate::kDropAfterLiving &&
          Clock::now() >= conn.identifiedAt + verdict.living) {
        break;
      }
    }
    conn.clean = verdict.fate == Fate::kKeep && ec == asio::error::eof;
    close(socket, index, conn);
  }

  void close(tcp::socket& socket, std::optional<std::size_t> attempt, const Conn& conn) {
    error_code ignored;
    socket.close(ignored);
    const std::lock_guard lock(mu_);
    --open_;
    if (!attempt) return;
    for (auto& record : conns_) {
      if (record.id == conn.id && record.attempt == *attempt) {
        record.bytes = conn.bytes;
        record.clean = conn.clean;
        record.ended = true;
        record.endedAt = Clock::now();
      }
    }
  }

  Policy policy_;
  Clock::time_point start_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_;
  mutable std::mutex mu_;
  std::vector<Conn> conns_;  // guarded by mu_, like the two below
  std::size_t open_ = 0;
  bool accepting_ = true;
  std::jthread thread_;  // last: joins before the rest goes
};

using Fate = FlakyPeer::Fate;

std::map<std::string, std::vector<FlakyPeer::Conn>> byId(const std::vector<FlakyPeer::Conn>& all) {
  std::map<std::string, std::vector<FlakyPeer::Conn>> ids;
  for (const auto& conn : all) ids[conn.id].push_back(conn);
  for (auto& [id, conns] : ids) std::ranges::sort(conns, {}, &FlakyPeer::Conn::attempt);
  return ids;
}

std::chrono::duration<double, std::milli> between(Clock::time_point from, Clock::time_point to) {
  return to - from;
}

struct ReconnectCase {
  const char* name;
  std::vector<std::string> args;  // besides --addr and --reconnect
  std::size_t nodes;
  std::chrono::milliseconds settle;
  FlakyPeer::Policy policy;
  std::size_t minAttempts;  // connections the peer sees per ID
  std::size_t maxAttempts;
  std::uint64_t reconnectsPerNode;
  double awayMaxAtLeast;  // bounds on away_max_seconds
  double awayMaxAtMost;
  bool loses;  // data is written on connections that break
  // Checks of the redial times, from the peer's records by ID.
  std::function<void(const std::map<std::string, std::vector<FlakyPeer::Conn>>&)> redials;
  friend void PrintTo(const ReconnectCase& c, std::ostream* os) { *os << c.name; }
};

class ReconnectRunTest : public ::testing::TestWithParam<ReconnectCase> {};

// Every node ends up on a connection that stays; the report's account of the times away agrees
// with what the peer saw, and the bytes it counted on the connections that stayed are exactly
// the bytes written less the bytes lost.
TEST_P(ReconnectRunTest, NodesComeBackWithTheirIdsAndEveryByteIsAccountedFor) {
  const auto& c = GetParam();
  FlakyPeer peer(c.policy);
  std::vector<std::string> args = {"--addr", addrOf(peer.Port()), "--reconnect", "--nodes",
                                   std::to_string(c.nodes)};
  args.insert(args.end(), c.args.begin(), c.args.end());
  Options options = parseOrDie(args);
  options.ReconnectSettle = c.settle;

  const Report report = RunLoad(options);
  EXPECT_TRUE(report.Reconnect);
  EXPECT_EQ(report.NodeCount, c.nodes);
  EXPECT_EQ(report.Connected, c.nodes);
  EXPECT_EQ(report.NodesAway, 0U);
  EXPECT_EQ(ExitStatus(report), 0);
  EXPECT_EQ(report.Reconnects, c.nodes * c.reconnectsPerNode);
  EXPECT_GE(report.AwayMaxSeconds, c.awayMaxAtLeast);
  EXPECT_LE(report.AwayMaxSeconds, c.awayMaxAtMost);
  EXPECT_GT(report.AwayP99Seconds, 0.0);
  EXPECT_LE(report.AwayP99Seconds, report.AwayMaxSeconds);

  // meshload has closed every connection: the peer reads the ends of the ones it kept.
  ASSERT_TRUE(test::WaitFor([&] { return peer.Open() == 0; })) << peer.Open() << " still open";
  const auto conns = peer.Connections();
  const auto ids = byId(conns);
  std::set<std::string> expected(options.Ids.begin(), options.Ids.end());
  std::set<std::string> seen;
  for (const auto& [id, list] : ids) seen.insert(id);
  EXPECT_EQ(seen, expected);
  std::uint64_t kept = 0;
  std::size_t keptCount = 0;
  std::size_t broken = 0;
  for (const auto& [id, list] : ids) {
    SCOPED_TRACE(id);
    EXPECT_GE(list.size(), c.minAttempts);
    EXPECT_LE(list.size(), c.maxAttempts);
    // Only the last connection of each node stays, and it ends in order, not by a reset.
    EXPECT_EQ(list.back().fate, Fate::kKeep);
    for (const auto& conn : list) {
      if (conn.fate == Fate::kKeep) {
        EXPECT_TRUE(conn.clean);
        kept += conn.bytes;
        ++keptCount;
      } else {
        ++broken;
      }
    }
  }
  EXPECT_EQ(keptCount, c.nodes);
  EXPECT_EQ(report.Bytes - report.LostBytes, kept)
      << "bytes " << report.Bytes << " lost " << report.LostBytes;
  if (c.loses) {
    EXPECT_GT(report.LostBytes, 0U);
  }
  // Each connection the peer ended is one error, counted once whether a read or a write saw it.
  EXPECT_EQ(report.Errors, broken) << (report.ErrorSamples.empty() ? "" : report.ErrorSamples[0]);
  if (c.redials) c.redials(ids);
}

// From the peer closing a node's connection to that node's next ID.
std::chrono::duration<double, std::milli> redialDelay(const std::vector<FlakyPeer::Conn>& list,
                                                      std::size_t closed) {
  return between(list.at(closed).endedAt, list.at(closed + 1).identifiedAt);
}

FlakyPeer::Policy byAttempt(std::vector<FlakyPeer::Verdict> verdicts) {
  return [verdicts = std::move(verdicts)](std::size_t attempt, Clock::duration) {
    return verdicts[std::min(attempt, verdicts.size() - 1)];
  };
}

const FlakyPeer::Verdict kKeep{Fate::kKeep, {}};
const FlakyPeer::Verdict kRefuse{Fate::kRefuse, {}};

INSTANTIATE_TEST_SUITE_P(
    Cases, ReconnectRunTest,
    ::testing::Values(
        // Twenty nodes lose their first connections within a few milliseconds of each other. A
        // fixed delay would bring them back within a few milliseconds too; full jitter spreads
        // the redials over the first ceiling's 100 ms. At 4 frames a second the next write is
        // 250 ms away: the pending read, not a failing write, must notice the loss.
        ReconnectCase{"paced_first_dropped",
                      {"--mode", "paced", "--rate", "4", "--size", "256", "--duration", "1.2",
                       "--threads", "2"},
                      20,
                      1000ms,
                      byAttempt({{Fate::kDropAfterData, {}}, kKeep}),
                      2,
                      2,
                      1,
                      0.0001,
                      0.4,
                      true,
                      [](const auto& ids) {
                        std::vector<double> delays;
                        for (const auto& [id, list] : ids) {
                          delays.push_back(redialDelay(list, 0).count());
                        }
                        const auto [low, high] = std::ranges::minmax(delays);
                        EXPECT_GE(high - low, 40.0) << "redials from " << low << " to " << high;
                        EXPECT_LT(high, 250.0);
                      }},
        ReconnectCase{"bulk_first_dropped",
                      {"--mode", "bulk", "--size", "64K", "--duration", "1", "--threads", "2"},
                      4,
                      1000ms,
                      byAttempt({{Fate::kDropAfterData, {}}, kKeep}),
                      2,
                      2,
                      1,
                      0.0001,
                      0.6,
                      true,
                      nullptr},
        // Every connection is refused for the first 400 ms: the first redial comes within
        // 100 ms and the second within 300 ms, so each node is refused three times or more, yet
        // away only once. The capped ceiling brings it back within 400 ms of the last refusal.
        ReconnectCase{"refused_first_400_ms",
                      {"--mode", "paced", "--rate", "50", "--size", "256", "--duration", "1.5",
                       "--threads", "2", "--reconnect-max", "400"},
                      5,
                      1000ms,
                      [](std::size_t, Clock::duration sinceStart) {
                        return sinceStart < 400ms ? kRefuse : kKeep;
                      },
                      3,
                      12,
                      1,
                      0.25,
                      1.2,
                      false,
                      nullptr},
        // A connection that lived the settle time was up: its loss starts a new time away, and
        // the back-off starts over. Here the 4th connection breaks after 200 ms, when two
        // refusals in between have raised the ceiling to 800 ms: the next redial must come
        // within the first ceiling of 100 ms again.
        ReconnectCase{"settled_restart_away",
                      {"--mode", "paced", "--rate", "100", "--size", "256", "--duration", "1.6",
                       "--threads", "2"},
                      10,
                      100ms,
                      byAttempt({{Fate::kDropAfterLiving, 200ms},
                                 kRefuse,
                                 kRefuse,
                                 {Fate::kDropAfterLiving, 200ms},
                                 kKeep}),
                      5,
                      5,
                      2,
                      0.0001,
                      1.0,
                      true,
                      [](const auto& ids) {
                        for (const auto& [id, list] : ids) {
                          EXPECT_LT(redialDelay(list, 3).count(), 180.0) << id;
                        }
                      }}));

// A node that the peer takes and drops at once every time, as a full relay does, keeps trying at
// a back-off pace and ends the run away. The peer stops accepting before the end so that no
// connection can be in its first instant when the run ends.
TEST(ReconnectRunTest, RefusedEveryTimeEndsAwayWithExitStatusOne) {
  FlakyPeer peer([](std::size_t, Clock::duration) { return kRefuse; });
  const auto options =
      parseOrDie({"--addr", addrOf(peer.Port()), "--reconnect", "--nodes", "3", "--mode", "paced",
                  "--rate", "50", "--size", "256", "--duration", "20", "--threads", "2"});
  std::atomic<bool> interrupt{false};
  Report report;
  std::jthread load([&] { report = RunLoad(options, {.Interrupt = &interrupt}); });
  const auto refusedThrice = [&] {
    const auto ids = byId(peer.Connections());
    return ids.size() == 3 && std::ranges::all_of(ids, [](const auto& entry) {
             return entry.second.size() >= 3 && entry.second.back().ended;
           });
  };
  const bool refused = test::WaitFor(refusedThrice, 5s);
  peer.StopAccepting();
  EXPECT_TRUE(test::WaitFor([&] { return !peer.Accepting() && peer.Open() == 0; }));
  interrupt.store(true);
  load.join();
  ASSERT_TRUE(refused);

  EXPECT_TRUE(report.Reconnect);
  EXPECT_EQ(report.Connected, 3U);
  EXPECT_EQ(report.NodesAway, 3U);
  EXPECT_EQ(report.Reconnects, 0U);
  EXPECT_EQ(ExitStatus(report), 1);
  EXPECT_LT(report.Seconds, 10.0);
  // Away from the first refusal to the end of the run.
  EXPECT_GT(report.AwayMaxSeconds, 0.0);
  EXPECT_LE(report.AwayMaxSeconds, report.Seconds);
  EXPECT_GT(report.AwayP99Seconds, 0.0);
  // Nothing written stayed: every byte was on a connection that broke.
  EXPECT_EQ(report.LostBytes, report.Bytes);
  const auto conns = peer.Connections();
  // Every refusal is an error, and so is every dial after the peer stopped accepting.
  EXPECT_GE(report.Errors, conns.size());
  for (const auto& [id, list] : byId(conns)) {
    SCOPED_TRACE(id);
    // A back-off, not a loop: without one a node would dial thousands of times.
    EXPECT_LE(list.size(), 10U);
  }
}

}  // namespace
}  // namespace vrx::meshload
