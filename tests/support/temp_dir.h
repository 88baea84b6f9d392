#pragma once

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

namespace vrx::test {

/// A fresh directory under the system's temporary directory, removed with all it holds.
class TempDir {
 public:
  TempDir() {
    // A name nobody has taken: create_directory reports whether this call made it.
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = "vrx-test-";
      for (int i = 0; i < 8; ++i) name += kChars[random() % (sizeof kChars - 1)];
      const auto path = std::filesystem::temp_directory_path() / name;
      if (std::filesystem::create_directory(path)) {
        path_ = path;
        return;
      }
    }
    throw std::runtime_error("no temporary directory could be made");
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& Path() const noexcept { return path_; }
  [[nodiscard]] std::string operator/(const std::string& name) const {
    return (path_ / name).string();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace vrx::test
