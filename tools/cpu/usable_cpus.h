// How many CPUs this process may keep busy, for the load tool and the benchmark servers to size
// their threads by: the affinity mask, cut to a cgroup v2 CPU quota. Linux only, as they are.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace vrx::tools {

/// The CPUs of the calling thread's affinity mask, or of a cgroup v2 `cpu.max` quota on this
/// process's cgroup or any cgroup above it (rounded up), whichever is fewer; at least 1.
unsigned UsableCpus();

/// The CPUs that one `cpu.max` file's text ("QUOTA PERIOD" or "max PERIOD") allows, rounded up;
/// nullopt when it sets no quota or cannot be read as one.
std::optional<unsigned> CpuMaxLimit(std::string_view text);

/// The mount point of the cgroup v2 hierarchy and the cgroup path its root stands for, from the
/// text of /proc/self/mountinfo; nullopt when no cgroup2 file system is mounted.
struct Cgroup2Mount {
  std::filesystem::path Point;
  std::string Root;
};
std::optional<Cgroup2Mount> FindCgroup2Mount(std::string_view mountinfo);

/// This process's cgroup v2 path (the "0::" line) from the text of /proc/self/cgroup.
std::optional<std::string> UnifiedCgroupPath(std::string_view procSelfCgroup);

/// The tightest `cpu.max` limit on `cgroup` and every cgroup above it up to the mount's root.
std::optional<unsigned> CgroupCpuLimit(const Cgroup2Mount& mount, std::string_view cgroup);

}  // namespace vrx::tools
