// The real executable, as an operator runs it: startup lines, files, failures and signals.
// These tests use the fixed ports 5355 and 8444, so they run one at a time.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "common/file.h"
#include "support/mesh_client.h"
#include "support/relay_process.h"
#include "support/temp_dir.h"

namespace vrx {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;

constexpr const char* kBinary = VRX_RELAY_BINARY;

std::vector<::testing::Matcher<std::string>> startupLines(const std::string& dataDir,
                                                          bool withCertificate) {
  std::vector<::testing::Matcher<std::string>> lines = {
      "VRX Relay starting...",
      "Config directory: " + dataDir,
      "API token loaded (use for Bearer auth)",
      MatchesRegex("relay: listening for mesh connections on 0\\.0\\.0\\.0:5355 "
                   "\\(node_id=[0-9a-f]{8}\\)"),
      "Mesh listener on 0.0.0.0:5355",
      "WireGuard configured: port 51820, subnet 10.73.0.1/24",
      "Encryption: AES-256-GCM (L1) + ChaCha20-Poly1305 (L2)",
      "REST API on 0.0.0.0:8444 (TLS, Bearer auth required)",
  };
  if (withCertificate) {
    lines.emplace_back("api: generating self-signed TLS certificate (ECDSA P-384)");
    lines.emplace_back("api: self-signed TLS certificate generated");
  }
  lines.emplace_back("api: relay API listening on 0.0.0.0:8444 (TLS)");
  return lines;
}

// A listening socket on a fixed port, to take it away from the relay.
class PortTaker {
 public:
  explicit PortTaker(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 1) != 0) {
      throw std::runtime_error("cannot take the port");
    }
  }
  ~PortTaker() { ::close(fd_); }
  PortTaker(const PortTaker&) = delete;
  PortTaker& operator=(const PortTaker&) = delete;

 private:
  int fd_ = -1;
};

class ProcessTest : public ::testing::Test {
 protected:
  test::TempDir home;
  test::TempDir work;
  std::string dataDir = home / ".vrx-relay";

  std::unique_ptr<test::RelayProcess> start(bool withHome = true) {
    return std::make_unique<test::RelayProcess>(kBinary, withHome ? home.Path().string() : "",
                                                work.Path().string());
  }
};

TEST_F(ProcessTest, FirstAndSecondStartThenInterruptAndTerminate) {
  std::string token;
  {
    auto relay = start();
    ASSERT_TRUE(relay->WaitFor("api: relay API listening on"))
        << ::testing::PrintToString(relay->Messages());
    EXPECT_THAT(relay->Messages(), ElementsAreArray(startupLines(dataDir, true)));
    token = fs::ReadFile(dataDir + "/api-token").value_or("");
    EXPECT_EQ(token.size(), 64U);
    EXPECT_TRUE(std::filesystem::exists(dataDir + "/tls-cert.pem"));
    EXPECT_TRUE(std::filesystem::exists(dataDir + "/tls-key.pem"));
    for (const auto& m : relay->Messages()) EXPECT_EQ(m.find(token), std::string::npos);

    relay->Signal(SIGINT);
    EXPECT_EQ(relay->WaitExit(), 0);
    const auto messages = relay->Messages();
    EXPECT_THAT(std::vector(messages.end() - 2, messages.end()),
                ElementsAre("Received signal interrupt, shutting down...",
                            "relay: server stopped (served 0 nodes)"));
  }
  auto relay = start();
  ASSERT_TRUE(relay->WaitFor("api: relay API listening on"));
  EXPECT_THAT(relay->Messages(), ElementsAreArray(startupLines(dataDir, false)));
  EXPECT_EQ(fs::ReadFile(dataDir + "/api-token").value_or(""), token);
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->WaitExit(), 0);
  EXPECT_TRUE(relay->WaitFor("Received signal terminated, shutting down..."));
}

TEST_F(ProcessTest, ASecondInterruptDuringTheStopChangesNothing) {
  auto relay = start();
  ASSERT_TRUE(relay->WaitFor("api: relay API listening on"));
  relay->Signal(SIGINT);
  relay->Signal(SIGINT);
  relay->Signal(SIGINT);
  EXPECT_EQ(relay->WaitExit(), 0);
  const auto messages = relay->Messages();
  EXPECT_EQ(
      std::count(messages.begin(), messages.end(), "Received signal interrupt, shutting down..."),
      1);
}

TEST_F(ProcessTest, WithoutAHomeOnlyTheFatalLineAndNothingMade) {
  auto relay = start(false);
  EXPECT_EQ(relay->WaitExit(), 1);
  EXPECT_THAT(relay->Messages(),
              ElementsAre("VRX Relay starting...",
                          "FATAL: config directory setup: config: cannot determine home "
                          "directory: $HOME is not defined"));
  EXPECT_TRUE(std::filesystem::is_empty(work.Path()));
  EXPECT_TRUE(std::filesystem::is_empty(home.Path()));
}

TEST_F(ProcessTest, TheMeshPortTaken) {
  const PortTaker taker(5355);
  auto relay = start();
  EXPECT_EQ(relay->WaitExit(), 1);
  EXPECT_THAT(relay->Messages(),
              ElementsAre("VRX Relay starting...", "Config directory: " + dataDir,
                          "API token loaded (use for Bearer auth)",
                          "FATAL: relay start: relay: listen failed on 0.0.0.0:5355: Address "
                          "already in use"));
}

TEST_F(ProcessTest, TheAPIPortTaken) {
  const PortTaker taker(8444);
  auto relay = start();
  EXPECT_EQ(relay->WaitExit(), 1);
  auto expected = startupLines(dataDir, true);
  expected.emplace_back(
      "FATAL: api: server error: listen tcp 0.0.0.0:8444: Address already in use");
  EXPECT_THAT(relay->Messages(), ElementsAreArray(expected));
}

TEST_F(ProcessTest, ANodeThatConnectsAndLeavesGivesTwoEventLines) {
  auto relay = start();
  ASSERT_TRUE(relay->WaitFor("api: relay API listening on"));
  {
    test::MeshClient node(5355);
    node.Send("evnode01");
    ASSERT_TRUE(
        relay->WaitFor("EVENT: node evnode01 connected from " + node.LocalAddress() + " (mesh: )"));
  }
  EXPECT_TRUE(relay->WaitFor("EVENT: node evnode01 disconnected"));
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->WaitExit(), 0);
}

TEST_F(ProcessTest, ConnectedNodesDoNotHoldUpTheExit) {
  auto relay = start();
  ASSERT_TRUE(relay->WaitFor("api: relay API listening on"));
  test::MeshClient node(5355);
  node.Send("holdon01");
  ASSERT_TRUE(relay->WaitFor("relay: node holdon01 authenticated"));
  const auto start = std::chrono::steady_clock::now();
  relay->Signal(SIGINT);
  EXPECT_EQ(relay->WaitExit(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(relay->WaitFor("relay: server stopped (served 1 nodes)"));
}

}  // namespace
}  // namespace vrx
