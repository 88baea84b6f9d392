// The CPU count the load tool and the benchmark servers size their threads by: the cpu.max,
// mountinfo and cgroup texts it reads, the cgroup hierarchy it walks, and the affinity mask.
#include "cpu/usable_cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace vrx::tools {
namespace {

// One row of the table below. `name` becomes the suffix of the generated test's name, so it must
// be unique and hold only letters, digits and underscores. An empty `cpus` means the text sets no
// limit.
struct CpuMaxCase {
  const char* name;
  const char* text;
  std::optional<unsigned> cpus;
};

class CpuMaxLimitTest : public ::testing::TestWithParam<CpuMaxCase> {};

TEST_P(CpuMaxLimitTest, Reads) { EXPECT_EQ(CpuMaxLimit(GetParam().text), GetParam().cpus); }

// The text is a quota and then a period, and the count is their quotient rounded up: 150000 /
// 100000 is 1.5, so 2, and 1 / 100000 still gives 1, never 0. Malformed text gives the same empty
// result as "max", so a caller can't tell the two apart.
INSTANTIATE_TEST_SUITE_P(
    Cases, CpuMaxLimitTest,
    ::testing::Values(CpuMaxCase{"unlimited", "max 100000\n", std::nullopt},
                      CpuMaxCase{"two_whole_cpus", "200000 100000\n", 2U},
                      CpuMaxCase{"part_of_a_cpu_rounds_up", "150000 100000\n", 2U},
                      CpuMaxCase{"below_one_cpu_is_one", "1 100000\n", 1U},
                      CpuMaxCase{"other_period", "30000 10000", 3U},
                      CpuMaxCase{"spaces_around", "  400000   100000  \n", 4U},
                      CpuMaxCase{"empty_or_unreadable", "", std::nullopt},
                      CpuMaxCase{"quota_alone", "100000\n", std::nullopt},
                      CpuMaxCase{"zero_period", "100000 0\n", std::nullopt},
                      CpuMaxCase{"not_a_number", "lots 100000\n", std::nullopt},
                      CpuMaxCase{"negative", "-1 100000\n", std::nullopt},
                      CpuMaxCase{"three_fields", "100000 100000 1\n", std::nullopt}),
    [](const auto& param) { return std::string(param.param.name); });

// Lines as Debian 12 writes them: cgroup2 alone, and beside the v1 hierarchies (the "hybrid"
// layout, cgroup2 under /sys/fs/cgroup/unified).
constexpr const char* kUnifiedMountinfo =
    "22 28 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n"
    "29 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";
// The v1 line has the type "cgroup" and comes before the cgroup2 line, so a search that took the
// first mount under /sys/fs/cgroup, or matched the type by prefix, would pick the wrong one.
constexpr const char* kHybridMountinfo =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
constexpr const char* kV1Mountinfo =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n";

// The ASSERTs stop the test before an empty optional is dereferenced.
TEST(FindCgroup2MountTest, FindsTheCgroup2FileSystemWhereverItIs) {
  const auto unified = FindCgroup2Mount(kUnifiedMountinfo);
  ASSERT_TRUE(unified);
  EXPECT_EQ(unified->Point, "/sys/fs/cgroup");
  EXPECT_EQ(unified->Root, "/");
  const auto hybrid = FindCgroup2Mount(kHybridMountinfo);
  ASSERT_TRUE(hybrid);
  EXPECT_EQ(hybrid->Point, "/sys/fs/cgroup/unified");
  EXPECT_FALSE(FindCgroup2Mount(kV1Mountinfo));
  EXPECT_FALSE(FindCgroup2Mount(""));
  // A mount of a cgroup below the hierarchy's root says which one it stands for.
  const auto nested =
      FindCgroup2Mount("50 23 0:26 /system.slice /mnt/cg rw - cgroup2 cgroup2 rw\n");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->Root, "/system.slice");
}

TEST(UnifiedCgroupPathTest, TakesTheLineOfTheUnifiedHierarchy) {
  EXPECT_EQ(UnifiedCgroupPath("0::/user.slice/user-1000.slice/session-3.scope\n"),
            "/user.slice/user-1000.slice/session-3.scope");
  // The v1 lines come first and name other paths, so neither the first line nor /job/7 may be
  // taken. The root cgroup is a valid answer, distinct from the empty result when there is no
  // "0::" line.
  EXPECT_EQ(UnifiedCgroupPath("4:memory:/job/7\n1:cpu:/\n0::/\n"), "/");
  EXPECT_FALSE(UnifiedCgroupPath("4:memory:/job/7\n1:cpu:/\n"));
  EXPECT_FALSE(UnifiedCgroupPath(""));
}

