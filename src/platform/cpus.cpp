#include "platform/cpus.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <bit>
#else
#include <sched.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#endif

namespace vrx::platform {

namespace {

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  while (true) {
    const auto start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const auto end = line.find(' ');
    fields.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end);
  }
  return fields;
}

std::optional<std::uint64_t> parseNumber(std::string_view s) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// mountinfo writes a blank, a tab, a line end and a backslash in a path as octal escapes.
std::string unescapeMountPath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const auto digits = s.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out +=
            static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

struct Mount {
  std::string root;   // the directory of the file system mounted there
  std::string point;  // where it is mounted
};

// Every cgroup2 mount, in the order of mountinfo.
std::vector<Mount> cgroup2Mounts(std::string_view mountInfo) {
  std::vector<Mount> mounts;
  for (const auto line : splitLines(mountInfo)) {
    const auto fields = splitFields(line);
    // ID, parent ID, major:minor, root, mount point, options, optional fields..., "-", type, ...
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 6 || dash == fields.end() || dash + 1 == fields.end()) continue;
    if (*(dash + 1) != "cgroup2") continue;
    mounts.push_back({unescapeMountPath(fields[3]), unescapeMountPath(fields[4])});
  }
  return mounts;
}

std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::optional<unsigned> CPUMaxLimit(std::string_view cpuMax) {
  const auto fields = splitFields(trim(cpuMax));
  if (fields.size() != 2) return std::nullopt;
  const auto quota = parseNumber(fields[0]);  // "max" fails here too: no limit
  const auto period = parseNumber(fields[1]);
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  const std::uint64_t cpus = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  return static_cast<unsigned>(std::min<std::uint64_t>(cpus, std::numeric_limits<unsigned>::max()));
}

std::optional<std::string> CgroupV2Path(std::string_view procSelfCgroup) {
  for (const auto line : splitLines(procSelfCgroup)) {
    if (line.starts_with("0::")) {
      const auto path = trim(line.substr(3));
      if (path.starts_with('/')) return std::string(path);
    }
  }
  return std::nullopt;
}

std::optional<unsigned> CgroupCPULimit(
    std::string_view procSelfCgroup, std::string_view mountInfo,
    const std::function<std::optional<std::string>(const std::string& path)>& read) {
  const auto path = CgroupV2Path(procSelfCgroup);
  if (!path) return std::nullopt;
  for (const Mount& mount : cgroup2Mounts(mountInfo)) {
    // The cgroup's path is from the root of the hierarchy; the mount shows the part under its
    // root (all of it, as a rule, or in a container the container's own part).
    std::string below;
    if (mount.root == "/") {
      below = *path;
    } else if (*path == mount.root) {
      below = "/";
    } else if (path->starts_with(mount.root + "/")) {
      below = path->substr(mount.root.size());
    } else {
      continue;
    }
    // A mount at "/" is the empty prefix, so that no path starts with "//".
    const std::string top = mount.point == "/" ? "" : withoutTrailingSlash(mount.point);
    std::string dir = below == "/" ? top : top + withoutTrailingSlash(below);
    std::optional<unsigned> limit;
    // Up to the mount: a cgroup can use no more than any of its ancestors allows.
    while (true) {
      if (const auto text = read(dir + "/cpu.max")) {
        if (const auto l = CPUMaxLimit(*text)) limit = std::min(limit.value_or(*l), *l);
      }
      if (dir.size() <= top.size()) break;
      dir.resize(std::max(dir.rfind('/'), top.size()));
    }
    return limit;
  }
  return std::nullopt;
}

unsigned WindowsUsableCPUs(unsigned affinityCount, std::span<const unsigned> groupProcessors) {
  unsigned n = 0;
  if (groupProcessors.size() > 1) {
    for (const unsigned g : groupProcessors) n += g;
  } else if (affinityCount > 0) {
    n = affinityCount;
  } else if (groupProcessors.size() == 1) {
    n = groupProcessors.front();
  }
  return std::max(1U, n);
}

#ifdef _WIN32

unsigned UsableCPUs() {
  const HANDLE process = ::GetCurrentProcess();
  DWORD_PTR processMask = 0;
  DWORD_PTR systemMask = 0;
  unsigned affinity = 0;
  if (::GetProcessAffinityMask(process, &processMask, &systemMask)) {
    affinity = static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(processMask)));
  }
  // The groups the process's threads are in: asked with room for every group there is.
  std::vector<USHORT> groups(std::max<WORD>(1, ::GetActiveProcessorGroupCount()));
  auto count = static_cast<USHORT>(groups.size());
  std::vector<unsigned> groupProcessors;
  if (::GetProcessGroupAffinity(process, &count, groups.data())) {
    for (USHORT i = 0; i < count; ++i) {
      groupProcessors.push_back(static_cast<unsigned>(::GetActiveProcessorCount(groups[i])));
    }
  }
  return WindowsUsableCPUs(affinity, groupProcessors);
}

#else

namespace {

std::optional<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// The calling thread's mask, which a new process inherits: the process's, when called early.
unsigned affinityCPUs() {
  // A set big enough for the kernel's, which may hold more than CPU_SETSIZE CPUs.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(static_cast<std::size_t>(cpus));
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(static_cast<std::size_t>(cpus));
    const int got = ::sched_getaffinity(0, size, set);
    const int error = errno;
    const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (got == 0) return static_cast<unsigned>(count);
    if (error != EINVAL) break;
  }
  return std::thread::hardware_concurrency();
}

}  // namespace

unsigned UsableCPUs() {
  unsigned n = affinityCPUs();
  const auto cgroup = readWhole("/proc/self/cgroup");
  const auto mountInfo = readWhole("/proc/self/mountinfo");
  if (cgroup && mountInfo) {
    if (const auto limit = CgroupCPULimit(*cgroup, *mountInfo, readWhole)) {
      n = n == 0 ? *limit : std::min(n, *limit);
    }
  }
  return std::max(1U, n);
}

#endif

}  // namespace vrx::platform
