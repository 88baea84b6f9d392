/*
 * Gives callers one set of file operations with two implementations, Win32 and the C runtime on
 * Windows, system calls elsewhere. Operations that can fail return 0 or an errno value and hand
 * their data back through reference parameters, so callers need no platform branches for errors.
 * Replacing a file durably takes several of them in order: create a uniquely named file, write it,
 * sync it, close it, rename it onto the target, then sync the directory. On Windows, paths are
 * converted to UTF-16 just before each call, and owner-only modes become an access list built by
 * PrivateAccess.
 */
#include "platform/files.h"

#include <cerrno>
#include <cstdint>
#include <random>

#include "platform/path.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <optional>

#include "platform/access_list.h"
#include "platform/utf16.h"
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vrx::platform {

namespace {

#ifdef _WIN32

// The drive ("C:") or share ("\\host\share") that starts `path`, if any.
std::size_t volumeLength(std::string_view path) {
  // "C:\data" gives 2 and "\\host\share\x" gives 12, the index of the backslash behind the share.
  // Only backslashes are recognised in a share, so JoinPath converts slashes before it asks.
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    return 2;
  }
  if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') {
    const auto host = path.find('\\', 2);
    if (host == std::string_view::npos) return path.size();
    const auto share = path.find('\\', host + 1);
    return share == std::string_view::npos ? path.size() : share;
  }
  return 0;
}

// Win32 calls report through GetLastError, but callers compare errno values. Several codes fold
// into one, and whatever is not listed becomes EIO, so a failed call is never returned as 0.
int errnoFromWin32(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
      return EINVAL;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    default:
      return EIO;
  }
}

// A mode that gives group and others nothing asks for the owner alone; Windows' way of saying it
// is the private access list. Any other mode leaves the inherited list, as before.
bool ownerOnly(unsigned mode) { return (mode & 077U) == 0; }

#endif

// Called only after a failure, so an errno of 0 must not pass for success. The Windows functions
// clear errno before a runtime call so that a stale value is not reported instead.
int lastError() { return errno != 0 ? errno : EIO; }

}  // namespace

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  // With an empty `dir` no separator is added, so a relative name does not turn into a rooted one.
  std::string joined(dir);
  if (!dir.empty()) joined += PathSeparator;
  joined += name;
#ifdef _WIN32
  // Cleaned as a slash-separated path behind its volume, then given Windows' separator.
  for (char& c : joined) {
    if (c == '/') c = '\\';
  }
  // The volume is kept out of the cleaning, so the leading "\\" of a share is not treated as a
  // repeated separator. For "C:\a/b" the volume is "C:" and the rest goes to CleanPath as "/a/b".
  const std::size_t volume = volumeLength(joined);
  std::string rest = joined.substr(volume);
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  std::string out = joined.substr(0, volume) + CleanPath(rest);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
#else
  return CleanPath(joined);
#endif
}

std::string DirName(std::string_view path) {
#ifdef _WIN32
  const std::size_t volume = volumeLength(path);
  const auto slash = path.find_last_of("\\/");
  // The last separator can lie inside the volume: in "\\host\share" it is at 6, below the length
  // of 12, and the whole volume is returned. "C:a" has no separator and gives "C:".
  if (slash == std::string_view::npos || slash < volume) {
    return volume == 0 ? "." : std::string(path.substr(0, volume));
  }
  // "C:\a" has its separator at 2, right behind the volume. It is kept, because "C:\" is the root
  // while "C:" means the drive's current directory.
  if (slash == volume) return std::string(path.substr(0, volume + 1));  // the root of the volume
  return std::string(path.substr(0, slash));
#else
  const auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  // Cutting "/a" at its slash would leave an empty string instead of the root.
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
#endif
}

#ifdef _WIN32

