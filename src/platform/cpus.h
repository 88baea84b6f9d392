#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// How many CPUs the process may use, which is what its threads are sized by: not the host's
// count, which ignores the affinity mask and any container's CPU limit.
namespace vrx::platform {

/// The CPUs the process may use, at least 1: on Linux those of its affinity mask, and no more than
/// the tightest cgroup v2 `cpu.max` quota of its cgroup and the cgroup's ancestors allows, rounded
/// up; on Windows those of its affinity, or the active processors of every group its threads are
/// in when they span several.
unsigned UsableCPUs();

// The pieces of UsableCPUs, apart from the system calls and files, for tests.

/// What `cpu.max` allows in whole CPUs, rounded up ("150000 100000": 2); nothing for "max" or
/// a line it cannot read.
std::optional<unsigned> CPUMaxLimit(std::string_view cpuMax);

/// The process's cgroup v2 path, from the "0::" line of /proc/self/cgroup.
std::optional<std::string> CgroupV2Path(std::string_view procSelfCgroup);

/// The cgroup v2 limit of the process: the smallest `CPUMaxLimit` of its cgroup and every
/// ancestor up to the cgroup2 mount that holds it (found in /proc/self/mountinfo), with `read`
/// giving a file's contents, or nothing when it has none.
std::optional<unsigned> CgroupCPULimit(
    std::string_view procSelfCgroup, std::string_view mountInfo,
    const std::function<std::optional<std::string>(const std::string& path)>& read);

/// Windows' answer from what it reports: the popcount of the process's affinity mask (0 when
/// its threads span several groups) and the active processors of each group its threads are in.
unsigned WindowsUsableCPUs(unsigned affinityCount, std::span<const unsigned> groupProcessors);

}  // namespace vrx::platform
