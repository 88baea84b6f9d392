#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace vrx::test {

/// Whether files have POSIX permission bits here. Windows has none: a file takes the access list
/// of its directory, so mode checks have nothing to compare there.
#ifdef _WIN32
inline constexpr bool kHasModes = false;
#else
inline constexpr bool kHasModes = true;
#endif

/// The errno of moving a file onto a non-empty directory: POSIX says what is in the way, Windows
/// only refuses.
#ifdef _WIN32
inline constexpr int kRenameOntoDirectoryError = EACCES;
#else
inline constexpr int kRenameOntoDirectoryError = EISDIR;
#endif

/// The permission bits of `path`, or ~0 when it cannot be looked at.
inline unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ~0U;
  return static_cast<unsigned>(st.st_mode) & 07777U;
}

/// Sets the permission bits of `path` where the platform has them.
inline void SetMode(const std::string& path, unsigned mode) {
  if (kHasModes) {
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
  }
}

/// Expects `path` to have exactly `mode` where the platform has permission bits.
inline void ExpectMode(const std::string& path, unsigned mode) {
  if (kHasModes) {
    EXPECT_EQ(ModeOf(path), mode) << path;
  }
}

}  // namespace vrx::test
