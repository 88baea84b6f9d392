#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vrx::fs {

/// A file whose content is written, flushed and synced under a temporary name in the directory of
/// its final path, and only moved to that path by `Commit`. A crash or a failed write therefore
/// never leaves a partial file at the final path. Dropping it uncommitted removes the temporary.
class PendingFile {
 public:
  /// Creates a new temporary file beside `path`. It gets the permission bits of the file it will
  /// replace, or `mode` when there is none (where the platform has permission bits).
  /// Error: "open <path>: <reason>", naming the final path.
  static Result<PendingFile> Open(std::string path, unsigned mode);
  /// Writes all of `data` to the temporary file, syncs and closes it; a failure removes it.
  /// Error: "write <path>: <reason>".
  Result<void> Fill(std::string_view data);
  /// `Open` followed by `Fill`.
  static Result<PendingFile> Write(std::string path, std::string_view data, unsigned mode);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&& other) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  /// Renames the temporary file onto the final path (replacing what is there) and syncs the
  /// directory. Error: "rename <path>: <reason>".
  Result<void> Commit();

  [[nodiscard]] const std::string& Path() const noexcept { return path_; }

 private:
  PendingFile(std::string path, std::string temp, int fd)
      : path_(std::move(path)), temp_(std::move(temp)), fd_(fd) {}
  void discard() noexcept;

  std::string path_;
  std::string temp_;  // empty once committed, discarded or moved from
  int fd_ = -1;       // open until filled
};

/// Whether `name` is one that `PendingFile` gives the temporary file of a file named `base`:
/// `base`, ".tmp-" and six ASCII letters or digits. Such a file outlives its write only when the
/// process was ended during it.
bool IsTemporaryName(std::string_view name, std::string_view base);

/// `PendingFile::Write` followed by `Commit`.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode);

/// The whole content of the file at `path`. Errors read "open <path>: <reason>" or
/// "read <path>: <reason>" and carry the errno as identity.
Result<std::string> ReadFile(const std::string& path);

/// Creates `path` and every missing parent with `mode`. An existing directory is accepted as it
/// is; anything else in the way is an error "mkdir <path>: <reason>".
Result<void> MkdirAll(const std::string& path, unsigned mode);

/// The directory part of `path`: "." when it has none.
std::string DirName(const std::string& path);

}  // namespace vrx::fs
