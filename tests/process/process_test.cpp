// The real executable, as an operator runs it: startup lines, files, failures, signals and the
// command line. All but one test put both listeners on free loopback ports, so they run side by
// side; the one on the built-in defaults holds the fixed ports 5355 and 8444.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include "api/tls_cert.h"
#include "common/file.h"
#include "process/process_fixture.h"
#include "support/mesh_client.h"

namespace vrx {
namespace {

using namespace std::chrono_literals;
using test::escaped;
using test::Listen;
using test::portIn;
using test::ProcessTest;
using test::shown;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;

// The fixed start lines, one to ten, in their order with nothing between them; then, once the
// start has succeeded, the relay's own: `engine`, the pattern of the engine's line, and where the
// status page is (an API on every interface is shown on the loopback one).
std::vector<::testing::Matcher<std::string>> startupLines(const std::string& dataDir,
                                                          bool withCertificate,
                                                          const std::string& engine,
                                                          const Listen& at = {},
                                                          bool started = true) {
  std::vector<::testing::Matcher<std::string>> lines = {
      "VRX Relay starting...",
      "Config directory: " + dataDir,
      "API token loaded (use for Bearer auth)",
      MatchesRegex("relay: listening for mesh connections on " + shown(at.mesh) +
                   " \\(node_id=[0-9a-f]{8}\\)"),
      MatchesRegex("Mesh listener on " + shown(at.mesh)),
      "WireGuard configured: port 51820, subnet 10.73.0.1/24",
      "Encryption: AES-256-GCM (L1) + ChaCha20-Poly1305 (L2)",
      "REST API on " + at.api + " (TLS, Bearer auth required)",
  };
  if (withCertificate) {
    lines.emplace_back("api: generating self-signed TLS certificate (ECDSA P-384)");
    lines.emplace_back("api: self-signed TLS certificate generated");
  }
  // This has to stay the last line when `started` is false: the test of a certificate without its
  // key drops it with pop_back().
  lines.emplace_back(MatchesRegex("api: relay API listening on " + shown(at.api) + " \\(TLS\\)"));
  if (started) {
    lines.emplace_back(MatchesRegex(engine));
    // The port may not begin with a zero, so a page address that still shows the requested port 0
    // does not match.
    lines.emplace_back(MatchesRegex("Status page: https://127\\.0\\.0\\.1:[1-9][0-9]*/ui/"));
    lines.emplace_back(MatchesRegex("PID file " + escaped(dataDir) +
                                    "/vrx-relay\\.pid written "
                                    "\\(PID [0-9]+\\)"));
  }
  return lines;
}

// The last line of a start that succeeded.
const char* const kStarted = "PID file ";

// A listening socket on a port the system picks, to take that port away from the relay.
class PortTaker {
 public:
  // The zeroed address means every interface and port 0, which lets the system pick. A failed
  // socket() is caught as well, since bind() on -1 fails. Close-on-exec keeps the relay from
  // inheriting the descriptor.
  PortTaker() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot take a port");
    }
    // The kernel gives the port in network byte order: the bytes 0x14 0xEB are 0x14 * 256 + 0xEB =
    // 5355.
    port_ = ntohs(addr.sin_port);
  }
  ~PortTaker() { ::close(fd_); }
  // A copy would close the same descriptor a second time and could give the port back while a test
  // still counts on it.
  PortTaker(const PortTaker&) = delete;
  PortTaker& operator=(const PortTaker&) = delete;
  [[nodiscard]] std::uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The one test on the built-in settings: no arguments, the fixed ports.
TEST_P(ProcessTest, OnTheDefaultsFirstAndSecondStartThenInterruptAndTerminate) {
  // Kept outside the block to compare with the token after the second start. The first relay has
  // to be gone before the second runs, as both want the same fixed ports.
  std::string token;
  {
    auto relay = run({});
    ASSERT_TRUE(relay->WaitFor(kStarted)) << ::testing::PrintToString(relay->Messages());
    EXPECT_THAT(relay->Messages(),
                ElementsAreArray(startupLines(dataDir, true, test::kAutoEngineLine)));
    // A file that cannot be read becomes an empty string and fails the length check below.
    token = fs::ReadFile(dataDir + "/api-token").value_or("");
    EXPECT_EQ(token.size(), 64U);
    EXPECT_TRUE(std::filesystem::exists(dataDir + "/tls-cert.pem"));
    EXPECT_TRUE(std::filesystem::exists(dataDir + "/tls-key.pem"));
    // The token must not show up in the log. An empty one would be found at position 0 of every
    // line, so a failed read cannot slip through here either.
    for (const auto& m : relay->Messages()) EXPECT_EQ(m.find(token), std::string::npos);

    relay->Signal(SIGINT);
    EXPECT_EQ(relay->WaitExit(), 0);
    // Taken only after the exit, so that the last two lines are the final ones. No node connected,
    // hence the count of 0.
    const auto messages = relay->Messages();
    EXPECT_THAT(std::vector(messages.end() - 2, messages.end()),
                ElementsAre("Received signal interrupt, shutting down...",
                            "relay: server stopped (served 0 nodes)"));
  }
  auto relay = run({});
  ASSERT_TRUE(relay->WaitFor(kStarted));
  // The second start finds the pair that the first one left in the same directory, so the two
  // lines about generating a certificate must be missing.
  EXPECT_THAT(relay->Messages(),
              ElementsAreArray(startupLines(dataDir, false, test::kAutoEngineLine)));
  EXPECT_EQ(fs::ReadFile(dataDir + "/api-token").value_or(""), token);
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->WaitExit(), 0);
  EXPECT_TRUE(relay->WaitFor("Received signal terminated, shutting down..."));
}

