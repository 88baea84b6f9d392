// How the real executable stops on a signal: what is in progress is served to its end, what is
// idle closes at once, what never ends is cut when the grace is up, the mesh lets go of every
// node, and signals that come later change nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "common/file.h"
#include "process/process_fixture.h"
#include "support/h2_client.h"
#include "support/mesh_client.h"
#include "support/tls_client.h"
#include "support/wait.h"

namespace vrx {
namespace {

using namespace std::chrono_literals;
namespace h2 = test::h2;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitized process takes longer to end once its stop is over.
constexpr auto kExitSlack = 2s;
#else
constexpr auto kExitSlack = 0s;
#endif

// The grace the relay gives requests in progress.
constexpr auto kGrace = 10s;

const char* const kHalfHead = "GET /health HTTP/1.1\r\nHost: relay\r\n";

class StopTest : public test::ProcessTest {
 protected:
  void SetUp() override {
    relay = start();
    ASSERT_TRUE(relay->WaitFor("api: relay API listening on"));
    api = test::portIn(*relay, "api: relay API listening on");
    mesh = test::portIn(*relay, "Mesh listener on");
  }

  // A request answered on a connection of its own. The one control thread serves every API
  // connection, so by the answer it has taken in what the others sent before this began.
  void roundTrip() const {
    test::TlsClient probe(api);
    ASSERT_FALSE(probe.Handshake().has_value());
    const auto reply = probe.Request("GET", "/health");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
  }

  // An HTTP/1.1 connection that has sent half of a request's head, taken in by the server.
  std::unique_ptr<test::TlsClient> halfSentRequest() const {
    auto client = std::make_unique<test::TlsClient>(api, test::TlsOffer{}, 15s);
    EXPECT_FALSE(client->Handshake().has_value());
    EXPECT_TRUE(client->Write(kHalfHead));
    roundTrip();
    return client;
  }

  // Sends the rest of the half-sent head: the answer is a 200 that closes the connection.
  static void finishRequest(test::TlsClient& client) {
    ASSERT_TRUE(client.Write("\r\n"));
    const auto reply = client.ReadResponse();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_TRUE(client.WaitClosed());
  }

  [[nodiscard]] long count(const std::string& message) const {
    const auto messages = relay->Messages();
    return std::count(messages.begin(), messages.end(), message);
  }

  // The stop's own lines are the last ones, in their order.
  void expectStopLines(const std::string& signal, bool deadlineExceeded) const {
    std::vector<std::string> expected = {"Received signal " + signal + ", shutting down...",
                                         "relay: server stopped (served 0 nodes)"};
    if (deadlineExceeded) expected.emplace_back("Shutdown error: context deadline exceeded");
    const auto messages = relay->Messages();
    ASSERT_GE(messages.size(), expected.size());
    EXPECT_EQ(std::vector(messages.end() - static_cast<long>(expected.size()), messages.end()),
              expected);
  }

  // Relays started one after the other (the first one stopped), each interrupted by `interrupt`,
  // which says what it sent: every one must end by returning 0, with one stop line.
  void interruptFreshRelays(int runs, const std::function<std::string()>& interrupt) {
    relay->Signal(SIGINT);
    ASSERT_EQ(relay->WaitExit(), 0);
    for (int run = 0; run < runs; ++run) {
      SCOPED_TRACE(run);
      relay = start();
      ASSERT_TRUE(relay->WaitFor("api: relay API listening on"));
      const std::string sent = interrupt();
      ASSERT_EQ(relay->WaitExit(), 0) << sent;
      EXPECT_EQ(count("Received signal interrupt, shutting down..."), 1);
    }
  }

