#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// src/platform sits below src/common, which builds on it, never the reverse; both speak the
// vocabulary of src/base (tests/layers checks).
//
// The file system as the relay uses it, the same on every platform. Operations report failure as
// an errno value (0 for success), so that a missing file is ENOENT and reads "No such file or
// directory" on Windows too. Paths are UTF-8 everywhere.
namespace vrx::platform {

#ifdef _WIN32
inline constexpr char PathSeparator = '\\';
#else
inline constexpr char PathSeparator = '/';
#endif

/// `dir` and `name` joined by the platform's separator and cleaned by lexical rules: no doubled
/// separators, no "." elements, ".." resolved against the element before it. On Windows "/" is
/// a separator too, and a drive ("C:") or share ("\\host\share") prefix is kept as it is.
std::string JoinPath(std::string_view dir, std::string_view name);

/// The directory part of `path`: "." when it has none.
std::string DirName(std::string_view path);

/// Opens `path` for reading into `fd`.
int OpenForReading(const std::string& path, int& fd);

/// How many letters or digits `CreateUniqueFile` puts after its prefix.
inline constexpr std::size_t UniqueSuffixLength = 6;

/// Creates a new file with a name no other file has, beginning with `prefix`, for writing with
/// permission bits `mode`. Windows has no bits: there an owner-only mode (nothing for group and
/// others, as 0600) gives the file the private access list of access_list.h from the moment it
/// exists, and any other mode leaves it the directory's inherited list. `path` receives the name.
int CreateUniqueFile(const std::string& prefix, unsigned mode, std::string& path, int& fd);

/// Reads at most `size` bytes; `got` is 0 at the end of the file.
int ReadSome(int fd, char* buffer, std::size_t size, std::size_t& got);

/// Writes all of `data`.
int WriteAll(int fd, std::string_view data);

/// Forces what was written to `fd` onto the disk.
int SyncFile(int fd);

/// Closes `fd`; a deferred write error (NFS) shows here.
int CloseFile(int fd);

/// Moves `from` onto `to` in one step, replacing what is at `to`. (Not "ReplaceFile": windows.h
/// takes that name for a macro.)
int RenameOnto(const std::string& from, const std::string& to);

/// Makes a rename in `dir` survive a crash (POSIX syncs the directory; Windows' replace above is
/// already written through).
int SyncDirectory(const std::string& dir);

/// Removes the file at `path`.
int RemoveFile(const std::string& path);

/// Creates the directory `path` with permission bits `mode`; on Windows an owner-only mode (as
/// 0700) gives it the private access list, which what is later created in it inherits, and any
/// other mode the parent's list.
int MakeDirectory(const std::string& path, unsigned mode);

/// The permission bits (rwx for owner, group, others) of the file at `path`; nothing when there
/// is no such file, or on Windows, which has none.
std::optional<unsigned> PermissionBits(const std::string& path);

/// The mode bits (permissions, set-user-ID, set-group-ID and sticky: 07777) of the file or
/// directory at `path`, links followed; nothing when there is nothing to look at, or on Windows,
/// which has no such bits.
std::optional<unsigned> ModeBits(const std::string& path);

/// What an entry of a directory is in itself: a symbolic link (on Windows any reparse point, a
/// junction too) is a Link, whatever it points to.
enum class EntryKind { File, Directory, Link, Other };

struct DirEntry {
  std::string Name;  ///< the name alone, in UTF-8
  EntryKind Kind = EntryKind::Other;
};

/// The entries of the directory `dir` ("." and ".." left out), in no particular order.
int ListDirectory(const std::string& dir, std::vector<DirEntry>& entries);

/// What is at `path`; Missing also when it cannot be looked at.
enum class PathKind { Missing, Directory, Other };
PathKind Inspect(const std::string& path);

}  // namespace vrx::platform
