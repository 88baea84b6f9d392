// What a start finds around it and deals with: standard descriptors it was started without.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/file.h"
#include "process/process_fixture.h"
#include "support/tls_client.h"
#include "support/wait.h"

namespace vrx {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// The status of a GET on a connection of its own; 0 when there was no answer.
int get(std::uint16_t port, const std::string& path, const std::string& token = "") {
  test::TlsClient client(port);
  if (client.Handshake()) return 0;
  std::vector<std::string> headers;
  if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
  const auto reply = client.Request("GET", path, headers);
  return reply ? reply->status : 0;
}

// The port of the socket that process `pid` listens on at 127.0.0.1 ("0100007F" as the kernel
// writes it), found from its descriptors since there may be no log to tell it.
std::optional<std::uint16_t> listeningPort(pid_t pid, const std::string& hexAddress) {
  std::set<std::string> sockets;
  std::error_code ec;
  const std::string proc = "/proc/" + std::to_string(pid);
  for (const auto& fd : stdfs::directory_iterator(proc + "/fd", ec)) {
    const auto target = stdfs::read_symlink(fd.path(), ec);
    const std::string t = ec ? "" : target.string();
    if (t.starts_with("socket:[")) sockets.insert(t.substr(8, t.size() - 9));
  }
  std::ifstream table(proc + "/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeouts, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeouts >> inode;
    if (state == "0A" && local.starts_with(hexAddress + ":") && sockets.contains(inode)) {
      return static_cast<std::uint16_t>(
          std::stoul(local.substr(hexAddress.size() + 1), nullptr, 16));
    }
  }
  return std::nullopt;
}

std::string linkOf(pid_t pid, int fd) {
  std::error_code ec;
  return stdfs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec)
      .string();
}

class ProcessStartHygieneTest : public test::ProcessTest {
 protected:
  std::vector<std::string> args() const {
    return {"--mesh-listen", "127.0.0.2:0", "--api-listen", "127.0.0.1:0", "--mesh-io", GetParam()};
  }
};

// Started as `vrx-relay 2>&-` (or with all three closed), the relay opens the null device in
// their place: no socket or file takes number 2 and with it the log, and it serves as ever.
TEST_P(ProcessStartHygieneTest, ClosedStandardDescriptorsGetTheNullDevice) {
  for (const std::vector<int>& closed : {std::vector<int>{2}, std::vector<int>{0, 1, 2}}) {
    SCOPED_TRACE(::testing::PrintToString(closed));
    test::RelayProcess relay(test::RelayBinary(), home.Path().string(), work.Path().string(),
                             std::nullopt, args(), 0, closed);
    std::optional<std::uint16_t> api;
    ASSERT_TRUE(test::WaitFor([&] { return (api = listeningPort(relay.Pid(), "0100007F")); }, 20s))
        << "the API never listened";
    for (const int fd : closed) EXPECT_EQ(linkOf(relay.Pid(), fd), "/dev/null") << fd;
    EXPECT_EQ(get(*api, "/health"), 200);
    const std::string token = fs::ReadFile(dataDir + "/api-token").value_or("");
    EXPECT_EQ(get(*api, "/api/v1/relay/status", token), 200);
    relay.Signal(SIGTERM);
    EXPECT_EQ(relay.WaitExit(), 0);
    EXPECT_THAT(relay.Lines(), ::testing::IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ProcessStartHygieneTest, ::testing::Values("io_uring", "epoll"),
                         test::engineName);

}  // namespace
}  // namespace vrx