  std::unique_ptr<test::RelayProcess> relay;
  std::uint16_t api = 0;
  std::uint16_t mesh = 0;
};

TEST_P(StopTest, AHeadHalfSentAtTheSignalIsAnsweredThenTheProcessEnds) {
  auto client = halfSentRequest();
  relay->Signal(SIGTERM);
  // Finished a second later: the process is still there for it.
  EXPECT_FALSE(relay->WaitExit(1s).has_value());
  finishRequest(*client);
  EXPECT_EQ(relay->WaitExit(5s), 0);
  expectStopLines("terminated", false);
}

TEST_P(StopTest, AnHTTP2StreamOpenAtTheSignalIsAnsweredAfterGoAway) {
  test::TlsClient tls(api, test::TlsOffer{.alpn = {"h2"}}, 15s);
  ASSERT_FALSE(tls.Handshake().has_value());
  ASSERT_EQ(tls.Protocol(), "h2");
  h2::FrameReader frames(tls);
  ASSERT_TRUE(
      tls.Write(h2::Preface() + h2::RequestFrame(1, h2::RequestFields("POST", "/health"), false)));
  ASSERT_FALSE(frames.Until(h2::kSettings).empty());
  roundTrip();

  relay->Signal(SIGTERM);
  const auto goAway = frames.Until(h2::kGoAway);
  ASSERT_FALSE(goAway.empty());
  ASSERT_EQ(goAway.back().type, h2::kGoAway);
  EXPECT_EQ(goAway.back().ErrorCode(), 0U);
  EXPECT_FALSE(relay->WaitExit(1s).has_value());
  ASSERT_TRUE(tls.Write(h2::EncodeFrame(h2::kData, h2::kEndStream, 1, "x")));
  const auto answer = frames.Until(h2::kData);
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer.back().type, h2::kData);
  EXPECT_EQ(answer.back().stream, 1);
  EXPECT_TRUE(frames.WaitClosed());
  EXPECT_EQ(relay->WaitExit(5s), 0);
  expectStopLines("terminated", false);
}

TEST_P(StopTest, IdleConnectionsOfBothProtocolsDoNotDelayTheExit) {
  test::TlsClient http1(api);
  ASSERT_FALSE(http1.Handshake().has_value());
  ASSERT_TRUE(http1.Request("GET", "/health").has_value());  // kept alive, waiting for more
  h2::Client http2(api);
  ASSERT_EQ(http2.Protocol(), "h2");
  ASSERT_TRUE(http2.Get("/health").has_value());

  const auto signalled = Clock::now();
  relay->Signal(SIGINT);
  EXPECT_EQ(relay->WaitExit(5s), 0);
  EXPECT_LT(Clock::now() - signalled, 1s + kExitSlack);
  EXPECT_TRUE(http1.WaitClosed());
  EXPECT_TRUE(http2.WaitClosed());
  EXPECT_EQ(http2.GoAway(), 0U);
  expectStopLines("interrupt", false);
}

TEST_P(StopTest, ARequestThatNeverEndsIsCutWhenTheGraceIsUp) {
  auto client = halfSentRequest();
  const auto signalled = Clock::now();
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->WaitExit(kGrace + 5s), 0);
  const auto took = Clock::now() - signalled;
  EXPECT_GE(took, kGrace);
  EXPECT_LT(took, kGrace + 1s + kExitSlack);
  EXPECT_TRUE(client->WaitClosed());
  expectStopLines("terminated", true);
}

TEST_P(StopTest, ATerminationDuringTheDrainChangesNothing) {
  auto client = halfSentRequest();
  relay->Signal(SIGINT);
  EXPECT_FALSE(relay->WaitExit(300ms).has_value());
  relay->Signal(SIGTERM);
  EXPECT_FALSE(relay->WaitExit(300ms).has_value());
  finishRequest(*client);
  EXPECT_EQ(relay->WaitExit(5s), 0);
  EXPECT_EQ(count("Received signal interrupt, shutting down..."), 1);
  EXPECT_EQ(count("Received signal terminated, shutting down..."), 0);
  expectStopLines("interrupt", false);
}

TEST_P(StopTest, ASilentNodeIsRemovedAndItsConnectionClosedByTheStop) {
  test::MeshClient node(mesh);
  node.Send("5113e701");
  const std::string token = fs::ReadFile(dataDir + "/api-token").value_or("");
  test::TlsClient operatorClient(api);
  ASSERT_FALSE(operatorClient.Handshake().has_value());
  int status = 0;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        const auto reply = operatorClient.Request("GET", "/api/v1/relay/nodes/5113e701",
                                                  {"Authorization: Bearer " + token});
        status = reply ? reply->status : -1;
        return status == 200;
      },
      3s))
      << status;

  relay->Signal(SIGTERM);
  EXPECT_TRUE(node.WaitClosed(5s));
  EXPECT_EQ(relay->WaitExit(5s), 0);
  // Removed while the process still ran: its removal and its hook's line were written.
  EXPECT_EQ(count("relay: node 5113e701 disconnected"), 1);
  EXPECT_EQ(count("EVENT: node 5113e701 disconnected"), 1);
  EXPECT_EQ(count("relay: server stopped (served 1 nodes)"), 1);
  EXPECT_EQ(relay->WaitForMessage("read error", 0ms), std::nullopt);
}

// The second interrupt comes while the first is being handled, at any moment of the stop: it
// is caught like the first, and never reaches the default action that would kill the process.
TEST_P(StopTest, TwoInterruptsAFewMillisecondsApartFiftyTimesInARow) {
  std::minstd_rand random(20261217);
  std::uniform_int_distribution<int> gap(1000, 5000);
  interruptFreshRelays(50, [&] {
    relay->Signal(SIGINT);
    std::this_thread::sleep_for(std::chrono::microseconds(gap(random)));
    relay->Signal(SIGINT);
    return std::string("after 2 interrupts");
  });
}

// Interrupts without a pause from the first one until the process has ended, so that one lands in
// every step of the stop and of the exit after it, however short: each is caught or ignored, and
// the process ends by returning 0.
TEST_P(StopTest, InterruptsWithoutAPauseUntilTheExitNeverKillTheProcess) {
  std::minstd_rand random(20261218);
  std::uniform_int_distribution<int> gap(0, 100);
  interruptFreshRelays(30, [&] {
    const auto giveUp = Clock::now() + kGrace;
    int sent = 0;
    while (!relay->HasEnded() && Clock::now() < giveUp) {
      relay->Signal(SIGINT);
      ++sent;
      std::this_thread::sleep_for(std::chrono::microseconds(gap(random)));
    }
    return "after " + std::to_string(sent) + " interrupts";
  });
}

INSTANTIATE_TEST_SUITE_P(Engines, StopTest, ::testing::Values("io_uring", "epoll"),
                         test::engineName);

}  // namespace
}  // namespace vrx
