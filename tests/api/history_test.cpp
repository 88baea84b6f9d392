// The history ring, its steps and the endpoint that serves them.
#include "api/history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <regex>

#include "api/server.h"
#include "common/task_group.h"
#include "support/api_fixture.h"
#include "support/log_capture.h"
#include "support/pipeline_harness.h"
#include "support/wait.h"

namespace vrx::api {
namespace {

using namespace std::chrono_literals;

// A sample `seconds` after a fixed start whose received bytes are `bytes`.
HistorySample sampleAt(int seconds, std::uint64_t bytes) {
  HistorySample s;
  s.At.Wall =
      std::chrono::system_clock::time_point{} + std::chrono::seconds(1'800'000'000 + seconds);
  s.At.Mono = std::chrono::steady_clock::time_point{} + std::chrono::seconds(1000 + seconds);
  s.BytesRecv = bytes;
  return s;
}

std::vector<std::uint64_t> bytesOf(const std::vector<HistorySample>& samples) {
  std::vector<std::uint64_t> out;
  for (const auto& s : samples) out.push_back(s.BytesRecv);
  return out;
}

TEST(HistoryTest, KeepsTheNewestSamplesOldestFirstUpToItsCapacity) {
  struct Case {
    std::size_t capacity;
    int added;
    std::vector<std::uint64_t> kept;
  };
  const Case cases[] = {
      {3, 0, {}},
      {3, 2, {0, 1}},
      {3, 3, {0, 1, 2}},
      {3, 4, {1, 2, 3}},           // the first wrap drops the oldest
      {3, 10, {7, 8, 9}},          // many times round: still the newest, still in order
      {kHistorySamples, 400, {}},  // the default: an hour at 10 s steps
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << ", added " << c.added);
    History history(kHistoryInterval, c.capacity);
    for (int i = 0; i < c.added; ++i) history.Add(sampleAt(10 * i, static_cast<std::uint64_t>(i)));
    const auto samples = history.Samples();
    ASSERT_LE(samples.size(), c.capacity);
    if (c.capacity == kHistorySamples) {
      ASSERT_EQ(samples.size(), kHistorySamples);
      EXPECT_EQ(samples.front().BytesRecv, 40U);
      EXPECT_EQ(samples.back().BytesRecv, 399U);
    } else {
      EXPECT_EQ(bytesOf(samples), c.kept);
    }
    const auto steps = history.Steps();
    EXPECT_EQ(steps.size(), samples.empty() ? 0 : samples.size() - 1);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      EXPECT_EQ(steps[i].At, samples[i + 1].At);  // each step ends at its later sample
      EXPECT_EQ(steps[i].Elapsed, 10s);
    }
  }
}

TEST(HistoryTest, StepsAreGrowthOverTheirLengthAndGaugesOfTheirEnd) {
  HistorySample before = sampleAt(0, 5000);
  before.BytesSent = 700;
  before.FramesRecv = 40;
  before.APIRequests = 10;
  before.APIClientErrors = 2;
  before.Refused = {0, 3, 0, 1, 0};
  before.Disconnects = {4, 0, 1, 0};
  before.CPUMillis = 1200;
  before.ResidentBytes = 1 << 20;
  before.ConnectedNodes = 20;
  HistorySample after = before;
  after.At = sampleAt(10, 0).At;
  after.BytesRecv = 7000;  // 2000 B in 10 s
  after.FramesRecv = 60;
  after.APIRequests = 15;
  after.Refused = {0, 8, 0, 1, 0};
  after.Disconnects = {4, 0, 3, 0};
  after.CPUMillis = 1700;
  after.ResidentBytes = 2 << 20;
  after.ConnectedNodes = 18;

  const HistoryStep step = Difference(before, after);
  EXPECT_EQ(step.Elapsed, 10s);
  EXPECT_EQ(step.BytesRecv, 2000U);
  EXPECT_DOUBLE_EQ(step.PerSecond(step.BytesRecv), 200.0);
  // Counters that did not move give a step of no growth, and a rate of zero, not a gap.
  EXPECT_EQ(step.BytesSent, 0U);
  EXPECT_DOUBLE_EQ(step.PerSecond(step.BytesSent), 0.0);
  EXPECT_EQ(step.APIClientErrors, 0U);
  EXPECT_EQ(step.FramesRecv, 20U);
  EXPECT_EQ(step.APIRequests, 5U);
  EXPECT_THAT(step.Refused, ::testing::ElementsAre(0, 5, 0, 0, 0));
  EXPECT_THAT(step.Disconnects, ::testing::ElementsAre(0, 0, 2, 0, 0));
  EXPECT_EQ(step.CPUMillis, 500U);
  EXPECT_EQ(step.ResidentBytes, 2U << 20);
  EXPECT_EQ(step.ConnectedNodes, 18);

  // A counter that went backwards, or a figure one side lacks, counts as no growth / unknown.
  HistorySample lower = after;
  lower.At = sampleAt(20, 0).At;
  lower.BytesRecv = 100;
  lower.CPUMillis.reset();
  const HistoryStep odd = Difference(after, lower);
  EXPECT_EQ(odd.BytesRecv, 0U);
  EXPECT_FALSE(odd.CPUMillis.has_value());
  // A step of no length has no rate rather than an infinite one.
  EXPECT_DOUBLE_EQ(Difference(after, after).PerSecond(1000), 0.0);
}

TEST(HistoryTest, TheSamplerTakesOneAtOnceThenEveryIntervalAndEndsWhenCancelled) {
  boost::asio::io_context io;
  auto history = std::make_shared<History>(5ms, 4);
  std::uint64_t reads = 0;
  TaskGroup group("test");
  group.Spawn(io.get_executor(), SampleHistory(history, [&] {
                if (++reads == 6) group.Cancel();  // the ring wrapped: enough
                return sampleAt(static_cast<int>(reads), reads);
              }));
  // run() returns only once the sampler ended, which only the cancellation makes it do.
  io.run();
  EXPECT_EQ(reads, 6U);
  EXPECT_EQ(bytesOf(history->Samples()), (std::vector<std::uint64_t>{3, 4, 5, 6}));
  EXPECT_EQ(group.Size(), 0U);
}

class HistoryEndpointTest : public ::testing::Test {
 protected:
  Response get(const test::PipelineHarness::HeaderList& headers,
               const std::string& method = "GET") {
    return harness_.Serve(method, "/api/v1/relay/history", headers);
  }

