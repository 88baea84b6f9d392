#include "common/file.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/files.h"

namespace vrx::fs {

namespace {

constexpr std::string_view kTemporaryMark = ".tmp-";

bool isAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Errors name the final path: the temporary name means nothing to whoever reads the message.
Error fileError(std::string_view op, const std::string& path, int err) {
  const std::error_code code(err, std::generic_category());
  return Error(fmt::format("{} {}: {}", op, path, code.message()), code);
}

}  // namespace

std::string DirName(const std::string& path) { return platform::DirName(path); }

Result<PendingFile> PendingFile::Open(std::string path, unsigned mode) {
  // A file that is replaced keeps its permission bits, which an operator may have set on purpose,
  // as a truncating write would; only a new file gets `mode`.
  const unsigned bits = platform::PermissionBits(path).value_or(mode);
  std::string temp;
  int fd = -1;
  if (const int err =
          platform::CreateUniqueFile(path + std::string(kTemporaryMark), bits, temp, fd);
      err != 0) {
    return Fail(fileError("open", path, err));
  }
  return PendingFile(std::move(path), std::move(temp), fd);
}

Result<void> PendingFile::Fill(std::string_view data) {
  if (fd_ < 0) return Fail(fileError("write", path_, EBADF));  // filled, committed or moved from
  int err = platform::WriteAll(fd_, data);
  if (err == 0) err = platform::SyncFile(fd_);
  // close() may report a deferred write error (NFS), so it counts as part of the write.
  if (const int closed = platform::CloseFile(std::exchange(fd_, -1)); closed != 0 && err == 0) {
    err = closed;
  }
  if (err != 0) {
    discard();
    return Fail(fileError("write", path_, err));
  }
  return {};
}

Result<PendingFile> PendingFile::Write(std::string path, std::string_view data, unsigned mode) {
  auto pending = Open(std::move(path), mode);
  if (!pending) return pending;
  if (auto filled = pending->Fill(data); !filled) return Fail(std::move(filled.error()));
  return pending;
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : path_(std::move(other.path_)),
      temp_(std::exchange(other.temp_, {})),
      fd_(std::exchange(other.fd_, -1)) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    temp_ = std::exchange(other.temp_, {});
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PendingFile::~PendingFile() { discard(); }

void PendingFile::discard() noexcept {
  if (fd_ >= 0) platform::CloseFile(std::exchange(fd_, -1));
  if (!temp_.empty()) platform::RemoveFile(std::exchange(temp_, {}));
}

Result<void> PendingFile::Commit() {
  // Committed, discarded or moved from; or not filled yet.
  if (temp_.empty() || fd_ >= 0) return Fail(fileError("rename", path_, EBADF));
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

bool IsTemporaryName(std::string_view name, std::string_view base) {
  if (name.size() != base.size() + kTemporaryMark.size() + platform::UniqueSuffixLength ||
      !name.starts_with(base)) {
    return false;
  }
  name.remove_prefix(base.size());
  if (!name.starts_with(kTemporaryMark)) return false;
  name.remove_prefix(kTemporaryMark.size());
  return std::all_of(name.begin(), name.end(), isAsciiAlnum);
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
