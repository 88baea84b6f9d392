#include "common/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <future>
#include <regex>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/stderr_pipe.h"

namespace vrx {
namespace {

struct EscapeCase {
  const char* name;
  std::string in;
  std::string out;
  friend void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }
};

class EscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, EscapesWhatCouldBreakOrForgeALine) {
  EXPECT_EQ(log::Escape(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EscapeTest,
    ::testing::Values(EscapeCase{"printable", "abcd1234 hello:world!", "abcd1234 hello:world!"},
                      EscapeCase{"newline", "a\nb", "a\\x0Ab"},
                      EscapeCase{"carriage_return", "a\rb", "a\\x0Db"},
                      EscapeCase{"nul_tab_esc", std::string("\0\t\x1b", 3), "\\x00\\x09\\x1B"},
                      EscapeCase{"del", "\x7f", "\\x7F"},
                      EscapeCase{"utf8_kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                                 "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
                      EscapeCase{"stray_continuation", "\x80", "\\x80"},
                      EscapeCase{"lone_lead_then_ascii",
                                 "\xc3"
                                 "A",
                                 "\\xC3A"},
                      EscapeCase{"overlong_slash", "\xc0\xaf", "\\xC0\\xAF"},
                      EscapeCase{"surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
                      EscapeCase{"beyond_max", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
                      EscapeCase{"cut_short", "\xe2\x82", "\\xE2\\x82"},
                      EscapeCase{"raw_node_id",
                                 std::string("\xff\x00\n\x01"
                                             "abcd",
                                             8),
                                 "\\xFF\\x00\\x0A\\x01abcd"}),
    [](const auto& param) { return param.param.name; });

TEST(LogTest, LineLayoutNamesTheCallingStatement) {
  test::LogCapture capture;
  const int line = __LINE__ + 1;
  log::Printf("relay: node {} registered (total: {})", "ab", 3);
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1U);
  const std::regex layout(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log_test\.cpp:(\d+): (.*)\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, layout)) << lines[0];
  EXPECT_EQ(m[1].str(), std::to_string(line));
  EXPECT_EQ(m[2].str(), "relay: node ab registered (total: 3)");
}

TEST(LogTest, OneLineEndWhetherOrNotTheMessageHasIt) {
  test::LogCapture capture;
  log::Printf("no line end");
  log::Printf("own line end\n");
  log::Printf("inner\nline end\n");
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_THAT(lines[0], ::testing::EndsWith(": no line end\n"));
  EXPECT_THAT(lines[1], ::testing::EndsWith(": own line end\n"));
  EXPECT_THAT(lines[2], ::testing::EndsWith(": inner\\x0Aline end\n"));
}

// What the log wrote to standard error, line by line: the writers' lines by writer and number,
// and the notices of lines lost. Anything else, a line cut short or two mixed, is a failure.
struct Written {
  struct Line {
    int writer = -1;  // -1: a notice
    int number = 0;   // a writer's line number, or how many lines a notice says were lost
  };
  std::vector<Line> lines;
  std::uint64_t seen = 0;
  std::uint64_t lost = 0;
  std::vector<std::string> faults;
};

// A writer's line carries its own letter, as many as its number says, so that a line made of
// the pieces of two shows.
std::string payload(int writer, int number) {
  return std::string(static_cast<std::size_t>(number % 97 + 1), static_cast<char>('a' + writer));
}

Written parse(const std::string& text) {
  Written out;
  static const std::regex layout(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log(?:_test)?\.cpp:\d+: (.*))");
  static const std::regex line(R"(writer (\d+) line (\d+) ([a-z]+))");
  static const std::regex notice(R"(log: (\d+) lines lost: standard error did not take them)");
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      out.faults.push_back("unterminated: " + text.substr(at));
      break;
    }
    const std::string whole = text.substr(at, end - at);
    at = end + 1;
    std::smatch m;
    std::smatch f;
    if (!std::regex_match(whole, m, layout)) {
      out.faults.push_back("layout: " + whole);
      continue;
    }
    const std::string message = m[1].str();
    if (std::regex_match(message, f, line)) {
      const int writer = std::stoi(f[1].str());
      const int number = std::stoi(f[2].str());
      if (f[3].str() != payload(writer, number)) out.faults.push_back("mixed: " + whole);
      out.lines.push_back({writer, number});
      ++out.seen;
    } else if (std::regex_match(message, f, notice)) {
      out.lines.push_back({-1, std::stoi(f[1].str())});
      out.lost += std::stoull(f[1].str());
    } else {
      out.faults.push_back("message: " + whole);
    }
  }
  return out;
}

void logLine(int writer, int number) {
  log::Printf("writer {} line {} {}", writer, number, payload(writer, number));
}

// Through the writer the process uses, to a live reader: every line whole, each writer's in the
// order written, and none unaccounted for.
TEST(LogWriterTest, LinesFromManyThreadsReachStandardErrorWholeAndInOrder) {
  constexpr int kWriters = 8;
  constexpr int kLines = 1000;
  test::StderrPipe pipe(0);
  pipe.StartReading();
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([w] {
        for (int i = 0; i < kLines; ++i) logLine(w, i);
      });
    }
  }
  EXPECT_TRUE(log::Flush(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  const Written written = parse(pipe.Finish());
  EXPECT_THAT(written.faults, ::testing::IsEmpty());
  std::array<int, kWriters> last{};
  last.fill(-1);
  for (const auto& l : written.lines) {
    if (l.writer < 0) continue;
    ASSERT_LT(l.writer, kWriters);
    EXPECT_GT(l.number, last.at(static_cast<std::size_t>(l.writer))) << "writer " << l.writer;
    last.at(static_cast<std::size_t>(l.writer)) = l.number;
  }
  EXPECT_EQ(written.seen + written.lost, std::uint64_t{kWriters} * kLines);
}

// A reader that stops reading holds up no caller. What does not fit is dropped whole and
// counted; once the reader reads again, one line in the place of the gap says how many.
TEST(LogWriterTest, AStoppedReaderHoldsUpNoCallerAndTheLossIsToldWhereItHappened) {
  constexpr int kBefore = 6000;  // far more than the queue and the pipe hold together
  constexpr int kAfter = 20;
  test::StderrPipe pipe(4096);
  const std::uint64_t droppedBefore = log::Dropped();

  std::promise<void> logged;
  auto done = logged.get_future();
  std::thread caller([&] {
    for (int i = 0; i < kBefore; ++i) logLine(0, i);
    logged.set_value();
  });
  const bool returned = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "a caller waited on the stopped reader";
  const std::uint64_t dropped = log::Dropped() - droppedBefore;
  EXPECT_GT(dropped, 0U);
  EXPECT_FALSE(log::Flush(std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));

  pipe.StartReading();
  caller.join();
  EXPECT_TRUE(log::Flush(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  for (int i = kBefore; i < kBefore + kAfter; ++i) logLine(0, i);
  EXPECT_TRUE(log::Flush(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  const Written written = parse(pipe.Finish());

  EXPECT_THAT(written.faults, ::testing::IsEmpty());
  EXPECT_EQ(written.lost, dropped);
  EXPECT_EQ(written.seen + written.lost, std::uint64_t{kBefore} + kAfter);
  // The lines before the gap run on without a hole, the notice tells its size, and the lines
  // after it pick up right behind it.
  int expected = 0;
  int notices = 0;
  for (const auto& l : written.lines) {
    if (l.writer < 0) {
      ++notices;
      expected += l.number;
      continue;
    }
    EXPECT_EQ(l.number, expected);
    expected = l.number + 1;
  }
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(expected, kBefore + kAfter);
}

}  // namespace
}  // namespace vrx
