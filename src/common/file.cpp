#include "common/file.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/files.h"

namespace vrx::fs {

namespace {

// Errors name the final path: the temporary name means nothing to whoever reads the message.
Error fileError(std::string_view op, const std::string& path, int err) {
  const std::error_code code(err, std::generic_category());
  return Error(fmt::format("{} {}: {}", op, path, code.message()), code);
}

}  // namespace

std::string DirName(const std::string& path) { return platform::DirName(path); }

Result<PendingFile> PendingFile::Write(std::string path, std::string_view data, unsigned mode) {
  std::string temp;
  int fd = -1;
  if (const int err = platform::CreateUniqueFile(path + ".tmp-", mode,
                                                 temp, fd);
      err != 0) {
    return Fail(fileError("open", path, err));
  }
  int err = platform::WriteAll(fd, data);
  if (err == 0) err = platform::SyncFile(fd);
  // close() may report a deferred write error (NFS), so it counts as part of the write.
  if (const int closed = platform::CloseFile(fd); closed != 0 && err == 0) err = closed;
  if (err != 0) {
    platform::RemoveFile(temp);
    return Fail(fileError("write", path, err));
  }
  return PendingFile(std::move(path), std::move(temp));
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : path_(std::move(other.path_)), temp_(std::exchange(other.temp_, {})) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    if (!temp_.empty()) platform::RemoveFile(temp_);
    path_ = std::move(other.path_);
    temp_ = std::exchange(other.temp_, {});
  }
  return *this;
}

PendingFile::~PendingFile() {
  if (!temp_.empty()) platform::RemoveFile(temp_);
}

Result<void> PendingFile::Commit() {
  if (temp_.empty()) return Fail(fileError("rename", path_, EBADF));  // committed or moved from
  const std::string temp = std::exchange(temp_, {});
  if (const int err = platform::RenameOnto(temp, path_); err != 0) {
    platform::RemoveFile(temp);
    return Fail(fileError("rename", path_, err));
  }
  if (const int err = platform::SyncDirectory(DirName(path_)); err != 0) {
    return Fail(fileError("rename", path_, err));
  }
  return {};
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  auto pending = PendingFile::Write(path, data, mode);
  if (!pending) return Fail(std::move(pending.error()));
  return pending->Commit();
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = -1;
  if (const int err = platform::OpenForReading(path, fd); err != 0) {
    return Fail(fileError("open", path, err));
  }
  std::string content;
  char buf[16384];
  for (;;) {
    std::size_t n = 0;
    if (const int err = platform::ReadSome(fd, buf, sizeof buf, n); err != 0) {
      platform::CloseFile(fd);
      return Fail(fileError("read", path, err));
    }
    if (n == 0) break;
    content.append(buf, n);
  }
  platform::CloseFile(fd);
  return content;
}

Result<void> MkdirAll(const std::string& path, unsigned mode) {
  switch (platform::Inspect(path)) {
    case platform::PathKind::Directory:
      return {};
    case platform::PathKind::Other:
      return Fail(fileError("mkdir", path, ENOTDIR));
    case platform::PathKind::Missing:
      break;
  }
  if (const std::string parent = DirName(path); parent != path && parent != ".") {
    if (auto made = MkdirAll(parent, mode); !made) return made;
  }
  if (const int err = platform::MakeDirectory(path, mode); err != 0) {
    // Made meanwhile by someone else: as good as made here.
    if (platform::Inspect(path) == platform::PathKind::Directory) return {};
    return Fail(fileError("mkdir", path, err));
  }
  return {};
}

}  // namespace vrx::fs
