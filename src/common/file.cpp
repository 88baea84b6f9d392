#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace vrx::fs {

namespace {

// Errors name the final path: the temporary name means nothing to whoever reads the message.
Error fileError(std::string_view op, const std::string& path, int err) {
  const std::error_code code(err, std::generic_category());
  return Error(fmt::format("{} {}: {}", op, path, code.message()), code);
}

// Returns 0 or the errno of the first failing call.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // a regular file that accepts nothing would loop forever
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Without this the rename itself may be lost on a crash even though the file content was synced.
int syncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

}  // namespace

std::string DirName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<PendingFile> PendingFile::Write(std::string path, std::string_view data, mode_t mode) {
  std::string temp = path + ".tmp-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(fileError("open", path, errno));

  // mkostemp always creates 0600 and open() would apply the umask; the caller asked for `mode`.
  int err = ::fchmod(fd, mode) == 0 ? 0 : errno;
  const char* op = "open";
  if (err == 0) {
    op = "write";
    err = writeAll(fd, data);
    if (err == 0 && ::fsync(fd) != 0) err = errno;
  }
  // close() may report a deferred write error (NFS), so it counts as part of the write.
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return Fail(fileError(op, path, err));
  }
  return PendingFile(std::move(path), std::move(temp));
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : path_(std::move(other.path_)), temp_(std::exchange(other.temp_, {})) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    if (!temp_.empty()) ::unlink(temp_.c_str());
    path_ = std::move(other.path_);
    temp_ = std::exchange(other.temp_, {});
  }
  return *this;
}

PendingFile::~PendingFile() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

Result<void> PendingFile::Commit() {
  if (temp_.empty()) return Fail(fileError("rename", path_, EBADF));  // committed or moved from
  const std::string temp = std::exchange(temp_, {});
  if (::rename(temp.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Fail(fileError("rename", path_, err));
  }
  if (const int err = syncDir(DirName(path_)); err != 0)
    return Fail(fileError("rename", path_, err));
  return {};
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto pending = PendingFile::Write(path, data, mode);
  if (!pending) return Fail(std::move(pending.error()));
  return pending->Commit();
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fileError("open", path, errno));
  std::string content;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(fileError("read", path, err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

Result<void> MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(fileError("mkdir", path, ENOTDIR));
  }
  const auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MkdirAll(path.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Made meanwhile by someone else: as good as made here.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(fileError("mkdir", path, err));
  }
  return {};
}

}  // namespace vrx::fs
