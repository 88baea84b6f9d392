/*
 * Takes a snapshot of the process's resource use from the operating system, with one
 * implementation for Windows and one for the rest. Each figure comes from its own query and is set
 * only if that query succeeds, so one failure leaves the others intact. Nothing is kept between
 * calls. Giving free heap memory back is separate and does something only under glibc.
 */
#include "platform/process.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>
#else
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace vrx::platform {

#ifdef _WIN32

namespace {

double seconds(const FILETIME& ft) {
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // High 1 and low 0 make 4294967296 ticks, about 429.5 s.
  const std::uint64_t ticks = (std::uint64_t{ft.dwHighDateTime} << 32U) | ft.dwLowDateTime;
  return static_cast<double>(ticks) / 1e7;  // 100 ns ticks
}

}  // namespace

ProcessFigures ReadProcessFigures() {
  ProcessFigures out;
  const HANDLE self = ::GetCurrentProcess();
  PROCESS_MEMORY_COUNTERS memory{};
  memory.cb = sizeof(memory);
  if (::GetProcessMemoryInfo(self, &memory, sizeof(memory)) != 0) {
    out.ResidentBytes = memory.WorkingSetSize;
  }
  // The call wants all four addresses, though only the kernel and user times are used.
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (::GetProcessTimes(self, &created, &exited, &kernel, &user) != 0) {
    out.CPUSeconds = seconds(kernel) + seconds(user);
  }
  DWORD handles = 0;
  if (::GetProcessHandleCount(self, &handles) != 0) out.OpenDescriptors = handles;
  return out;
}

#else

ProcessFigures ReadProcessFigures() {
  ProcessFigures out;
  // statm's second field: resident pages.
  if (std::FILE* statm = std::fopen("/proc/self/statm", "re"); statm != nullptr) {
    unsigned long long size = 0;
    unsigned long long resident = 0;
    // NOLINTNEXTLINE(cert-err34-c): both fields are checked through the count of matches
    if (std::fscanf(statm, "%llu %llu", &size, &resident) == 2) {
      const long page = ::sysconf(_SC_PAGESIZE);
      // sysconf returns -1 on failure, which the cast would turn into a huge factor. 2560 pages of
      // 4096 bytes give 10485760.
      if (page > 0) out.ResidentBytes = resident * static_cast<unsigned long long>(page);
    }
    std::fclose(statm);
  }
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) == 0) {
    const auto secondsOf = [](const timeval& tv) {
      return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
    };
    out.CPUSeconds = secondsOf(usage.ru_utime) + secondsOf(usage.ru_stime);
  }
  if (DIR* fds = ::opendir("/proc/self/fd"); fds != nullptr) {
    std::uint64_t count = 0;
    while (const dirent* entry = ::readdir(fds)) {  // NOLINT(concurrency-mt-unsafe): own stream
      // Skips "." and "..": with 0, 1, 2 and the listing's own 3 open, count is 4 and the figure
      // 3.
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(fds);
    out.OpenDescriptors = count > 0 ? count - 1 : 0;  // less the listing's own descriptor
  }
  rlimit limit{};
  // An unlimited setting leaves the figure absent instead of reporting the RLIM_INFINITY marker as
  // a number.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    out.MaxDescriptors = limit.rlim_cur;
  }
  return out;
}

#endif

// The zero passed to glibc asks for no spare room to be kept at the top of the heap.
void ReturnFreeMemory() noexcept {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

}  // namespace vrx::platform
