/*
 * Combines two limits on CPU use: the scheduler's affinity mask and cgroup v2 quotas. The /proc
 * files are read as text and passed to parsers that work on strings alone; the mount and cgroup
 * path they yield then steer a walk over cpu.max files. Text that is missing or does not parse
 * becomes an empty optional, which leaves the affinity count in force.
 */
#include "cpu/usable_cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vrx::tools {

namespace {

// A file that cannot be opened reads as empty text, so a level without a cpu.max file simply sets
// no limit.
std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

template <class T>
bool parseNumber(std::string_view s, T& out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole field must be digits: "max" fails at its first character, and "100x" because parsing
  // stops early.
  return !s.empty() && ec == std::errc{} && end == s.data() + s.size();
}

// The views point into the caller's text, which must outlive them.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const auto start = line.find_first_not_of(" \t\n");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const auto end = std::min(line.find_first_of(" \t\n"), line.size());
    out.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  return out;
}

template <class F>
void forEachLine(std::string_view text, F f) {
  while (!text.empty()) {
    const auto end = std::min(text.find('\n'), text.size());
    f(text.substr(0, end));
    // A last line without a newline has end == size, and removing end + 1 characters would overrun
    // the view.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
}

unsigned affinityCpus() {
  // The mask can be wider than cpu_set_t on hosts with more than 1024 CPUs: grow until it fits.
  for (std::size_t cpus = 1024; cpus <= 1U << 20U; cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    const int rc = ::sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return static_cast<unsigned>(std::max(count, 1));
    // EINVAL means the mask was too small, so a larger one is tried; other errors settle for 1.
    if (errno != EINVAL) break;
  }
  return 1;
}

}  // namespace

std::optional<unsigned> CpuMaxLimit(std::string_view text) {
  const auto f = fields(text);
  std::uint64_t quota = 0;
  std::uint64_t period = 0;
  if (f.size() != 2 || !parseNumber(f[0], quota) || !parseNumber(f[1], period) || period == 0) {
    return std::nullopt;  // "max PERIOD": no quota
  }
  // With quota 150000 and period 100000, 249999 / 100000 gives 2. The lower bound matters for a
  // zero quota.
  const std::uint64_t cpus = std::max<std::uint64_t>(1, (quota + period - 1) / period);
  return static_cast<unsigned>(std::min<std::uint64_t>(cpus, 1U << 20U));
}

std::optional<Cgroup2Mount> FindCgroup2Mount(std::string_view mountinfo) {
  std::optional<Cgroup2Mount> found;
  forEachLine(mountinfo, [&](std::string_view line) {
    // ID PARENT MAJ:MIN ROOT POINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPEROPTIONS
    const auto f = fields(line);
    const auto dash = std::ranges::find(f, std::string_view("-"));
    if (found || f.size() < 5 || dash == f.end() || std::next(dash) == f.end()) return;
    if (*std::next(dash) == "cgroup2") found = Cgroup2Mount{std::string(f[4]), std::string(f[3])};
  });
  return found;
}

std::optional<std::string> UnifiedCgroupPath(std::string_view procSelfCgroup) {
  std::optional<std::string> path;
  forEachLine(procSelfCgroup, [&](std::string_view line) {
    if (!path && line.starts_with("0::")) path = std::string(line.substr(3));
  });
  return path;
}

std::optional<unsigned> CgroupCpuLimit(const Cgroup2Mount& mount, std::string_view cgroup) {
  // Only the part of the path below the mount's root has a directory under the mount point.
  std::string_view root = mount.Root;
  while (root.ends_with('/')) root.remove_suffix(1);
  // The match must end at a path separator: root "/a" covers "/a/b" but not "/ab".
  if (!cgroup.starts_with(root) || (cgroup.size() > root.size() && cgroup[root.size()] != '/')) {
    return std::nullopt;
  }
  std::filesystem::path relative(cgroup.substr(root.size()));
  // The leading slash has to go, as joining an absolute path would discard the mount point.
  relative = relative.relative_path().lexically_normal();
  std::optional<unsigned> limit;
  for (;;) {
    if (auto cpus = CpuMaxLimit(readText(mount.Point / relative / "cpu.max"))) {
      limit = std::min(limit.value_or(*cpus), *cpus);
    }
    // Tested after the read so that the mount point's own cpu.max counts too: "a/b", "a", then the
    // empty path.
    if (relative.empty() || relative == ".") break;
    relative = relative.parent_path();
  }
  return limit;
}

unsigned UsableCpus() {
  const unsigned cpus = affinityCpus();
  const auto mount = FindCgroup2Mount(readText("/proc/self/mountinfo"));
  const auto cgroup = UnifiedCgroupPath(readText("/proc/self/cgroup"));
  if (!mount || !cgroup) return cpus;
  return std::min(cpus, CgroupCpuLimit(*mount, *cgroup).value_or(cpus));
}

}  // namespace vrx::tools
