// What a start finds around it and deals with: standard descriptors it was started without,
// temporary files an earlier start was killed in the middle of, and files that cannot work or
// that other users may get at. None of it may change the start lines or their order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/file.h"
#include "process/process_fixture.h"
#include "support/file_mode.h"
#include "support/tls_client.h"
#include "support/wait.h"

namespace vrx {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;
namespace stdfs = std::filesystem;

constexpr const char* kOwnFiles[] = {"api-token", "tls-cert.pem", "tls-key.pem"};

// The lines of a start on free loopback ports: the fixed ones up to the API's listening line,
// then the relay's own first two, which every start has.
std::vector<::testing::Matcher<std::string>> startLines(const std::string& dataDir,
                                                        bool withCertificate) {
  std::vector<::testing::Matcher<std::string>> lines = {
      "VRX Relay starting...",
      "Config directory: " + dataDir,
      "API token loaded (use for Bearer auth)",
      MatchesRegex("relay: listening for mesh connections on 127\\.0\\.0\\.1:[0-9]+ "
                   "\\(node_id=[0-9a-f]{8}\\)"),
      MatchesRegex("Mesh listener on 127\\.0\\.0\\.1:[0-9]+"),
      "WireGuard configured: port 51820, subnet 10.73.0.1/24",
      "Encryption: AES-256-GCM (L1) + ChaCha20-Poly1305 (L2)",
      "REST API on 127.0.0.1:0 (TLS, Bearer auth required)",
  };
  if (withCertificate) {
    lines.emplace_back("api: generating self-signed TLS certificate (ECDSA P-384)");
    lines.emplace_back("api: self-signed TLS certificate generated");
  }
  lines.emplace_back(MatchesRegex("api: relay API listening on 127\\.0\\.0\\.1:[0-9]+ \\(TLS\\)"));
  lines.emplace_back(MatchesRegex("Mesh I/O engine: .+"));
  lines.emplace_back(MatchesRegex("Status page: https://127\\.0\\.0\\.1:[0-9]+/ui/"));
  return lines;
}

// The last line of a start, once what it found has been said; `afterKill`: the file of a relay
// that was killed once it had written one may be there, and is taken over.
std::vector<::testing::Matcher<std::string>> thenPIDLine(
    std::vector<::testing::Matcher<std::string>> lines, const std::string& dataDir,
    bool afterKill = false) {
  lines.emplace_back(MatchesRegex("PID file " + test::escaped(dataDir) +
                                  "/vrx-relay\\.pid written \\(PID [0-9]+\\)" +
                                  (afterKill ? "(, in place of one left by PID [0-9]+)?" : "")));
  return lines;
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The temporary files of the relay's own files in `dir`, sorted.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code missing;
  for (const auto& entry : stdfs::directory_iterator(dir, missing)) {
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    const std::string name = entry.path().filename().string();
    for (const char* base : kOwnFiles) {
      if (fs::IsTemporaryName(name, base)) names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string removalLine(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
  return "Removed " + std::to_string(names.size()) + " temporary file" +
         (names.size() == 1 ? "" : "s") + " left by an interrupted write: " + joined;
}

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

  // The messages from `from` on up to a request's line that the API writes once what it does
  // now is done: lines that the control thread writes before it takes a request (the start's,
  // a reload's) are all among them, and nothing that comes later.
  static std::vector<std::string> messagesUntilNow(test::RelayProcess& relay,
                                                   std::size_t from = 0) {
    const auto api = test::portIn(relay, "api: relay API listening on");
    const std::size_t marks = count(relay, kMark);
    if (get(api, "/api/v1/relay/status") != 401 ||
        !test::WaitFor([&] { return count(relay, kMark) > marks; }, 10s)) {
      return {"<no answer to the marking request>"};
    }
    auto messages = relay.Messages();
    const auto mark =
        std::find_if(messages.begin() + static_cast<long>(from), messages.end(),
                     [&](const std::string& m) { return m.find(kMark) != std::string::npos; });
    return std::vector(messages.begin() + static_cast<long>(from), mark);
  }

 private:
  static constexpr const char* kMark = "to /api/v1/relay/status (no auth header)";
  static std::size_t count(test::RelayProcess& relay, const std::string& text) {
    const auto messages = relay.Messages();
    return static_cast<std::size_t>(
        std::count_if(messages.begin(), messages.end(),
                      [&](const auto& m) { return m.find(text) != std::string::npos; }));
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

// Leftovers of the relay's own writes go at the next start and one line after the start lines
// names them; everything else in the data directory stays as it was.
TEST_P(ProcessStartHygieneTest, TemporaryFilesOfAnInterruptedWriteAreRemovedAndNamed) {
  stdfs::create_directories(dataDir + "/sub");
  const std::vector<std::string> removed = {"api-token.tmp-Ab12Cd", "tls-cert.pem.tmp-QWERTY",
                                            "tls-key.pem.tmp-x9Y8z7"};
  const std::vector<std::string> kept = {"api-token.tmp-Ab12C", "api-token.tmp-Ab12Cd7",
                                         "notes.txt.tmp-Ab12Cd", "api-token.tmp-Ab12Cd.old",
                                         "sub/api-token.tmp-Ab12Cd"};
  for (const auto& name : removed) writeFile(dataDir + "/" + name, "half a write");
  for (const auto& name : kept) writeFile(dataDir + "/" + name, "kept: " + name);
  stdfs::create_directory(dataDir + "/tls-key.pem.tmp-dir123");
  const std::string elsewhere = work / "target";
  writeFile(elsewhere, "not the relay's");
  stdfs::create_symlink(elsewhere, dataDir + "/api-token.tmp-lnk123");

  {
    auto relay = start();
    ASSERT_TRUE(relay->WaitFor("api: relay API listening on"))
        << ::testing::PrintToString(relay->Messages());
    auto expected = startLines(dataDir, true);
    expected.emplace_back(removalLine(removed));
    EXPECT_THAT(messagesUntilNow(*relay), ElementsAreArray(thenPIDLine(expected, dataDir)));
    const auto api = test::portIn(*relay, "api: relay API listening on");
    const std::string token = fs::ReadFile(dataDir + "/api-token").value_or("");
    EXPECT_EQ(get(api, "/api/v1/relay/status", token), 200);
    relay->Signal(SIGTERM);
    EXPECT_EQ(relay->WaitExit(), 0);
  }
  EXPECT_THAT(leftovers(dataDir), ::testing::IsEmpty());
  for (const auto& name : kept)
    EXPECT_EQ(fs::ReadFile(dataDir + "/" + name).value_or(""), "kept: " + name);
  EXPECT_TRUE(stdfs::is_directory(dataDir + "/tls-key.pem.tmp-dir123"));
  EXPECT_TRUE(stdfs::is_symlink(dataDir + "/api-token.tmp-lnk123"));
  EXPECT_EQ(fs::ReadFile(elsewhere).value_or(""), "not the relay's");

  // Nothing left, nothing said.
  auto relay = start();
  ASSERT_TRUE(relay->WaitFor("api: relay API listening on"));
  EXPECT_THAT(messagesUntilNow(*relay),
              ElementsAreArray(thenPIDLine(startLines(dataDir, false), dataDir)));
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->WaitExit(), 0);
}

// First starts killed at moments spread over their writes of the token, then of the certificate
// and key, each after the line that comes before that write. Each start removes what the kill
// before it left, before it says which directory it uses; the start that runs at the end removes
// what the last kill left and names it, and no temporary file is left after it.
TEST_P(ProcessStartHygieneTest, StartsAfterFirstStartsKilledMidwayLeaveNoTemporaryFile) {
  struct KillPoint {
    const char* after;  // the line the kill waits for
    std::chrono::microseconds step;
  };
  std::vector<std::string> before;
  std::size_t seen = 0;
  for (const KillPoint point :
       {KillPoint{"Config directory: ", 500us}, KillPoint{"api: generating self-signed", 1000us}}) {
    for (int i = 0; i < 13; ++i) {
      SCOPED_TRACE(fmt::format("{} + {} us", point.after, (point.step * i).count()));
      // A first start each time: what the start before finished goes, what it left stays.
      for (const char* name : kOwnFiles) stdfs::remove(dataDir + "/" + name);
      auto relay = start();
      ASSERT_TRUE(relay->WaitFor(point.after)) << ::testing::PrintToString(relay->Messages());
      // Only where the kill lands varies with the pause; nothing waits on it.
      std::this_thread::sleep_for(point.step * i);
      relay->Signal(SIGKILL);
      ASSERT_EQ(relay->WaitExit(), 128 + SIGKILL);
      const auto now = leftovers(dataDir);
      for (const auto& name : before) {
        EXPECT_EQ(std::count(now.begin(), now.end(), name), 0) << name << " stayed";
      }
      seen += now.size();
      before = now;
    }
  }
  RecordProperty("leftovers_seen", static_cast<int>(seen));
  // The key goes first, so a certificate that a kill let through has its key.
  const bool firstCertificate = !stdfs::exists(dataDir + "/tls-cert.pem");
  auto relay = start();
  ASSERT_TRUE(relay->WaitFor("api: relay API listening on"));
  auto expected = startLines(dataDir, firstCertificate);
  if (!before.empty()) expected.emplace_back(removalLine(before));
  EXPECT_THAT(messagesUntilNow(*relay),
              ElementsAreArray(thenPIDLine(expected, dataDir, /*afterKill=*/true)));
  EXPECT_THAT(leftovers(dataDir), ::testing::IsEmpty());
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->WaitExit(), 0);
}

// A token that no request can carry, and modes that let other users at the secrets: the start
// goes on as ever and says so after its lines, never showing the token; a reload that takes such
// a token says so too.
TEST_P(ProcessStartHygieneTest, AnUnusableTokenAndOpenModesAreWarnedOfAfterTheStartLines) {
  const std::string token(64, 'c');
  stdfs::create_directories(dataDir);
  const std::string tokenPath = dataDir + "/api-token";
  writeFile(tokenPath, token + "\n");
  test::SetMode(tokenPath, 0644);
  test::SetMode(dataDir, 0777);

  auto relay = start();
  ASSERT_TRUE(relay->WaitFor("api: relay API listening on"))
      << ::testing::PrintToString(relay->Messages());
  auto expected = startLines(dataDir, true);
  expected.emplace_back("Warning: API token in " + tokenPath +
                        " ends with a line feed: the API will refuse every request");
  expected.emplace_back("Warning: " + dataDir + " has mode 0777: group and others may write it");
  expected.emplace_back("Warning: " + tokenPath + " has mode 0644: group and others may read it");
  EXPECT_THAT(messagesUntilNow(*relay), ElementsAreArray(thenPIDLine(expected, dataDir)));
  // The modes are kept, and the token is used as stored: no request brings it.
  test::ExpectMode(dataDir, 0777);
  test::ExpectMode(tokenPath, 0644);
  const auto api = test::portIn(*relay, "api: relay API listening on");
  EXPECT_EQ(get(api, "/health"), 200);
  EXPECT_EQ(get(api, "/api/v1/relay/status", token), 401);

  // A reload that takes another such token warns of it after its own line; a good one does not.
  const auto reload = [&](const std::string& content) {
    writeFile(tokenPath, content);
    // The lines of the requests before, which the log writes in its own time, are all in once
    // a marking request's line is.
    (void)messagesUntilNow(*relay);
    const auto before = relay->Messages().size();
    relay->Signal(SIGHUP);
    EXPECT_TRUE(test::WaitFor(
        [&] {
          const auto messages = relay->Messages();
          return std::any_of(messages.begin() + static_cast<long>(before), messages.end(),
                             [](const auto& m) { return m.starts_with("Reloaded: "); });
        },
        10s));
    return messagesUntilNow(*relay, before);
  };
  EXPECT_THAT(reload(token + "\r\n"),
              ::testing::ElementsAre("Reloaded: API token and TLS certificate",
                                     "Warning: API token in " + tokenPath +
                                         " ends with a carriage return and a line feed: the API "
                                         "will refuse every request"));
  EXPECT_THAT(reload(token), ::testing::ElementsAre("Reloaded: API token and TLS certificate"));
  EXPECT_EQ(get(api, "/api/v1/relay/status", token), 200);

  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->WaitExit(), 0);
  for (const auto& line : relay->Lines()) EXPECT_EQ(line.find(token), std::string::npos) << line;
  test::SetMode(dataDir, 0700);
}

INSTANTIATE_TEST_SUITE_P(Engines, ProcessStartHygieneTest, ::testing::Values("io_uring", "epoll"),
                         test::engineName);

}  // namespace
}  // namespace vrx