int OpenForReading(const std::string& path, int& fd) {
  errno = 0;
  // Binary mode keeps the runtime from translating line ends and from taking Ctrl-Z as the end of
  // the file. _O_NOINHERIT keeps the descriptor out of child processes, as O_CLOEXEC does on
  // POSIX.
  fd = ::_wopen(ToUTF16(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  return fd < 0 ? lastError() : 0;
}

int CreateUniqueFile(const std::string& prefix, unsigned mode, std::string& path, int& fd) {
  // The private list is given at creation, never set afterwards: a file made in a directory that
  // someone else made (with --data-dir) would otherwise start with that directory's list.
  std::optional<PrivateAccess> access;
  // Null attributes mean the default security, with the entries inherited from the directory.
  // `access` is declared at this level because the attributes refer to its descriptor and list,
  // which must live until CreateFileW has run.
  SECURITY_ATTRIBUTES* attributes = nullptr;
  if (ownerOnly(mode)) {
    access.emplace(PrivateAccess::Target::File);
    if (access->Error() != 0) return errnoFromWin32(access->Error());
    attributes = access->Attributes();
  }
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = prefix;
    for (std::size_t i = 0; i < UniqueSuffixLength; ++i) {
      // The subtraction leaves out the string's terminating null: 37 - 1 = 36 characters to choose
      // from.
      path += kChars[random() % (sizeof kChars - 1)];
    }
    const std::wstring wide = ToUTF16(path);
    // The sharing that _wopen gives, so that readers and the later rename behave as before.
    const HANDLE handle =
        ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, attributes,
                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD error = ::GetLastError();
      // CREATE_NEW tests and creates in one step, so a taken name fails here and another is tried.
      // Any other error would likely repeat, so it ends the loop.
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
      return errnoFromWin32(error);
    }
    // Closes the handle on a failure below; once the descriptor exists it owns the handle, and
    // closing both would close it twice.
    UniqueHandle owned(handle);
    errno = 0;
    fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY | _O_NOINHERIT);
    if (fd < 0) {
      const int err = lastError();
      // The handle was opened without FILE_SHARE_DELETE, so the file can be deleted only after it
      // is closed. The error is saved first because these calls may change errno.
      owned.reset();
      ::DeleteFileW(wide.c_str());
      return err;
    }
    owned.release();  // the descriptor closes it from now on
    return 0;
  }
  return EEXIST;
}

int ReadSome(int fd, char* buffer, std::size_t size, std::size_t& got) {
  errno = 0;
  // _read takes an unsigned count but returns an int, so one call is capped at 1 GiB. A larger
  // request simply gets less, and callers must go on reading until `got` is 0, the end of the
  // file.
  const int n = ::_read(fd, buffer, static_cast<unsigned>(std::min<std::size_t>(size, 1U << 30U)));
  if (n < 0) return lastError();
  got = static_cast<std::size_t>(n);
  return 0;
}

int WriteAll(int fd, std::string_view data) {
  // Each pass writes at most 1 GiB and drops what was accepted, so 2.5 GiB takes at least three
  // passes. On an error, part of the data may already be in the file.
  while (!data.empty()) {
    errno = 0;
    const int n = ::_write(fd, data.data(),
                           static_cast<unsigned>(std::min<std::size_t>(data.size(), 1U << 30U)));
    if (n < 0) return lastError();
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int SyncFile(int fd) {
  errno = 0;
  return ::_commit(fd) == 0 ? 0 : lastError();
}

int CloseFile(int fd) {
  errno = 0;
  return ::_close(fd) == 0 ? 0 : lastError();
}

int RenameOnto(const std::string& from, const std::string& to) {
  // Copying is not allowed for, so a move to another volume fails with EXDEV, as rename does on
  // POSIX, instead of becoming a copy that others could see half done.
  if (::MoveFileExW(ToUTF16(from).c_str(), ToUTF16(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) {
    return 0;
  }
  return errnoFromWin32(::GetLastError());
}

// Nothing is left to do here: RenameOnto already asks for write-through. Returning 0 lets callers
// run the same sequence on both platforms.
int SyncDirectory(const std::string& /*dir*/) { return 0; }

int RemoveFile(const std::string& path) {
  errno = 0;
  return ::_wunlink(ToUTF16(path).c_str()) == 0 ? 0 : lastError();
}

int MakeDirectory(const std::string& path, unsigned mode) {
  // As with files, the list comes with the directory, so nothing can be put into it meanwhile
  // under the parent's list.
  std::optional<PrivateAccess> access;
  SECURITY_ATTRIBUTES* attributes = nullptr;
  if (ownerOnly(mode)) {
    access.emplace(PrivateAccess::Target::Directory);
    if (access->Error() != 0) return errnoFromWin32(access->Error());
    attributes = access->Attributes();
  }
  if (::CreateDirectoryW(ToUTF16(path).c_str(), attributes) != 0) return 0;
  return errnoFromWin32(::GetLastError());
}

// Windows has no POSIX mode to report, so callers must take an empty result as unknown, not as a
// mode of 0. The same holds for ModeBits.
std::optional<unsigned> PermissionBits(const std::string& /*path*/) { return std::nullopt; }

std::optional<unsigned> ModeBits(const std::string& /*path*/) { return std::nullopt; }

int ListDirectory(const std::string& dir, std::vector<DirEntry>& entries) {
  entries.clear();
  WIN32_FIND_DATAW data{};
  const std::wstring pattern = ToUTF16(JoinPath(dir, "*"));
  const HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                         FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    // Nothing matched: a drive's root directory has no "." and ".." to find.
    return error == ERROR_FILE_NOT_FOUND ? 0 : errnoFromWin32(error);
  }
  do {
    const std::wstring_view name(data.cFileName);
    if (name == L"." || name == L"..") continue;
    EntryKind kind = EntryKind::File;
    // Tested before the directory bit, because a junction or a symbolic link to a directory
    // carries both. Such an entry must come out as a link, or a recursive caller would walk
    // through it.
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      kind = EntryKind::Link;
    } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      kind = EntryKind::Directory;
    } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) {
      kind = EntryKind::Other;
    }
    entries.push_back(DirEntry{ToUTF8(name), kind});
  } while (::FindNextFileW(find, &data) != 0);
  // Read before FindClose, which could overwrite it. ERROR_NO_MORE_FILES is the normal end of the
  // listing; after any other error `entries` holds what was found so far.
  const DWORD error = ::GetLastError();
  ::FindClose(find);
  return error == ERROR_NO_MORE_FILES ? 0 : errnoFromWin32(error);
}

