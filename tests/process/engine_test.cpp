// The mesh engine as the executable chooses it where the kernel refuses io_uring, as container
// runtimes' seccomp profiles and locked-memory limits do: auto falls back to epoll and says why,
// an explicit io_uring is a fatal start, and nodes register and count on the fall-back.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <cerrno>
#include <string>

#include "common/file.h"
#include "process/process_fixture.h"
#include "support/mesh_client.h"
#include "support/tls_client.h"
#include "support/wait.h"

namespace vrx {
namespace {

using namespace std::chrono_literals;

struct RefusalCase {
  const char* name;
  int error;
  const char* engine;    // --mesh-io, or nothing for the built-in choice
  std::string expected;  // the engine's start line, or the fatal line
  int status;            // once started and interrupted, or at the fatal line
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class EngineFallbackTest : public ::testing::TestWithParam<RefusalCase> {
 protected:
  test::TempDir home;
  test::TempDir work;
};

TEST_P(EngineFallbackTest, TheStartLineSaysWhichEngineAndWhy) {
  const RefusalCase& c = GetParam();
  std::vector<std::string> args = {"--mesh-listen", "127.0.0.1:0", "--api-listen", "127.0.0.1:0"};
  if (c.engine != nullptr) args.insert(args.end(), {"--mesh-io", c.engine});
  test::RelayProcess relay(test::RelayBinary(), home.Path().string(), work.Path().string(),
                           std::nullopt, args, c.error);
  if (c.status != 0) {
    EXPECT_EQ(relay.WaitExit(), c.status);
    EXPECT_EQ(relay.Messages().back(), c.expected);
    return;
  }
  ASSERT_TRUE(relay.WaitFor("api: relay API listening on"))
      << testing::PrintToString(relay.Messages());
  EXPECT_EQ(relay.WaitForMessage("Mesh I/O engine: "), c.expected)
      << testing::PrintToString(relay.Messages());

  // Nodes register and every byte is counted on the engine that runs.
  const std::uint16_t api = test::portIn(relay, "api: relay API listening on");
  const std::string token = fs::ReadFile(home / ".vrx-relay/api-token").value_or("");
  test::MeshClient node(test::portIn(relay, "Mesh listener on"));
  node.Send("fallbk01");
  ASSERT_TRUE(relay.WaitFor("relay: node fallbk01 authenticated"));
  node.Send(std::string(100000, 'f'));
  test::TlsClient client(api);
  ASSERT_FALSE(client.Handshake().has_value());
  std::int64_t received = -1;
  EXPECT_TRUE(test::WaitFor(
      [&] {
        const auto reply =
            client.Request("GET", "/api/v1/relay/stats", {"Authorization: Bearer " + token});
        if (!reply || reply->status != 200) return false;
        received = boost::json::parse(reply->body).at("total_bytes_recv").to_number<std::int64_t>();
        return received == 100000;
      },
      5s))
      << received;
  relay.Signal(SIGINT);
  EXPECT_EQ(relay.WaitExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, EngineFallbackTest,
    ::testing::Values(
        RefusalCase{"seccomp_auto", EPERM, nullptr,
                    "Mesh I/O engine: epoll (io_uring unavailable: Operation not permitted)", 0},
        RefusalCase{"no_io_uring_auto", ENOSYS, "auto",
                    "Mesh I/O engine: epoll (io_uring unavailable: Function not implemented)", 0},
        RefusalCase{"locked_memory_auto", ENOMEM, "auto",
                    "Mesh I/O engine: epoll (io_uring unavailable: Cannot allocate memory)", 0},
        RefusalCase{"epoll_asked", EPERM, "epoll", "Mesh I/O engine: epoll", 0},
        RefusalCase{"io_uring_asked", EPERM, "io_uring",
                    "FATAL: mesh I/O: io_uring unavailable: Operation not permitted", 1}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace vrx
