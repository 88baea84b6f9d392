#pragma once
#ifdef _WIN32

#include <windows.h>

#include <array>
#include <memory>

// The access list that Windows gives what the relay creates for its owner alone: what the POSIX
// modes 0700 and 0600 are elsewhere. The file functions of files.h use it for every directory and
// file they create with an owner-only mode; tests read it back.
namespace vrx::platform {

/// Frees memory that Windows handed out with LocalAlloc (GetNamedSecurityInfoW's descriptor,
/// ConvertSidToStringSidW's text, a token's information).
struct LocalFreeDeleter {
  void operator()(void* memory) const noexcept { ::LocalFree(memory); }
};
using LocalMemory = std::unique_ptr<void, LocalFreeDeleter>;

/// Closes a kernel handle (never INVALID_HANDLE_VALUE: check CreateFileW's result first).
struct HandleCloser {
  void operator()(HANDLE handle) const noexcept { ::CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

/// A security descriptor whose access list is protected (SE_DACL_PROTECTED: nothing comes from
/// the parent) and allows full control (FILE_ALL_ACCESS) to exactly the process's user, SYSTEM
/// and Administrators; one entry fewer when the user is SYSTEM itself, or the Administrators
/// group. On a directory the entries pass to everything created in it (OBJECT_INHERIT_ACE |
/// CONTAINER_INHERIT_ACE); on a file they carry no inheritance flags, which mean nothing there.
/// Given at creation, so that there is no moment in which the parent's list applies.
class PrivateAccess {
 public:
  enum class Target { Directory, File };

  /// Builds the descriptor at once; check `Error()` before using it.
  explicit PrivateAccess(Target target);
  ~PrivateAccess() = default;
  // The attributes point at the descriptor and the descriptor at the list: it stays where it is.
  PrivateAccess(const PrivateAccess&) = delete;
  PrivateAccess& operator=(const PrivateAccess&) = delete;
  PrivateAccess(PrivateAccess&&) = delete;
  PrivateAccess& operator=(PrivateAccess&&) = delete;

  /// 0 when the descriptor was built, else the Windows error code that stopped it.
  [[nodiscard]] DWORD Error() const noexcept { return error_; }

  /// For CreateDirectoryW and CreateFileW (the handle is not inherited by child processes). Only
  /// when `Error()` is 0.
  [[nodiscard]] SECURITY_ATTRIBUTES* Attributes() noexcept { return &attributes_; }
  [[nodiscard]] PSECURITY_DESCRIPTOR Descriptor() noexcept { return &descriptor_; }

 private:
  DWORD build(Target target);

  using SidBuffer = std::array<DWORD, (SECURITY_MAX_SID_SIZE + sizeof(DWORD) - 1) / sizeof(DWORD)>;

  LocalMemory user_;  // the token's TOKEN_USER, which holds the user's SID
  SidBuffer system_{};
  SidBuffer administrators_{};
  LocalMemory acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  DWORD error_ = 0;
};

}  // namespace vrx::platform

#endif
