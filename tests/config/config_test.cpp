// Defaults, the data directory and the token store, against a temporary home directory.
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/file.h"
#include "support/temp_dir.h"

namespace vrx::config {
namespace {

namespace fsys = std::filesystem;

// Points HOME somewhere for one test and puts it back afterwards.
class HomeGuard {
 public:
  explicit HomeGuard(const char* value) {
    if (const char* old = std::getenv("HOME")) saved_ = old;
    if (value == nullptr) {
      ::unsetenv("HOME");
    } else {
      ::setenv("HOME", value, 1);
    }
  }
  ~HomeGuard() {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  HomeGuard(const HomeGuard&) = delete;
  HomeGuard& operator=(const HomeGuard&) = delete;

 private:
  std::optional<std::string> saved_;
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string readFile(const std::string& path) {
  return fs::ReadFile(path).value_or("<unreadable>");
}

bool isToken(const std::string& t) {
  return t.size() == 64 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(JoinPathTest, Table) {
  struct Case {
    const char* dir;
    const char* name;
    const char* out;
  };
  const Case cases[] = {
      {"/home/op", ".vrx-relay", "/home/op/.vrx-relay"},
      {"/home/op/", ".vrx-relay", "/home/op/.vrx-relay"},
      {"/home//op/./x/..", ".vrx-relay", "/home/op/.vrx-relay"},
      {".", ".vrx-relay", ".vrx-relay"},
      {"", ".vrx-relay", ".vrx-relay"},
      {"rel/dir", "api-token", "rel/dir/api-token"},
      {"../up", "f", "../up/f"},
      {"/..", "f", "/f"},
      {"a", "../..", ".."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinPath(c.dir, c.name), c.out) << c.dir << " + " << c.name;
  }
}

TEST(DefaultConfigTest, TheTenDefaults) {
  const HomeGuard home("/home/operator");
  const Config cfg = DefaultConfig();
  EXPECT_EQ(cfg.ListenAddr, "0.0.0.0:8444");
  EXPECT_EQ(cfg.MeshPort, 5355);
  EXPECT_EQ(cfg.NodeName, "VRX-Relay");
  EXPECT_EQ(cfg.MeshID, "mesh-alpha");
  EXPECT_EQ(cfg.Version, "0.1.0");
  EXPECT_EQ(cfg.TLSCert, "/home/operator/.vrx-relay/tls-cert.pem");
  EXPECT_EQ(cfg.TLSKey, "/home/operator/.vrx-relay/tls-key.pem");
  EXPECT_EQ(cfg.TokenPath, "/home/operator/.vrx-relay/api-token");
  EXPECT_EQ(cfg.WireGuardPort, 51820);
  EXPECT_EQ(cfg.WireGuardIP, "10.73.0.1/24");
}

TEST(DefaultConfigTest, WithoutAHomeThePathsAreRelative) {
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    const HomeGuard home(value);
    const Config cfg = DefaultConfig();
    EXPECT_EQ(cfg.TokenPath, ".vrx-relay/api-token");
    EXPECT_EQ(cfg.TLSCert, ".vrx-relay/tls-cert.pem");
    const auto dir = EnsureConfigDir();
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().Message(),
              "config: cannot determine home directory: $HOME is not defined");
  }
}

TEST(EnsureConfigDirTest, CreatesOwnerOnlyAndKeepsAnExistingMode) {
  test::TempDir tmp;
  const HomeGuard home(tmp.Path().c_str());
  const auto dir = EnsureConfigDir();
  ASSERT_TRUE(dir.has_value()) << dir.error().Message();
  EXPECT_EQ(*dir, tmp / ".vrx-relay");
  EXPECT_EQ(modeOf(*dir), 0700U);

  ::chmod(dir->c_str(), 0755);
  ASSERT_TRUE(EnsureConfigDir().has_value());
  EXPECT_EQ(modeOf(*dir), 0755U);
}

TEST(EnsureConfigDirTest, AMissingHomeIsCreatedAndAFileInTheWayIsAnError) {
  test::TempDir tmp;
  {
    const HomeGuard home((tmp / "not/yet").c_str());
    const auto dir = EnsureConfigDir();
    ASSERT_TRUE(dir.has_value());
    EXPECT_TRUE(fsys::is_directory(*dir));
  }
  writeFile(tmp / ".vrx-relay", "a file, not a directory");
  const HomeGuard home(tmp.Path().c_str());
  const auto dir = EnsureConfigDir();
  ASSERT_FALSE(dir.has_value());
  EXPECT_THAT(dir.error().Message(),
              ::testing::StartsWith("config: cannot create config directory: mkdir "));
}

struct TokenCase {
  const char* name;
  std::optional<std::string> stored;  // nothing: no file
  bool kept;                          // the stored content is the token
  friend void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }
};

class LoadAPITokenTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(LoadAPITokenTest, ReadsOrReplaces) {
  test::TempDir tmp;
  const std::string path = tmp / "api-token";
  if (GetParam().stored) writeFile(path, *GetParam().stored);
  const auto token = LoadAPIToken(path);
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  if (GetParam().kept) {
    EXPECT_EQ(*token, *GetParam().stored);
  } else {
    EXPECT_TRUE(isToken(*token)) << *token;
    EXPECT_EQ(modeOf(path), 0600U);
  }
  EXPECT_EQ(readFile(path), *token);
  // The next start gets the same token and leaves the file alone.
  EXPECT_EQ(LoadAPIToken(path).value_or(""), *token);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadAPITokenTest,
    ::testing::Values(TokenCase{"missing", std::nullopt, false}, TokenCase{"empty", "", false},
                      TokenCase{"bytes_31", std::string(31, 'a'), false},
                      TokenCase{"bytes_32", std::string(32, 'b'), true},
                      TokenCase{"hex_with_line_end", std::string(64, 'c') + "\n", true},
                      TokenCase{"not_hex", "this is not hexadecimal, but long enough!", true},
                      TokenCase{"raw_bytes", std::string("\x00\xff", 2) + std::string(40, '\x01'),
                                true}),
    [](const auto& param) { return param.param.name; });

TEST(LoadAPITokenTest, AMissingDirectoryIsCreated) {
  test::TempDir tmp;
  const std::string path = tmp / "a/b/api-token";
  const auto token = LoadAPIToken(path);
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  EXPECT_TRUE(isToken(*token));
  EXPECT_EQ(modeOf(tmp / "a"), 0700U);
  EXPECT_EQ(modeOf(tmp / "a/b"), 0700U);
  EXPECT_EQ(modeOf(path), 0600U);
}

TEST(LoadAPITokenTest, ADirectoryInPlaceOfTheFileIsAnErrorAndStays) {
  test::TempDir tmp;
  const std::string path = tmp / "api-token";
  fsys::create_directory(path);
  const auto token = LoadAPIToken(path);
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().Message(),
            "config: failed to read token: read " + path + ": Is a directory");
  EXPECT_TRUE(fsys::is_directory(path));
}

TEST(GenerateAPITokenTest, ReplacesAtomicallyAndLeavesNoTemporaryFile) {
  test::TempDir tmp;
  const std::string path = tmp / "api-token";
  writeFile(path, "old");
  ::chmod(path.c_str(), 0644);
  const auto a = GenerateAPIToken(path);
  const auto b = GenerateAPIToken(path);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(readFile(path), *b);
  EXPECT_EQ(modeOf(path), 0600U);
  EXPECT_EQ(std::distance(fsys::directory_iterator(tmp.Path()), fsys::directory_iterator{}), 1);
}

TEST(GenerateAPITokenTest, AFileInPlaceOfTheDirectoryIsAnError) {
  test::TempDir tmp;
  writeFile(tmp / "blocker", "x");
  const auto token = GenerateAPIToken(tmp / "blocker/api-token");
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().Message(), "config: cannot create token directory: mkdir " +
                                         (tmp / "blocker") + ": Not a directory");
}

}  // namespace
}  // namespace vrx::config