class CgroupCpuLimitTest : public ::testing::Test {
 protected:
  // `dir` must be relative, since joining an absolute path would discard the temporary root. An
  // empty `dir` writes the file at the mount point itself.
  void write(const std::string& dir, const char* cpuMax) {
    std::filesystem::create_directories(root_.Path() / dir);
    std::ofstream(root_.Path() / dir / "cpu.max") << cpuMax;
  }
  // `root` is the cgroup that the temporary directory stands for, as in the nested mount above.
  [[nodiscard]] Cgroup2Mount mount(std::string root = "/") const {
    return {root_.Path(), std::move(root)};
  }

  test::TempDir root_;
};

TEST_F(CgroupCpuLimitTest, TheTightestQuotaOnTheWayUpCounts) {
  write("", "max 100000\n");  // the hierarchy's root has no cpu.max; a file there is harmless
  write("outer", "300000 100000\n");
  write("outer/middle", "max 100000\n");
  write("outer/middle/inner", "800000 100000\n");
  // The leaf has no cpu.max, so the walk must pass over it and go on up: 8 from inner, nothing
  // from middle, 3 from outer, and the least is 3.
  std::filesystem::create_directories(root_.Path() / "outer/middle/inner/leaf");
  EXPECT_EQ(CgroupCpuLimit(mount(), "/outer/middle/inner/leaf"), 3U);
  EXPECT_EQ(CgroupCpuLimit(mount(), "/outer/middle/inner"), 3U);
  EXPECT_EQ(CgroupCpuLimit(mount(), "/outer"), 3U);
  EXPECT_EQ(CgroupCpuLimit(mount(), "/"), std::nullopt);

  // Half a CPU rounds up to 1, which now beats the 3 from outer.
  write("outer/middle/inner/leaf", "50000 100000\n");
  EXPECT_EQ(CgroupCpuLimit(mount(), "/outer/middle/inner/leaf"), 1U);
}

TEST_F(CgroupCpuLimitTest, OnlyTheCgroupsBelowTheMountsRootAreRead) {
  // The mount point stands for /outer: its own cpu.max is that of /outer.
  write("", "200000 100000\n");
  // Inner sets no limit, so the 2 expected below can come only from the file at the mount point.
  write("inner", "max 100000\n");
  EXPECT_EQ(CgroupCpuLimit(mount("/outer"), "/outer/inner"), 2U);
  EXPECT_EQ(CgroupCpuLimit(mount("/outer/"), "/outer"), 2U);
  EXPECT_EQ(CgroupCpuLimit(mount("/outer"), "/elsewhere"), std::nullopt);
  // "/outer" is a prefix of this path as text but not its parent, so the match has to end at a
  // path separator.
  EXPECT_EQ(CgroupCpuLimit(mount("/outer"), "/outerwear"), std::nullopt);
}

TEST_F(CgroupCpuLimitTest, NoFilesMeanNoLimit) {
  EXPECT_EQ(CgroupCpuLimit(mount(), "/missing/cgroup"), std::nullopt);
}

// The mask is that of the calling thread (pid 0). EXPECT is used because ASSERT can't return from
// a function that has a result.
unsigned affinityCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  return static_cast<unsigned>(CPU_COUNT(&set));
}

// The first check is an upper bound, not an equality, because a cgroup quota on the machine
// running the test may lower the count further.
TEST(UsableCpusTest, FollowsTheAffinityMaskNotTheHost) {
  const unsigned all = UsableCpus();
  EXPECT_GE(all, 1U);
  EXPECT_LE(all, affinityCount());

  // A thread held to one CPU may use one, however many the host has.
  unsigned pinned = 0;
  // Affinity belongs to a thread, so pinning a short-lived one leaves the test's own thread as it
  // was. A failed ASSERT leaves only the lambda; `pinned` then stays 0 and the last check fails
  // too.
  std::thread([&] {
    cpu_set_t set;
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    // Takes the first CPU already allowed, as CPU 0 may be outside the mask: with CPUs 2 and 3
    // allowed, `first` ends at 2.
    std::size_t first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
    pinned = UsableCpus();
  }).join();
  EXPECT_EQ(pinned, 1U);
}

}  // namespace
}  // namespace vrx::tools