TEST_P(ProcessTest, FreePortsShowTheChosenPorts) {
  const Listen at{"127.0.0.1:0", "127.0.0.1:0"};
  auto relay = start(at);
  ASSERT_TRUE(relay->WaitFor(kStarted));
  EXPECT_THAT(relay->Messages(), ElementsAreArray(startupLines(dataDir, true, engineLine(), at)));
  // The port is checked against 0 before the two mesh lines are compared; otherwise two lines that
  // both showed 0 would agree and pass.
  const auto mesh = portIn(*relay, "relay: listening for mesh connections on");
  EXPECT_NE(mesh, 0);
  EXPECT_EQ(portIn(*relay, "Mesh listener on"), mesh);
  EXPECT_NE(portIn(*relay, "api: relay API listening on"), 0);
  relay->Signal(SIGINT);
  EXPECT_EQ(relay->WaitExit(), 0);
}

TEST_P(ProcessTest, ASecondInterruptDuringTheStopChangesNothing) {
  auto relay = start();
  ASSERT_TRUE(relay->WaitFor("api: relay API listening on"));
  // Pending signals of the same number are not queued, so the relay may see fewer than three. The
  // line has to come exactly once either way, and the exit status stays 0.
  relay->Signal(SIGINT);
  relay->Signal(SIGINT);
  relay->Signal(SIGINT);
  EXPECT_EQ(relay->WaitExit(), 0);
  const auto messages = relay->Messages();
  EXPECT_EQ(
      std::count(messages.begin(), messages.end(), "Received signal interrupt, shutting down..."),
      1);
}

TEST_P(ProcessTest, WithoutAHomeOnlyTheFatalLineAndNothingMade) {
  auto relay = start({"127.0.0.1:0", "127.0.0.1:0"}, false);
  EXPECT_EQ(relay->WaitExit(), 1);
  EXPECT_THAT(relay->Messages(),
              ElementsAre("VRX Relay starting...",
                          "FATAL: config directory setup: config: cannot determine home "
                          "directory: $HOME is not defined"));
  // Both directories must still be empty: without a home the relay may not fall back on its
  // working directory.
  EXPECT_TRUE(std::filesystem::is_empty(work.Path()));
  EXPECT_TRUE(std::filesystem::is_empty(home.Path()));
}

