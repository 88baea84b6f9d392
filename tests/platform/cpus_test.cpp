// How many CPUs the process may use: cgroup v2 quotas and Windows' groups from their reports, and
// the real call against the affinity it runs under.
#include "platform/cpus.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#ifdef _WIN32
#include <windows.h>

#include <bit>
#include <cstdint>
#endif
#ifdef __linux__
#include <pthread.h>
#include <sched.h>

#include <fstream>
#include <sstream>
#endif

namespace vrx::platform {
namespace {

struct CPUMaxCase {
  const char* text;
  std::optional<unsigned> cpus;
};

TEST(CPUMaxTest, QuotaOverPeriodRoundedUp) {
  const CPUMaxCase cases[] = {
      {"max 100000\n", std::nullopt},
      {"150000 100000\n", 2U},
      {"100000 100000", 1U},
      {"50000 100000", 1U},
      {"1 100000", 1U},
      {"400000 100000\n", 4U},
      {"400001 100000", 5U},
      {"  250000   50000  ", 5U},
      {"max", std::nullopt},
      {"", std::nullopt},
      {"0 100000", std::nullopt},
      {"100000 0", std::nullopt},
      {"100000", std::nullopt},
      {"-100000 100000", std::nullopt},
      {"1e5 100000", std::nullopt},
      {"lots 100000", std::nullopt},
      {"100000 100000 1", std::nullopt},
      {"18446744073709551615 1", 4294967295U},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CPUMaxLimit(c.text), c.cpus) << '"' << c.text << '"';
  }
}

TEST(CgroupPathTest, TheUnifiedHierarchysLine) {
  EXPECT_EQ(CgroupV2Path("0::/user.slice/user-1000.slice/session-2.scope\n"),
            "/user.slice/user-1000.slice/session-2.scope");
  EXPECT_EQ(CgroupV2Path("0::/\n"), "/");
  // A hybrid host lists the v1 controllers first.
  EXPECT_EQ(CgroupV2Path("12:cpu,cpuacct:/a\n4:memory:/b\n0::/init.scope\n"), "/init.scope");
  EXPECT_EQ(CgroupV2Path("12:cpu,cpuacct:/a\n4:memory:/b\n"), std::nullopt);
  EXPECT_EQ(CgroupV2Path(""), std::nullopt);
  EXPECT_EQ(CgroupV2Path("0::\n"), std::nullopt);
}

// mountinfo lines: ID, parent, device, root, mount point, options, optional fields, "-", type.
std::string mountLine(const std::string& root, const std::string& point,
                      const std::string& type = "cgroup2") {
  return "35 24 0:30 " + root + " " + point + " rw,nosuid,nodev,noexec,relatime shared:9 - " +
         type + " " + type + " rw,nsdelegate\n";
}

struct CgroupCase {
  const char* name;
  std::string cgroup;     // /proc/self/cgroup
  std::string mountInfo;  // /proc/self/mountinfo
  std::map<std::string, std::string> files;
  std::optional<unsigned> limit;
};

TEST(CgroupLimitTest, TheTightestOfTheCgroupAndItsAncestors) {
  const std::string host = mountLine("/", "/sys/fs/cgroup");
  const CgroupCase cases[] = {
      {"no limit anywhere",
       "0::/system.slice/relay.service\n",
       host,
       {{"/sys/fs/cgroup/system.slice/relay.service/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/system.slice/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"the cgroup's own",
       "0::/system.slice/relay.service\n",
       host,
       {{"/sys/fs/cgroup/system.slice/relay.service/cpu.max", "150000 100000\n"},
        {"/sys/fs/cgroup/system.slice/cpu.max", "max 100000\n"}},
       2U},
      {"an ancestor's is tighter",
       "0::/system.slice/relay.service\n",
       host,
       {{"/sys/fs/cgroup/system.slice/relay.service/cpu.max", "800000 100000\n"},
        {"/sys/fs/cgroup/system.slice/cpu.max", "300000 100000\n"}},
       3U},
      {"the cgroup's is tighter than its ancestor's",
       "0::/a/b/c\n",
       host,
       {{"/sys/fs/cgroup/a/b/c/cpu.max", "50000 100000\n"},
        {"/sys/fs/cgroup/a/b/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/a/cpu.max", "400000 100000\n"}},
       1U},
      {"a container with its own cgroup namespace",
       "0::/\n",
       host,
       {{"/sys/fs/cgroup/cpu.max", "200000 100000\n"}},
       2U},
      {"a container whose cgroup is mounted from the host's hierarchy",
       "0::/docker/4f2a\n",
       mountLine("/docker/4f2a", "/sys/fs/cgroup"),
       {{"/sys/fs/cgroup/cpu.max", "250000 100000\n"},
        {"/sys/fs/cgroup/docker/4f2a/cpu.max", "100000 100000\n"}},
       3U},
      {"a hybrid host: the unified hierarchy beside the v1 controllers, without cpu",
       "4:cpu,cpuacct:/\n0::/\n",
       mountLine("/", "/sys/fs/cgroup/cpu,cpuacct", "cgroup") +
           mountLine("/", "/sys/fs/cgroup/unified"),
       {{"/sys/fs/cgroup/cpu,cpuacct/cpu.max", "100000 100000\n"}},
       std::nullopt},
      {"nothing above the mount is read",
       "0::/slice/unit\n",
       mountLine("/slice", "/sys/fs/cgroup"),
       {{"/sys/fs/cgroup/unit/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/cpu.max", "600000 100000\n"},
        {"/sys/fs/cpu.max", "100000 100000\n"}},
       6U},
      {"a mount that does not hold the cgroup is passed over",
       "0::/slice/unit\n",
       mountLine("/other", "/mnt/other") + mountLine("/", "/sys/fs/cgroup"),
       {{"/mnt/other/cpu.max", "100000 100000\n"},
        {"/sys/fs/cgroup/slice/unit/cpu.max", "700000 100000\n"}},
       7U},
      {"a cgroup whose name only begins with the mount's root is not below it",
       "0::/outerwear\n",
       mountLine("/outer", "/sys/fs/cgroup"),
       {{"/sys/fs/cgroup/cpu.max", "200000 100000\n"},
        {"/sys/fs/cgroupwear/cpu.max", "100000 100000\n"}},
       std::nullopt},
      {"a mount point with a blank in it",
       "0::/a\n",
       mountLine("/", "/run/my\\040cgroups"),
       {{"/run/my cgroups/a/cpu.max", "200000 100000\n"}},
       2U},
      {"a trailing slash on the mount point",
       "0::/a\n",
       mountLine("/", "/sys/fs/cgroup/"),
       {{"/sys/fs/cgroup/a/cpu.max", "200000 100000\n"}},
       2U},
      {"no cgroup2 mount",
       "0::/a\n",
       mountLine("/", "/sys/fs/cgroup/memory", "cgroup"),
       {},
       std::nullopt},
      {"no unified line",
       "4:memory:/a\n",
       host,
       {{"/sys/fs/cgroup/a/cpu.max", "1 100000"}},
       std::nullopt},
      {"a cpu.max that cannot be read is no limit",
       "0::/a\n",
       host,
       {{"/sys/fs/cgroup/a/cpu.max", "garbage"}, {"/sys/fs/cgroup/cpu.max", "max 100000"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<std::string> read;
    const auto reader = [&](const std::string& path) -> std::optional<std::string> {
      read.push_back(path);
      const auto it = c.files.find(path);
      if (it == c.files.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(CgroupCPULimit(c.cgroup, c.mountInfo, reader), c.limit) << c.name;
    for (const auto& path : read) {
      EXPECT_TRUE(path.ends_with("/cpu.max")) << c.name << ": " << path;
    }
  }
}

struct WindowsCase {
  const char* name;
  unsigned affinity;
  std::vector<unsigned> groups;
  unsigned cpus;
};

TEST(WindowsCPUsTest, AffinityOrTheGroupsOfTheProcess) {
  const WindowsCase cases[] = {
      {"one group, the whole mask", 16, {16}, 16},
      {"one group, an affinity narrower than the group", 4, {64}, 4},
      {"threads in two groups: the mask is 0", 0, {64, 32}, 96},
      {"several groups win over a primary group's mask", 64, {64, 64}, 128},
      {"no mask, one group", 0, {12}, 12},
      {"nothing known", 0, {}, 1},
      {"a mask and no group", 6, {}, 6},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsUsableCPUs(c.affinity, c.groups), c.cpus) << c.name;
}

TEST(UsableCPUsTest, NoMoreThanTheHostHasAndAtLeastOne) {
  const unsigned n = UsableCPUs();
  EXPECT_GE(n, 1U);
  if (std::thread::hardware_concurrency() > 0) {
    EXPECT_LE(n, std::thread::hardware_concurrency());
  }
}

#ifdef _WIN32
// Narrowed to two of its processors, the process may use two.
TEST(UsableCPUsTest, FollowsTheProcessAffinity) {
  const HANDLE process = ::GetCurrentProcess();
  DWORD_PTR mask = 0;
  DWORD_PTR system = 0;
  ASSERT_TRUE(::GetProcessAffinityMask(process, &mask, &system));
  EXPECT_EQ(UsableCPUs(), static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(mask))));
  if (std::popcount(static_cast<std::uint64_t>(mask)) < 2) GTEST_SKIP() << "one processor";
  const DWORD_PTR lowest = mask & (~mask + 1);
  const DWORD_PTR rest = mask & ~lowest;
  ASSERT_TRUE(::SetProcessAffinityMask(process, lowest | (rest & (~rest + 1))));
  const unsigned narrowed = UsableCPUs();
  ASSERT_TRUE(::SetProcessAffinityMask(process, mask));
  EXPECT_EQ(narrowed, 2U);
}
#endif

#ifdef __linux__
std::optional<std::string> readWhole(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The affinity is the calling thread's (a process's threads start with its mask): on a thread
// narrowed to two CPUs, two, unless the cgroup allows fewer.
TEST(UsableCPUsTest, FollowsTheAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<std::size_t> allowed;
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) allowed.push_back(cpu);
  }
  const auto cgroupLimit =
      CgroupCPULimit(readWhole("/proc/self/cgroup").value_or(""),
                     readWhole("/proc/self/mountinfo").value_or(""), readWhole);
  const unsigned whole = std::min<unsigned>(static_cast<unsigned>(allowed.size()),
                                            cgroupLimit.value_or(allowed.size()));
  EXPECT_EQ(UsableCPUs(), whole);
  if (allowed.size() < 2) GTEST_SKIP() << "one CPU only: nothing to narrow";

  unsigned narrowed = 0;
  std::thread([&] {
    cpu_set_t two;
    CPU_ZERO(&two);
    CPU_SET(allowed[0], &two);
    CPU_SET(allowed[1], &two);
    if (::pthread_setaffinity_np(::pthread_self(), sizeof two, &two) == 0) narrowed = UsableCPUs();
  }).join();
  EXPECT_EQ(narrowed, std::min(2U, cgroupLimit.value_or(2U)));
}
#endif

}  // namespace
}  // namespace vrx::platform
