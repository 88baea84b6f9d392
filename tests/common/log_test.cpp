#include "common/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "support/log_capture.h"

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

TEST(LogTest, ConcurrentLinesNeverMix) {
  test::LogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        log::Printf("writer {} line {} {}", t, i, std::string(100, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  const auto messages = capture.Messages();
  ASSERT_EQ(messages.size(), 800U);
  const std::regex whole(R"(writer \d line \d+ x{100})");
  for (const auto& m : messages) EXPECT_TRUE(std::regex_match(m, whole)) << m;
}

}  // namespace
}  // namespace vrx