TEST_P(ProcessTest, TheMeshPortTaken) {
  const PortTaker taker;
  // The wildcard address is the one PortTaker holds, so the two collide, and the fatal line can be
  // compared with the text passed in. The expected list stops before any certificate line: the
  // mesh port is bound before the API is set up.
  const std::string mesh = fmt::format("0.0.0.0:{}", taker.Port());
  auto relay = start({mesh, "127.0.0.1:0"});
  EXPECT_EQ(relay->WaitExit(), 1);
  EXPECT_THAT(relay->Messages(),
              ElementsAre("VRX Relay starting...", "Config directory: " + dataDir,
                          "API token loaded (use for Bearer auth)",
                          "FATAL: relay start: relay: listen failed on " + mesh +
                              ": Address already in use"));
}

TEST_P(ProcessTest, TheAPIPortTaken) {
  const PortTaker taker;
  const Listen at{"127.0.0.1:0", fmt::format("0.0.0.0:{}", taker.Port())};
  auto relay = start(at);
  EXPECT_EQ(relay->WaitExit(), 1);
  // By the time the API port fails, the mesh listener is up and the certificate is made, so those
  // lines are expected. The API's listening line also comes before the fatal one, so by itself it
  // does not prove that the port was bound.
  auto expected = startupLines(dataDir, true, engineLine(), at, /*started=*/false);
  expected.emplace_back("FATAL: api: server error: listen tcp " + at.api +
                        ": Address already in use");
  EXPECT_THAT(relay->Messages(), ElementsAreArray(expected));
}

TEST_P(ProcessTest, ANodeThatConnectsAndLeavesGivesTwoEventLines) {
  auto relay = start();
  ASSERT_TRUE(relay->WaitFor("api: relay API listening on"));
  {
    // The client lives only in this block; its end is the disconnect that the wait after the block
    // looks for. The relay must log the client's own local address as the place it came from.
    test::MeshClient node(portIn(*relay, "Mesh listener on"));
    node.Send("evnode01");
    ASSERT_TRUE(
        relay->WaitFor("EVENT: node evnode01 connected from " + node.LocalAddress() + " (mesh: )"));
  }
  EXPECT_TRUE(relay->WaitFor("EVENT: node evnode01 disconnected"));
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->WaitExit(), 0);
}

// Standard output of a command run through the shell; every argument is quoted.
std::string output(const std::vector<std::string>& argv) {
  // {"curl", "-sk"} becomes 'curl' '-sk' 2>/dev/null. An argument must not contain a single quote,
  // which would end the quoting early.
  std::string command;
  for (const auto& a : argv) command += "'" + a + "' ";
  command += "2>/dev/null";
  std::string out;
  // If the pipe cannot be opened the result is empty, and the command's exit status is not passed
  // on, so callers can notice a failure only by the text.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
  }
  return out;
}

// Enough to tell which build a report comes from: the commit, and the TLS and HTTP/2 libraries
// the process really runs with (the test links the same shared OpenSSL).
TEST(VersionTest, NamesTheCommitTheLibrariesAndThePlatform) {
  const std::string out = output({test::RelayBinary(), "--version"});
  EXPECT_THAT(out, MatchesRegex("VRX Relay [0-9]+\\.[0-9]+\\.[0-9]+\n"
                                "commit ([0-9a-f]{12}(-dirty)?|unknown)\n"
                                "OpenSSL 3\\.[0-9]+\\.[0-9]+\n"
                                "nghttp2 1\\.[0-9]+\\.[0-9]+\n"
                                "platform linux-x86_64\n"));
  // The line feeds on both sides pin the whole line, so a shorter version cannot pass as the
  // beginning of a longer one.
  EXPECT_THAT(out, ::testing::HasSubstr(std::string("\nOpenSSL ") +
                                        OpenSSL_version(OPENSSL_VERSION_STRING) + "\n"));
}