  test::LogCapture log_;
  test::PipelineHarness harness_{"tok"};
};

TEST_F(HistoryEndpointTest, ViewersReadItAndOthersAreRefusedAsOnEveryRelayPath) {
  struct Case {
    const char* name;
    std::string method;
    test::PipelineHarness::HeaderList headers;
    int status;
    std::string body;  // a prefix
  };
  const Case cases[] = {
      {"viewer",
       "GET",
       {{"Authorization", "Bearer tok"}, {"X-VRX-Role", "viewer"}},
       200,
       R"({"certificate_expires_at":null,"interval_ms":10000,"limits":{"cpus":)"},
      {"admin", "GET", {{"Authorization", "Bearer tok"}}, 200, R"({"certificate_expires_at":)"},
      {"no token", "GET", {}, 401, R"({"error":"unauthorized","code":401})"},
      {"wrong token", "GET", {{"Authorization", "Bearer nope"}}, 401, R"({"error":"unauthorized")"},
      {"viewer POST",
       "POST",
       {{"Authorization", "Bearer tok"}, {"X-VRX-Role", "viewer"}},
       403,
       R"({"error":"forbidden","required_role":"operator"})"},
      {"viewer HEAD",
       "HEAD",
       {{"Authorization", "Bearer tok"}, {"X-VRX-Role", "viewer"}},
       405,
       R"({"error":"method not allowed"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Response res = get(c.headers, c.method);
    EXPECT_EQ(res.Status, c.status);
    EXPECT_THAT(res.Body, ::testing::StartsWith(c.body));
  }
  // Before the server starts there is nothing sampled, and the list is empty, not null.
  // std::regex, not MatchesRegex: on Windows gtest's own regex has neither groups nor `|`.
  const std::string body = get({{"Authorization", "Bearer tok"}}).Body;
  const std::regex empty(R"re(\{"certificate_expires_at":null,"interval_ms":10000,"limits":)re"
                         R"re(\{"cpus":([0-9]+|null),"max_fds":([0-9]+|null),"max_nodes":500\},)re"
                         R"re("steps":\[\]\}
)re");
  EXPECT_TRUE(std::regex_match(body, empty)) << body;
}

TEST(HistoryServerTest, AServerThatListensSamplesAndServesStepsInByteOrder) {
  test::APIFixture api(test::ShortAPIOptions(), true, 20ms);
  api.Start();
  ASSERT_TRUE(test::WaitFor([&] { return api.API().GetHistory().Steps().size() >= 2; }));

  Request req;
  req.Method = "GET";
  req.Path = "/api/v1/relay/history";
  req.Header.Add("Authorization", std::string("Bearer ") + test::kTestToken);
  req.Header.Add("X-VRX-Role", "viewer");
  req.RemoteAddr = "127.0.0.1:5555";
  Response res;
  api.API().Pipeline()(res, req);
  ASSERT_EQ(res.Status, 200) << res.Body;
  const std::regex step(
      R"re(\{"api_client_errors":\d+,"api_requests":\d+,"api_server_errors":\d+,"at":"[^"]+",)re"
      R"re("bytes_recv":0,"bytes_sent":0,"connected_nodes":0,"cpu_ms":\d+,)re"
      R"re("disconnects":\{"end_of_stream":0,"kicked":0,"read_error":0,"shutdown":0,"stale":0\},)re"
      R"re("elapsed_ms":\d+,"frames_recv":0,"frames_sent":0,"open_fds":\d+,)re"
      R"re("refused":\{"duplicate_id":0,"full":0,"read_error":0,"timed_out":0,"too_short":0\},)re"
      R"re("resident_bytes":\d+\})re");
  const std::regex body(
      R"re(\{"certificate_expires_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","interval_ms":20,)re"
      R"re("limits":\{"cpus":\d+,"max_fds":(\d+|null),"max_nodes":500\},"steps":\[.+\]\}
)re");
  EXPECT_TRUE(std::regex_match(res.Body, body)) << res.Body;
  EXPECT_TRUE(std::regex_search(res.Body, step)) << res.Body;

  // The shutdown stops the sampler with the rest of the server.
  ASSERT_TRUE(api.Shutdown(std::chrono::steady_clock::now() + 5s).has_value());
}

}  // namespace
}  // namespace vrx::api