PathKind Inspect(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(ToUTF16(path).c_str());
  // Every failure counts as missing, including a path that exists but may not be queried.
  if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::Missing;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::Directory : PathKind::Other;
}

std::wstring ToUTF16(std::string_view text) {
  // MultiByteToWideChar treats a length of 0 as an error, so empty text is answered here.
  // Otherwise the first call only measures and the second fills: the two bytes of "é" give n = 1.
  // The explicit length keeps a terminator out of the count.
  if (text.empty()) return {};
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string ToUTF8(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

// build() fills the other members while error_ is being initialised, so those members must be
// declared before error_ in the class; otherwise their own initialisers would run afterwards and
// undo its work.
PrivateAccess::PrivateAccess(Target target) : error_(build(target)) {}

DWORD PrivateAccess::build(Target target) {
  // The user whose process this is: the owner, as a POSIX mode's "owner" is the file's user.
  HANDLE rawToken = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &rawToken) == 0) {
    return ::GetLastError();
  }
  const UniqueHandle token(rawToken);
  // This call is expected to fail, having no buffer; it is made for the size it reports, so `size`
  // is checked and not the result.
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return ::GetLastError();
  user_.reset(::LocalAlloc(LMEM_FIXED, size));
  if (!user_) return ::GetLastError();
  if (::GetTokenInformation(token.get(), TokenUser, user_.get(), size, &size) == 0) {
    return ::GetLastError();
  }
  // Points into the buffer that user_ owns, so that buffer must stay until the entries, which copy
  // the SID, have been added.
  const PSID user = static_cast<TOKEN_USER*>(user_.get())->User.Sid;

  DWORD systemSize = sizeof system_;
  DWORD administratorsSize = sizeof administrators_;
  if (::CreateWellKnownSid(WinLocalSystemSid, nullptr, system_.data(), &systemSize) == 0 ||
      ::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators_.data(),
                           &administratorsSize) == 0) {
    return ::GetLastError();
  }
  // A service running as SYSTEM (or as the group) would otherwise hold two equal entries.
  std::array<PSID, 3> sids{system_.data(), administrators_.data(), nullptr};
  if (::EqualSid(user, system_.data()) == 0 && ::EqualSid(user, administrators_.data()) == 0) {
    sids = {user, system_.data(), administrators_.data()};
  }

  // The size InitializeAcl asks for: the header and each entry without its SidStart placeholder
  // but with its SID, rounded up to whole DWORDs.
  constexpr auto kEntryWithoutSid = static_cast<DWORD>(sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD));
  constexpr auto kWord = static_cast<DWORD>(sizeof(DWORD));
  // For a user SID of 28 bytes, SYSTEM's 12 and Administrators' 16, this comes to 8 + (8 + 28) +
  // (8 + 12) + (8 + 16) = 88. The rounding below leaves 88 alone and would turn 89 into 92.
  auto aclSize = static_cast<DWORD>(sizeof(ACL));
  for (PSID sid : sids) {
    if (sid != nullptr) aclSize += kEntryWithoutSid + ::GetLengthSid(sid);
  }
  aclSize = (aclSize + kWord - 1) & ~(kWord - 1);
  acl_.reset(::LocalAlloc(LMEM_FIXED | LMEM_ZEROINIT, aclSize));
  if (!acl_) return ::GetLastError();
  auto* acl = static_cast<PACL>(acl_.get());
  if (::InitializeAcl(acl, aclSize, ACL_REVISION) == 0) return ::GetLastError();
  // A directory's entries pass on to the files and subdirectories made in it later; a file has
  // nothing to pass them to.
  const DWORD inheritance =
      target == Target::Directory ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0;
  for (PSID sid : sids) {
    if (sid != nullptr &&
        ::AddAccessAllowedAceEx(acl, ACL_REVISION, inheritance, FILE_ALL_ACCESS, sid) == 0) {
      return ::GetLastError();
    }
  }

  // The protected flag keeps the parent directory's inheritable entries from being added to this
  // list. The descriptor stores only a pointer to the list, so acl_ must outlive its use.
  if (::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) == 0 ||
      ::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) == 0 ||
      ::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED) == 0) {
    return ::GetLastError();
  }
  attributes_.nLength = sizeof attributes_;
  // Points into this same object, so the attributes are valid only while it lives and stays where
  // it is.
  attributes_.lpSecurityDescriptor = &descriptor_;
  attributes_.bInheritHandle = FALSE;
  return 0;
}