// Debian's own HTTP/2 clients against every endpoint: the protocol they end up speaking, the
// status, and for answers without a time in them the same body as over HTTP/1.1.
TEST_P(ProcessTest, RealClientsSpeakHTTP2ToEveryEndpoint) {
  auto relay = start();
  ASSERT_TRUE(relay->WaitFor("api: relay API listening on"));
  const auto api = portIn(*relay, "api: relay API listening on");
  const std::string token = fs::ReadFile(dataDir + "/api-token").value_or("");
  test::MeshClient node(portIn(*relay, "Mesh listener on"));
  // The node has to be authenticated before the first request and stay connected through the loop:
  // one path asks for it by name, and the node list is compared between two separate requests.
  node.Send("beef0001");
  ASSERT_TRUE(relay->WaitFor("relay: node beef0001 authenticated"));

  struct Case {
    std::string path;
    bool withToken;
    int status;
    bool timeInBody;
  };
  // The same status path appears with and without the token, for 200 and 401. Only /health and
  // /ui/ are expected to answer 200 to a client without one.
  for (const auto& c :
       {Case{"/health", false, 200, true}, Case{"/api/v1/relay/status", true, 200, true},
        Case{"/api/v1/relay/nodes", true, 200, false},
        Case{"/api/v1/relay/nodes/beef0001", true, 200, false},
        Case{"/api/v1/relay/nodes/0badf00d", true, 404, false},
        Case{"/api/v1/relay/stats", true, 200, true},
        Case{"/api/v1/relay/segments", true, 200, false}, Case{"/nowhere", true, 404, false},
        Case{"/api/v1/relay/status", false, 401, false}, Case{"/ui/", false, 200, false}}) {
    SCOPED_TRACE(c.path);
    const std::string url = "https://127.0.0.1:" + std::to_string(api) + c.path;
    const std::string auth = "Authorization: Bearer " + token;
    // The -w text puts one more line after the body, such as "200 2" for status 200 over HTTP/2.
    // -k is needed because the relay's certificate is self-signed.
    const auto curl = [&](const std::string& version) {
      std::vector<std::string> argv = {"curl", "-sk", version, "-w",
                                       "\n%{http_code} %{http_version}"};
      if (c.withToken) argv.insert(argv.end(), {"-H", auth});
      argv.push_back(url);
      return output(argv);
    };
    const std::string two = curl("--http2");
    const std::string one = curl("--http1.1");
    // With --http2 curl may settle for HTTP/1.1 when the server does not agree to HTTP/2; the line
    // would then end in "1.1" and fail here.
    EXPECT_TRUE(two.ends_with("\n" + std::to_string(c.status) + " 2")) << two;
    EXPECT_TRUE(one.ends_with("\n" + std::to_string(c.status) + " 1.1")) << one;
    if (!c.timeInBody) {
      // Cutting at the last line feed removes just the line that -w added: "{}\n200 2" leaves
      // "{}". Line feeds inside the body are still compared.
      EXPECT_EQ(two.substr(0, two.rfind('\n')), one.substr(0, one.rfind('\n')));
    }

    // -v prints the frames with their headers, where the status is looked for, and -n drops the
    // body. The header name is in lower case, as HTTP/2 requires.
    std::vector<std::string> argv = {"nghttp", "-nv"};
    if (c.withToken) argv.insert(argv.end(), {"-H", "authorization: Bearer " + token});
    argv.push_back(url);
    EXPECT_THAT(output(argv), ::testing::HasSubstr(":status: " + std::to_string(c.status)));
  }
  relay->Signal(SIGINT);
  EXPECT_EQ(relay->WaitExit(), 0);
}

