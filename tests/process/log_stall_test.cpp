// The real executable with a log reader that stops reading: the API and the mesh go on as if
// nothing were wrong, what does not fit is dropped whole and counted, one line says how many once
// the reader reads again, and a stop with the reader still stuck ends in time.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/file.h"
#include "process/process_fixture.h"
#include "support/log_capture.h"
#include "support/mesh_client.h"
#include "support/tls_client.h"
#include "support/wait.h"

namespace vrx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kSlow = 3;  // a sanitized relay answers several times slower
#else
constexpr auto kSlow = 1;
#endif

constexpr int kWrongTokenRequests = 5000;
constexpr int kNodes = 2000;
constexpr int kWave = 250;  // nodes at once, well within the registration limit
const char* const kLost = "lines lost: standard error did not take them";

class LogStallTest : public test::ProcessTest {
 protected:
  void SetUp() override {
    relay = start();
    ASSERT_TRUE(relay->WaitFor("api: relay API listening on"));
    api = test::portIn(*relay, "api: relay API listening on");
    mesh = test::portIn(*relay, "Mesh listener on");
    token = fs::ReadFile(dataDir + "/api-token").value_or("");
    ASSERT_FALSE(token.empty());
  }

  // One sample of the relay's metrics, or -1 when the scrape failed.
  [[nodiscard]] long long metric(const std::string& sample) const {
    test::TlsClient client(api);
    if (client.Handshake()) return -1;
    const auto reply =
        client.Request("GET", "/api/v1/relay/metrics", {"Authorization: Bearer " + token});
    if (!reply || reply->status != 200) return -1;
    const auto at = reply->body.find("\n" + sample + " ");
    if (at == std::string::npos) return -1;
    return std::stoll(reply->body.substr(at + sample.size() + 2));
  }

  // Requests with a wrong token, each logged by the relay, over a few kept-alive connections.
  void wrongTokens(int count) const {
    std::vector<std::jthread> clients;
    std::atomic<int> left{count};
    for (int c = 0; c < 4; ++c) {
      clients.emplace_back([&] {
        std::unique_ptr<test::TlsClient> client;
        while (left.fetch_sub(1) > 0) {
          if (!client) {
            client = std::make_unique<test::TlsClient>(api);
            if (client->Handshake()) {
              client.reset();
              continue;
            }
          }
          const auto reply =
              client->Request("GET", "/api/v1/relay/status", {"Authorization: Bearer wrong-token"});
          if (!reply || reply->Header("Connection") == "close") client.reset();
          if (reply) {
            EXPECT_EQ(reply->status, 401);
          }
        }
      });
    }
  }

  // Nodes that connect, register and leave, a wave at a time.
  void nodesComeAndGo(int count) const {
    for (int first = 0; first < count; first += kWave) {
      std::vector<test::MeshClient> nodes;
      nodes.reserve(kWave);
      for (int i = first; i < first + kWave && i < count; ++i) {
        nodes.emplace_back(mesh);
        nodes.back().Send(fmt::format("n{:07d}", i));
      }
      const long long wanted = std::min(first + kWave, count);
      EXPECT_TRUE(test::WaitFor(
          [&] { return metric(R"(vrx_relay_handshakes_total{outcome="registered"})") >= wanted; },
          30s * kSlow))
          << "registered: " << metric(R"(vrx_relay_handshakes_total{outcome="registered"})");
      for (auto& n : nodes) n.Close();
      EXPECT_TRUE(
          test::WaitFor([&] { return metric("vrx_relay_connected_nodes") == 0; }, 30s * kSlow));
    }
  }

  std::unique_ptr<test::RelayProcess> relay;
  std::uint16_t api = 0;
  std::uint16_t mesh = 0;
  std::string token;
};

TEST_P(LogStallTest, AReaderThatStopsHoldsUpNeitherTheAPINorTheMeshNorTheStop) {
  relay->PauseReading();

  // Health is asked all along, each time on a new connection, as a balancer's check does.
  std::atomic<bool> loadDone{false};
  std::atomic<long long> slowestHealthMs{0};
  std::atomic<int> healthFailures{0};
  std::atomic<int> healthAnswers{0};
  std::jthread health([&] {
    while (!loadDone) {
      const auto begun = Clock::now();
      test::TlsClient probe(api, {}, 5s * kSlow);
      const bool ok = !probe.Handshake() && [&] {
        const auto reply = probe.Request("GET", "/health");
        return reply && reply->status == 200;
      }();
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun);
      if (ok) {
        ++healthAnswers;
      } else {
        ++healthFailures;
      }
      long long seen = slowestHealthMs;
      while (took.count() > seen && !slowestHealthMs.compare_exchange_weak(seen, took.count())) {
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  {
    std::jthread requests([&] { wrongTokens(kWrongTokenRequests); });
    nodesComeAndGo(kNodes);
  }
  loadDone = true;
  health.join();

  EXPECT_EQ(healthFailures.load(), 0);
  EXPECT_GT(healthAnswers.load(), 0);
  EXPECT_LT(slowestHealthMs.load(), 1000 * kSlow) << "the slowest /health, in ms";
  EXPECT_EQ(metric(R"(vrx_relay_handshakes_total{outcome="registered"})"), kNodes);
  const long long dropped = metric("vrx_relay_log_lines_dropped_total");
  EXPECT_GT(dropped, 0);
  RecordProperty("slowest_health_ms", std::to_string(slowestHealthMs.load()));
  RecordProperty("log_lines_dropped", std::to_string(dropped));
  std::printf("slowest /health %lld ms, %lld log lines dropped\n", slowestHealthMs.load(), dropped);

  // Read again: the notice comes, with the number the metric counted, and every line is whole.
  relay->ResumeReading();
  const auto notice = relay->WaitForMessage(kLost, 20s * kSlow);
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(*notice, fmt::format("log: {} {}", dropped, kLost));
  const auto lines = relay->Lines();
  const std::regex layout(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [a-z0-9_]+\.cpp:\d+: [^\n]*\n)");
  std::size_t notices = 0;
  // Each node's lines, among those kept, in the order its connection wrote them.
  std::map<std::string, std::vector<int>> steps;
  const std::regex step(R"(relay: node (n\d{7}) (registered|authenticated|disconnected)\b.*)");
  for (const auto& line : lines) {
    EXPECT_TRUE(std::regex_match(line, layout)) << line;
    const std::string message = test::MessageOf(line);
    if (message.find(kLost) != std::string::npos) ++notices;
    std::smatch m;
    if (std::regex_match(message, m, step)) {
      const std::string what = m[2].str();
      steps[m[1].str()].push_back(what == "registered" ? 0 : what == "authenticated" ? 1 : 2);
    }
  }
  EXPECT_EQ(notices, 1U);
  for (const auto& [node, order] : steps) {
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << node;
  }

  // Stuck again, then the stop: the process ends in its grace all the same, with status 0.
  relay->PauseReading();
  wrongTokens(kWrongTokenRequests);
  EXPECT_GT(metric("vrx_relay_log_lines_dropped_total"), dropped);
  const auto signalled = Clock::now();
  relay->Signal(SIGTERM);
  EXPECT_TRUE(test::WaitFor([&] { return relay->HasEnded(); }, 10s + 5s * kSlow));
  const auto took = Clock::now() - signalled;
  EXPECT_EQ(relay->WaitExit(), 0);
  EXPECT_LT(took, 10s + 5s * kSlow);
}

INSTANTIATE_TEST_SUITE_P(Engines, LogStallTest, ::testing::Values("io_uring", "epoll"),
                         test::engineName);

}  // namespace
}  // namespace vrx