#else

int OpenForReading(const std::string& path, int& fd) {
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return fd < 0 ? lastError() : 0;
}

int CreateUniqueFile(const std::string& prefix, unsigned mode, std::string& path, int& fd) {
  static_assert(UniqueSuffixLength == 6, "mkostemp fills exactly six X");
  // mkostemp overwrites the six X in place, so `path` afterwards names the file that was created.
  path = prefix + "XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return lastError();
  // mkostemp always creates 0600 and open() would apply the umask; the caller asked for `mode`.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    // Saved before close and unlink, which may change errno. Resetting `fd` keeps the caller from
    // closing a number that may since belong to another file.
    const int err = lastError();
    ::close(fd);
    ::unlink(path.c_str());
    fd = -1;
    return err;
  }
  return 0;
}

int ReadSome(int fd, char* buffer, std::size_t size, std::size_t& got) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    // A signal arrived before any data was read, so the call is simply repeated. A result of 0 is
    // the end of the file, not an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastError();
    got = static_cast<std::size_t>(n);
    return 0;
  }
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    if (n == 0) return EIO;  // a regular file that accepts nothing would loop forever
    // write may accept only part of the data; the next pass continues behind it.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int SyncFile(int fd) { return ::fsync(fd) == 0 ? 0 : lastError(); }

int CloseFile(int fd) {
  // On Linux the descriptor is gone even when close reports EINTR. Retrying could close one that
  // another thread has just been given the same number for.
  if (::close(fd) == 0 || errno == EINTR) return 0;
  return lastError();
}

int RenameOnto(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : lastError();
}

// Without this the rename itself may be lost on a crash even though the file content was synced.
int SyncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return lastError();
  // The result is taken before close, which may overwrite errno.
  const int err = ::fsync(fd) == 0 ? 0 : lastError();
  ::close(fd);
  return err;
}

int RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : lastError(); }

int MakeDirectory(const std::string& path, unsigned mode) {
  // The umask applies here, unlike in CreateUniqueFile: 0777 under a umask of 022 makes a
  // directory of 0755.
  return ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : lastError();
}

std::optional<unsigned> PermissionBits(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a regular file gives the target's bits. Directories and other
  // kinds give nothing.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<unsigned>(st.st_mode) & 0777U;
}

std::optional<unsigned> ModeBits(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Unlike PermissionBits this takes any kind of file and keeps the setuid, setgid and sticky
  // bits: a directory of mode 041777 gives 01777, where a mask of 0777 would lose the sticky bit.
  return static_cast<unsigned>(st.st_mode) & 07777U;
}

int ListDirectory(const std::string& dir, std::vector<DirEntry>& entries) {
  entries.clear();
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return lastError();
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    // fdopendir takes over the descriptor only on success, so on failure it is still closed here.
    const int err = lastError();
    ::close(fd);
    return err;
  }
  int err = 0;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared on every pass because the fstatat below may have set it.
    errno = 0;
    // Each stream is read by one thread only, which is all readdir asks.
    const dirent* entry = ::readdir(stream);  // NOLINT(concurrency-mt-unsafe)
    if (entry == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // Looked at by name within the directory, the entry itself: d_type may be unknown.
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      // The entry exists but cannot be examined, so it is listed without a known kind; one such
      // entry does not fail the whole listing.
      entries.push_back(DirEntry{std::string(name), EntryKind::Other});
      continue;
    }
    EntryKind kind = EntryKind::Other;
    if (S_ISREG(st.st_mode)) {
      kind = EntryKind::File;
    } else if (S_ISDIR(st.st_mode)) {
      kind = EntryKind::Directory;
    } else if (S_ISLNK(st.st_mode)) {
      kind = EntryKind::Link;
    }
    entries.push_back(DirEntry{std::string(name), kind});
  }
  ::closedir(stream);  // closes fd too
  return err;
}

PathKind Inspect(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a directory counts as a directory and a dangling one as
  // missing. So does any path that stat fails on, for instance for lack of permission.
  if (::stat(path.c_str(), &st) != 0) return PathKind::Missing;
  return S_ISDIR(st.st_mode) ? PathKind::Directory : PathKind::Other;
}

#endif

}  // namespace vrx::platform
