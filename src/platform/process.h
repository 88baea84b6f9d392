#pragma once

#include <cstdint>
#include <optional>

// The process's own resource figures, for the metrics. Each is absent where the platform has no
// such figure or could not tell.
namespace vrx::platform {

struct ProcessFigures {
  std::optional<std::uint64_t> ResidentBytes;
  std::optional<double> CPUSeconds;              ///< user and system time
  std::optional<std::uint64_t> OpenDescriptors;  ///< file descriptors; on Windows, handles
  std::optional<std::uint64_t> MaxDescriptors;   ///< the soft limit; Windows has none
};

ProcessFigures ReadProcessFigures();

/// Hands the free memory of the allocator's heaps back to the system, where the allocator keeps
/// it otherwise (glibc returns a heap's pages only from its top); elsewhere nothing.
void ReturnFreeMemory() noexcept;

}  // namespace vrx::platform
