// The real executable under a service manager: what systemd's notification socket receives and
// when, the watchdog's signs of life, and the PID file in the data directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include "common/file.h"
#include "process/process_fixture.h"
#include "support/socket.h"

namespace vrx {
namespace {

using namespace std::chrono_literals;
using ::testing::MatchesRegex;

// The service manager's end of NOTIFY_SOCKET: a datagram socket bound to a path.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      throw std::runtime_error("cannot bind " + path_);
    }
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  [[nodiscard]] std::string Setting() const { return "NOTIFY_SOCKET=" + path_; }

  /// The next datagram, once one has come within `timeout`.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = 20s) {
    pollfd in{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&in, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    std::string buffer(4096, '\0');
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

  /// The next datagram that is not a watchdog's sign of life, counting those on the way.
  std::optional<std::string> NextState(int* watchdogs = nullptr) {
    for (;;) {
      auto message = Next();
      if (!message || *message != "WATCHDOG=1") return message;
      if (watchdogs != nullptr) ++*watchdogs;
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
};

class ServiceTest : public test::ProcessTest {
 protected:
  test::TempDir sockets;
  NotifySocket manager{sockets / "notify"};
  std::string pidPath = dataDir + "/vrx-relay.pid";

  std::unique_ptr<test::RelayProcess> startNotified(std::vector<std::string> env = {}) {
    env.push_back(manager.Setting());
    return std::make_unique<test::RelayProcess>(
        test::RelayBinary(), home.Path().string(), work.Path().string(), std::nullopt,
        std::vector<std::string>{"--mesh-listen", "127.0.0.1:0", "--api-listen", "127.0.0.1:0",
                                 "--mesh-io", GetParam()},
        0, std::vector<int>{}, env);
  }

  [[nodiscard]] std::string pidText() const { return fs::ReadFile(pidPath).value_or(""); }
};

TEST_P(ServiceTest, ReadyOnceTheAPIListensThenReloadingAndReadyThenStopping) {
  auto relay = startNotified();
  ASSERT_EQ(manager.NextState(), "READY=1") << testing::PrintToString(relay->Messages());
  // Ready means served: the API takes connections, and the relay's PID is in its file.
  const auto message = relay->WaitForMessage("api: relay API listening on");
  ASSERT_TRUE(message.has_value()) << testing::PrintToString(relay->Messages());
  std::smatch port;
  ASSERT_TRUE(std::regex_search(*message, port, std::regex(R"(:([0-9]+) \(TLS\))")));
  const auto probe = test::NewTcpSocket();
  EXPECT_TRUE(test::ConnectLoopback(probe, static_cast<std::uint16_t>(std::stoi(port[1]))));
  test::CloseSocket(probe);
  EXPECT_EQ(pidText(), std::to_string(relay->Pid()) + "\n");

  relay->Signal(SIGHUP);
  EXPECT_THAT(manager.NextState().value_or(""), MatchesRegex("RELOADING=1\nMONOTONIC_USEC=[0-9]+"));
  EXPECT_EQ(manager.NextState(), "READY=1");
  EXPECT_TRUE(relay->WaitFor("Reloaded: "));

  relay->Signal(SIGTERM);
  EXPECT_EQ(manager.NextState(), "STOPPING=1");
  EXPECT_EQ(relay->WaitExit(), 0);
  EXPECT_TRUE(relay->WaitFor("relay: server stopped"));
  EXPECT_FALSE(std::filesystem::exists(pidPath)) << "a clean stop removes its PID file";
  EXPECT_FALSE(manager.Next(0ms).has_value());
}

// The watchdog is on when systemd names an interval for this process, or for no process in
// particular; the first sign of life comes as soon as the relay serves.
struct WatchdogCase {
  const char* name;
  std::vector<std::string> env;
  bool watched;
};

TEST_P(ServiceTest, TheWatchdogGetsSignsOfLifeOnlyWhenItWatchesThisProcess) {
  const WatchdogCase cases[] = {
      {"interval", {"WATCHDOG_USEC=200000"}, true},
      {"none", {}, false},
      {"another_process", {"WATCHDOG_USEC=200000", "WATCHDOG_PID=1"}, false},
      {"zero", {"WATCHDOG_USEC=0"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto relay = startNotified(c.env);
    int watchdogs = 0;
    ASSERT_EQ(manager.NextState(&watchdogs), "READY=1");
    if (c.watched) {
      // At 100 ms apart, a few of them while the test waits for them.
      while (watchdogs < 3) {
        auto next = manager.Next(5s);
        ASSERT_TRUE(next.has_value()) << "only " << watchdogs << " signs of life";
        ASSERT_EQ(*next, "WATCHDOG=1");
        ++watchdogs;
      }
    }
    // A reload's round trip on the control thread: a watchdog started with the serving has sent
    // its first sign by then.
    relay->Signal(SIGHUP);
    EXPECT_THAT(manager.NextState(&watchdogs).value_or(""), MatchesRegex("RELOADING=1\n.*"));
    EXPECT_EQ(manager.NextState(&watchdogs), "READY=1");
    relay->Signal(SIGTERM);
    EXPECT_EQ(manager.NextState(&watchdogs), "STOPPING=1");
    EXPECT_EQ(relay->WaitExit(), 0);
    if (!c.watched) {
      EXPECT_EQ(watchdogs, 0);
    }
    while (manager.Next(0ms)) {
    }
  }
}

TEST_P(ServiceTest, ASecondRelayOnOneDataDirectoryIsFatalAndACrashLeavesAFileTheNextTakes) {
  auto first = startNotified();
  ASSERT_EQ(manager.NextState(), "READY=1");
  const std::string firstPID = std::to_string(first->Pid());
  EXPECT_TRUE(first->WaitFor("PID file " + pidPath + " written (PID " + firstPID + ")"))
      << testing::PrintToString(first->Messages());

  // Its own free ports, the same data directory: it serves for a moment, then ends.
  auto second = start();
  EXPECT_EQ(second->WaitExit(), 1);
  EXPECT_EQ(second->Messages().back(),
            "FATAL: PID file: another relay (PID " + firstPID + ") uses " + dataDir);
  EXPECT_EQ(pidText(), firstPID + "\n") << "the file stays the first relay's";
  EXPECT_FALSE(first->HasEnded());

  // A relay that is killed leaves its file; the next one takes it over and says so.
  first->Signal(SIGKILL);
  EXPECT_EQ(first->WaitExit(), 128 + SIGKILL);
  EXPECT_EQ(pidText(), firstPID + "\n");
  auto third = startNotified();
  ASSERT_EQ(manager.NextState(), "READY=1");
  EXPECT_TRUE(third->WaitFor("PID file " + pidPath + " written (PID " +
                             std::to_string(third->Pid()) + "), in place of one left by PID " +
                             firstPID))
      << testing::PrintToString(third->Messages());
  EXPECT_EQ(pidText(), std::to_string(third->Pid()) + "\n");
  third->Signal(SIGINT);
  EXPECT_EQ(third->WaitExit(), 0);
  EXPECT_FALSE(std::filesystem::exists(pidPath));
}

TEST_P(ServiceTest, AFailedStartLeavesNoPIDFileAndTellsNoReadiness) {
  // The data directory is taken by a file: the start fails before anything serves.
  std::ofstream(home / ".vrx-relay") << "not a directory";
  auto relay = startNotified();
  EXPECT_EQ(relay->WaitExit(), 1);
  EXPECT_THAT(relay->Messages().back(), MatchesRegex("FATAL: config directory setup: .*"));
  EXPECT_FALSE(manager.Next(0ms).has_value());
}

INSTANTIATE_TEST_SUITE_P(Engines, ServiceTest, ::testing::Values("io_uring", "epoll"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
}  // namespace vrx