TEST_P(ProcessTest, WithoutTheStatusPageItsPathsAreUnknown) {
  auto relay = start({"127.0.0.1:0", "127.0.0.1:0"}, true, {"--no-ui"});
  ASSERT_TRUE(relay->WaitFor("api: relay API listening on"));
  const auto api = portIn(*relay, "api: relay API listening on");
  const std::string token = fs::ReadFile(dataDir + "/api-token").value_or("");
  // Without a token the answer is 401 and not 404, so the token is checked before the path is.
  // With the page switched on, the same path gives 200 without a token.
  for (const auto& [auth, status] :
       {std::pair{std::string(), "401"}, std::pair{"Authorization: Bearer " + token, "404"}}) {
    // The body goes to /dev/null and the format has no line feed, so the output is the bare status
    // and can be compared as a whole.
    std::vector<std::string> argv = {"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}"};
    if (!auth.empty()) argv.insert(argv.end(), {"-H", auth});
    argv.push_back("https://127.0.0.1:" + std::to_string(api) + "/ui/");
    EXPECT_EQ(output(argv), status);
  }
  relay->Signal(SIGINT);
  EXPECT_EQ(relay->WaitExit(), 0);
  // Nor does the relay name a page it does not serve.
  for (const auto& m : relay->Messages()) EXPECT_EQ(m.find("Status page"), std::string::npos) << m;
}

