// The exposition text and the latency histogram of the metrics.
#include "common/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

namespace vrx::metrics {
namespace {

using namespace std::chrono_literals;

// Checks the metrics code through its public output. Exposition is filled by calls in a fixed
// order and its text compared, which pins the line order, the escaping and the number formats.
// Histogram takes durations through Observe, and Read returns a snapshot that is checked directly
// and then handed to Exposition to be written as text. The last test shares one CounterSet and one
// Histogram among threads and reads the totals after they have joined.
TEST(ExpositionTest, FamiliesSamplesAndEscapedLabels) {
  Exposition out;
  out.Family("x_total", "counter", "Help with a \\ backslash\nand a line end.");
  out.Sample("x_total", {}, std::uint64_t{7});
  out.Sample("x_total", {{"a", "plain"}, {"b", "q\"uote \\ and\nline"}}, std::int64_t{-2});
  out.Sample("y", {{"k", "v"}}, 0.25);
  out.Sample("z", {}, 1e-05);
  EXPECT_EQ(out.Text(),
            "# HELP x_total Help with a \\\\ backslash\\nand a line end.\n"
            "# TYPE x_total counter\n"
            "x_total 7\n"
            "x_total{a=\"plain\",b=\"q\\\"uote \\\\ and\\nline\"} -2\n"
            "y{k=\"v\"} 0.25\n"
            "z 1e-05\n");
}

TEST(HistogramTest, BoundsAreInclusiveAndBucketsCumulative) {
  Histogram h;
  // On a bound, just above it, below the first, and beyond the last.
  const std::array<std::chrono::nanoseconds, 5> observed{100us, 101us, 1us, 1ms, 31s};
  for (const auto elapsed : observed) h.Observe(elapsed);
  const auto s = h.Read();
  EXPECT_EQ(s.count, 5U);
  EXPECT_DOUBLE_EQ(s.sumSeconds, 0.0001 + 0.000101 + 0.000001 + 0.001 + 31);
  // Each bucket counts its own range and all lower ones. The 1 ms observation first counts at
  // index 3, so every later bucket holds 4.
  std::vector<std::uint64_t> expected(kLatencyBuckets.size(), 4);  // all but the 31 s
  expected.at(0) = 2;                                              // 1 us and 100 us
  expected.at(1) = 3;                                              // 101 us
  expected.at(2) = 3;
  EXPECT_THAT(s.cumulative, ::testing::ElementsAreArray(expected));

  Exposition out;
  out.Histogram("lat_seconds", {{"route", "/r"}}, s);
  EXPECT_THAT(out.Text(), ::testing::HasSubstr("lat_seconds_bucket{route=\"/r\",le=\"0.0001\"} 2\n"));
  EXPECT_THAT(out.Text(), ::testing::HasSubstr("lat_seconds_bucket{route=\"/r\",le=\"30\"} 4\n"));
  // The snapshot's buckets stop at 30 s; the 31 s observation shows up just here, where the value
  // equals the total count of 5.
  EXPECT_THAT(out.Text(), ::testing::HasSubstr("lat_seconds_bucket{route=\"/r\",le=\"+Inf\"} 5\n"));
  EXPECT_THAT(out.Text(), ::testing::HasSubstr("lat_seconds_count{route=\"/r\"} 5\n"));
}

// Counting from many threads at once loses nothing (and, under TSan, races nothing).
TEST(CounterTest, ConcurrentAddsAllCount) {
  enum class L { A, B, Count };
  CounterSet<L> set;
  Histogram h;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        set.Add(L::A);
        h.Observe(1ms);
      }
    });
  }
  // Joining first makes the totals final: 4 threads of 10000 rounds give 40000.
  for (auto& t : threads) t.join();
  EXPECT_EQ(set.Value(L::A), 40000U);
  EXPECT_EQ(set.Value(L::B), 0U);
  EXPECT_EQ(h.Read().count, 40000U);
}

}  // namespace
}  // namespace vrx::metrics
