// The mesh engine as the executable chooses it where the kernel refuses io_uring, as container
// runtimes' seccomp profiles and locked-memory limits do: auto falls back to epoll and says why,
// an explicit io_uring is a fatal start, and nodes register and count on the fall-back. And the
// mesh threads, as many as the CPUs the relay may use or as asked.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <boost/json.hpp>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

namespace vrx {
namespace {

// The relay's threads, as the kernel lists them.
std::size_t threadsOf(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    ++n;
  }
  return n;
}

// The names of the relay's threads, as the system's tools show them.
std::multiset<std::string> threadNamesOf(pid_t pid) {
  std::multiset<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

// The CPUs this process may run on.
std::vector<std::size_t> allowedCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<std::size_t> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

class MeshThreadsTest : public test::ProcessTest {
 protected:
  struct Started {
    std::unique_ptr<test::RelayProcess> relay;
    std::size_t threads = 0;
    std::multiset<std::string> names;
    std::string engine;  // the engine's start line
  };

  // The relay started with the affinity `cpus` (all of ours when empty), as taskset starts it: a
  // child inherits the mask of the thread that forks it, which is this one (the child goes when
  // that thread does), narrowed for the start alone.
  Started startOn(const std::vector<std::size_t>& cpus, std::vector<std::string> extra = {}) {
    Started s;
    cpu_set_t before;
    CPU_ZERO(&before);
    EXPECT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
    if (!cpus.empty()) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (const std::size_t cpu : cpus) CPU_SET(cpu, &set);
      EXPECT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
    }
    s.relay = start({"127.0.0.1:0", "127.0.0.1:0"}, true, std::move(extra));
    EXPECT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
    if (!s.relay) return s;
    // The PID file's line is a start's last.
    if (!s.relay->WaitFor("PID file ")) {
      ADD_FAILURE() << ::testing::PrintToString(s.relay->Messages());
    } else {
      s.threads = threadsOf(s.relay->Pid());
      s.names = threadNamesOf(s.relay->Pid());
      s.engine =
          s.relay->WaitForMessage("Mesh I/O engine: ", std::chrono::milliseconds(0)).value_or("");
    }
    return s;
  }

  static void stop(Started& s) {
    s.relay->Signal(SIGINT);
    EXPECT_EQ(s.relay->WaitExit(), 0);
  }
};

// One mesh thread per CPU the relay may use (with its ring on io_uring), or as many as asked; the
// rest of its threads are the same few whatever the count.
TEST_P(MeshThreadsTest, OnePerUsableCPUOrAsManyAsAsked) {
  const auto cpus = allowedCPUs();
  if (cpus.size() < 2) GTEST_SKIP() << "one CPU: nothing to narrow";
  const bool rings = GetParam() == "io_uring";
  const auto ringsLine = [](std::size_t n) {
    return fmt::format("Mesh I/O engine: io_uring, {} rings", n);
  };

  Started one = startOn({}, {"--mesh-threads", "1"});
  ASSERT_NE(one.threads, 0U);
  if (rings) {
    EXPECT_EQ(one.engine, ringsLine(1));
  }
  // Main, the control thread and the mesh thread; the log's writer may come besides.
  EXPECT_GE(one.threads, 3U);
  EXPECT_LE(one.threads, 4U);
  stop(one);

  Started two = startOn({cpus[0], cpus[1]});
  ASSERT_NE(two.threads, 0U);
  EXPECT_EQ(two.threads, one.threads + 1);
  if (rings) {
    EXPECT_EQ(two.engine, ringsLine(2));
  }
  stop(two);

  // By hand: more than the CPUs, too.
  Started three = startOn({cpus[0], cpus[1]}, {"--mesh-threads", "3"});
  ASSERT_NE(three.threads, 0U);
  EXPECT_EQ(three.threads, one.threads + 2);
  if (rings) {
    EXPECT_EQ(three.engine, ringsLine(3));
  }
  // Each named for what it does, so that a busy one can be told apart.
  for (const char* name : {"vrx-control", "vrx-mesh-0", "vrx-mesh-1", "vrx-mesh-2"}) {
    EXPECT_EQ(three.names.count(name), 1U)
        << name << " in " << ::testing::PrintToString(three.names);
  }
  EXPECT_EQ(three.names.count("vrx-mesh-3"), 0U);
  stop(three);

  // Unrestricted, every CPU of ours.
  Started all = startOn({});
  ASSERT_NE(all.threads, 0U);
  EXPECT_LE(all.threads, one.threads - 1 + cpus.size());
  if (rings) {
    EXPECT_EQ(all.engine, ringsLine(all.threads - one.threads + 1));
  }
  stop(all);
}

INSTANTIATE_TEST_SUITE_P(Engines, MeshThreadsTest, ::testing::Values("io_uring", "epoll"),
                         test::engineName);

}  // namespace
}  // namespace vrx