TEST_P(ProcessTest, ConnectedNodesDoNotHoldUpTheExit) {
  auto relay = start();
  ASSERT_TRUE(relay->WaitFor("api: relay API listening on"));
  test::MeshClient node(portIn(*relay, "Mesh listener on"));
  node.Send("holdon01");
  ASSERT_TRUE(relay->WaitFor("relay: node holdon01 authenticated"));
  // From here on this name hides the fixture's start(). The node is still connected when the
  // signal goes out, as it lives until the end of the test.
  const auto start = std::chrono::steady_clock::now();
  relay->Signal(SIGINT);
  EXPECT_EQ(relay->WaitExit(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(relay->WaitFor("relay: server stopped (served 1 nodes)"));
}

TEST_P(ProcessTest, ADataDirectoryFromTheCommandLineNeedsNoHome) {
  // Neither `state` nor `relay` exists yet, so the relay has to create both levels itself.
  const std::string dir = work / "state/relay";
  auto relay = start({"127.0.0.1:0", "127.0.0.1:0"}, false, {"--data-dir", dir});
  ASSERT_TRUE(relay->WaitFor(kStarted)) << ::testing::PrintToString(relay->Messages());
  EXPECT_THAT(relay->Messages(), ElementsAreArray(startupLines(dir, true, engineLine(),
                                                               {"127.0.0.1:0", "127.0.0.1:0"})));
  EXPECT_EQ(fs::ReadFile(dir + "/api-token").value_or("").size(), 64U);
  EXPECT_TRUE(std::filesystem::exists(dir + "/tls-key.pem"));
  EXPECT_TRUE(std::filesystem::is_empty(home.Path()));
  relay->Signal(SIGINT);
  EXPECT_EQ(relay->WaitExit(), 0);
}

// A new pair is made only when the certificate is missing: a certificate without its key ends the
// start, and as nothing listens for the API, no line says that it does.
TEST_P(ProcessTest, ACertificateWithoutItsKeyEndsTheStartBeforeTheAPIListens) {
  const test::TempDir elsewhere;
  // A valid pair is made in another directory and only its certificate copied, so the missing key
  // is the one thing wrong with the start.
  const auto made = api::ensureTLSCert(elsewhere / "tls-cert.pem", elsewhere / "tls-key.pem");
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  std::filesystem::create_directories(dataDir);
  std::filesystem::copy_file(elsewhere / "tls-cert.pem", dataDir + "/tls-cert.pem");
  const Listen at{"127.0.0.1:0", "127.0.0.1:0"};
  auto relay = start(at);
  EXPECT_EQ(relay->WaitExit(), 1);
  // With a certificate in place no generating lines are expected, even though the start fails.
  auto expected = startupLines(dataDir, false, engineLine(), at, /*started=*/false);
  expected.pop_back();  // the API's listening line
  expected.emplace_back("FATAL: api: server error: open " + dataDir +
                        "/tls-key.pem: No such file or directory");
  EXPECT_THAT(relay->Messages(), ElementsAreArray(expected));
  // A key made now would not belong to the certificate already there, so none may appear.
  EXPECT_FALSE(std::filesystem::exists(dataDir + "/tls-key.pem"));
}

// Help, version and every usage error end the process at once: nothing made, nothing logged but
// one line on standard error for an error, the same line when --help or --version came with it.
TEST_P(ProcessTest, TheCommandLineEndsAtOnceOnHelpVersionAndMistakes) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;  // the one line on standard error; empty: none
  };
  // Usage errors end with 2, unlike the 1 of a start that fails. The pairs with --help or
  // --version show that a mistake wins on either side of them and that values are checked too;
  // --help with the valid --no-ui stays silent.
  const Case cases[] = {
      {{"--help"}, 0, ""},
      {{"--version"}, 0, ""},
      {{"--bogus"},
       2,
       "vrx-relay: The following argument was not expected: --bogus (see vrx-relay --help)\n"},
      {{"extra"},
       2,
       "vrx-relay: The following argument was not expected: extra (see vrx-relay --help)\n"},
      {{"--mesh-listen"},
       2,
       "vrx-relay: --mesh-listen: 1 required ADDR missing (see vrx-relay --help)\n"},
      {{"--api-listen", "8444"},
       2,
       "vrx-relay: --api-listen 8444: missing port in address (see vrx-relay --help)\n"},
      {{"--mesh-listen", "127.0.0.1:70000"},
       2,
       "vrx-relay: --mesh-listen 127.0.0.1:70000: invalid port \"70000\" (see vrx-relay "
       "--help)\n"},
      {{"--data-dir", ""}, 2, "vrx-relay: --data-dir: empty directory (see vrx-relay --help)\n"},
      {{"--mesh-io", "kqueue"},
       2,
       "vrx-relay: --mesh-io: kqueue not in {auto,io_uring,epoll} (see vrx-relay --help)\n"},
      {{"--version", "--bogus"},
       2,
       "vrx-relay: The following argument was not expected: --bogus (see vrx-relay --help)\n"},
      {{"--help", "--bogus"},
       2,
       "vrx-relay: The following argument was not expected: --bogus (see vrx-relay --help)\n"},
      {{"--version", "--mesh-listen", "bad"},
       2,
       "vrx-relay: --mesh-listen bad: missing port in address (see vrx-relay --help)\n"},
      {{"--mesh-io", "kqueue", "--help"},
       2,
       "vrx-relay: --mesh-io: kqueue not in {auto,io_uring,epoll} (see vrx-relay --help)\n"},
      {{"--help", "--no-ui"}, 0, ""},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.args);
    // run() rather than start(), so that the relay gets exactly these arguments and no listen
    // addresses besides.
    auto relay = run(c.args);
    EXPECT_EQ(relay->WaitExit(), c.status) << label;
    // Lines() keeps the line feed at the end, which is why the expected errors carry one. Help and
    // version text must not show up here: it does not belong on standard error.
    if (c.error.empty()) {
      EXPECT_THAT(relay->Lines(), ::testing::IsEmpty()) << label;
    } else {
      EXPECT_THAT(relay->Lines(), ElementsAre(c.error)) << label;
    }
    // The directories are shared by all the cases, so a file made by one would also fail those
    // after it; the first label reported is the one to look at.
    EXPECT_TRUE(std::filesystem::is_empty(home.Path())) << label;
    EXPECT_TRUE(std::filesystem::is_empty(work.Path())) << label;
  }
}

// Every TEST_P above runs once for each engine, while VersionTest runs once. Both runs of the test
// on the defaults need ports 5355 and 8444, so those two must not overlap.
INSTANTIATE_TEST_SUITE_P(Engines, ProcessTest, ::testing::Values("io_uring", "epoll"),
                         test::engineName);

}  // namespace
}  // namespace vrx
