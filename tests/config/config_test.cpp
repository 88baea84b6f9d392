// Defaults, the data directory and the token store, against a temporary home directory.
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/file.h"
#include "config/command_line.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "support/file_mode.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vrx::config {
namespace {

namespace fsys = std::filesystem;

// Points the home directory somewhere for one test and puts it back afterwards.
class HomeGuard : public test::ScopedEnv {
 public:
  explicit HomeGuard(const std::optional<std::string>& value)
      : ScopedEnv(platform::HomeVariable, value) {}
};

#ifdef _WIN32
const std::string kHome = "C:\\Users\\operator";
const std::string kNoHome = "%userprofile% is not defined";
std::string inData(const std::string& name) { return ".vrx-relay\\" + name; }
#else
const std::string kHome = "/home/operator";
const std::string kNoHome = "$HOME is not defined";
std::string inData(const std::string& name) { return ".vrx-relay/" + name; }
#endif

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string readFile(const std::string& path) {
  return fs::ReadFile(path).value_or("<unreadable>");
}

bool isToken(const std::string& t) {
  return t.size() == 64 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(DefaultConfigTest, TheTenDefaults) {
  const HomeGuard home(kHome);
  const Config cfg = DefaultConfig();
  EXPECT_EQ(cfg.ListenAddr, "0.0.0.0:8444");
  EXPECT_EQ(cfg.MeshPort, 5355);
  EXPECT_EQ(cfg.NodeName, "VRX-Relay");
  EXPECT_EQ(cfg.MeshID, "mesh-alpha");
  EXPECT_EQ(cfg.Version, "0.1.0");
  const std::string sep(1, platform::PathSeparator);
  EXPECT_EQ(cfg.TLSCert, kHome + sep + inData("tls-cert.pem"));
  EXPECT_EQ(cfg.TLSKey, kHome + sep + inData("tls-key.pem"));
  EXPECT_EQ(cfg.TokenPath, kHome + sep + inData("api-token"));
  EXPECT_EQ(cfg.WireGuardPort, 51820);
  EXPECT_EQ(cfg.WireGuardIP, "10.73.0.1/24");
}

TEST(DefaultConfigTest, WithoutAHomeThePathsAreRelative) {
  for (const std::optional<std::string>& value : {std::optional<std::string>{}, {""}}) {
    const HomeGuard home(value);
    const Config cfg = DefaultConfig();
    EXPECT_EQ(cfg.TokenPath, inData("api-token"));
    EXPECT_EQ(cfg.TLSCert, inData("tls-cert.pem"));
    const auto dir = EnsureConfigDir();
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().Message(), "config: cannot determine home directory: " + kNoHome);
  }
}

TEST(EnsureConfigDirTest, CreatesOwnerOnlyAndKeepsAnExistingMode) {
  test::TempDir tmp;
  const HomeGuard home(tmp.Path().string());
  const auto dir = EnsureConfigDir();
  ASSERT_TRUE(dir.has_value()) << dir.error().Message();
  EXPECT_EQ(*dir, tmp / ".vrx-relay");
  test::ExpectMode(*dir, 0700);

  test::SetMode(*dir, 0755);
  ASSERT_TRUE(EnsureConfigDir().has_value());
  test::ExpectMode(*dir, 0755);
}

TEST(EnsureConfigDirTest, AMissingHomeIsCreatedAndAFileInTheWayIsAnError) {
  test::TempDir tmp;
  {
    const HomeGuard home(tmp / "not/yet");
    const auto dir = EnsureConfigDir();
    ASSERT_TRUE(dir.has_value());
    EXPECT_TRUE(fsys::is_directory(*dir));
  }
  writeFile(tmp / ".vrx-relay", "a file, not a directory");
  const HomeGuard home(tmp.Path().string());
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
  if (GetParam().stored) {
    writeFile(path, *GetParam().stored);
    test::SetMode(path, 0640);
  }
  const auto token = LoadAPIToken(path);
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  if (GetParam().kept) {
    EXPECT_EQ(*token, *GetParam().stored);
  } else {
    EXPECT_TRUE(isToken(*token)) << *token;
  }
  // A new file is the owner's alone; one that was there keeps the mode it had, replaced or not.
  test::ExpectMode(path, GetParam().stored ? 0640U : 0600U);
  EXPECT_EQ(readFile(path), *token);
  // The next start gets the same token and leaves the file alone.
  EXPECT_EQ(LoadAPIToken(path).value_or(""), *token);
}

// A reload takes the same files, but one it cannot use is an error, and stays as it was.
TEST_P(LoadAPITokenTest, AReloadReadsButNeverReplaces) {
  test::TempDir tmp;
  const std::string path = tmp / "api-token";
  if (GetParam().stored) writeFile(path, *GetParam().stored);
  const auto token = ReadAPIToken(path);
  if (GetParam().kept) {
    ASSERT_TRUE(token.has_value()) << token.error().Message();
    EXPECT_EQ(*token, *GetParam().stored);
  } else if (GetParam().stored) {
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().Message(),
              fmt::format("config: token in {} is {} bytes long, shorter than 32", path,
                          GetParam().stored->size()));
    EXPECT_EQ(readFile(path), *GetParam().stored);
  } else {
    ASSERT_FALSE(token.has_value());
    EXPECT_THAT(token.error().Message(), ::testing::StartsWith("config: failed to read token: "));
    EXPECT_FALSE(fsys::exists(path));
  }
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
  test::ExpectMode(tmp / "a", 0700);
  test::ExpectMode(tmp / "a/b", 0700);
  test::ExpectMode(path, 0600);
}

TEST(LoadAPITokenTest, ADirectoryInPlaceOfTheFileIsAnErrorAndStays) {
  test::TempDir tmp;
  const std::string path = tmp / "api-token";
  fsys::create_directory(path);
  const auto token = LoadAPIToken(path);
  ASSERT_FALSE(token.has_value());
#ifdef _WIN32
  // Windows refuses to open a directory as a file at all.
  EXPECT_EQ(token.error().Message(),
            "config: failed to read token: open " + path + ": Permission denied");
#else
  EXPECT_EQ(token.error().Message(),
            "config: failed to read token: read " + path + ": Is a directory");
#endif
  EXPECT_TRUE(fsys::is_directory(path));
}

TEST(GenerateAPITokenTest, ReplacesAtomicallyKeepsTheModeAndLeavesNoTemporaryFile) {
  test::TempDir tmp;
  const std::string path = tmp / "api-token";
  writeFile(path, "old");
  test::SetMode(path, 0640);  // the operator's choice: a group may read the token
  const auto a = GenerateAPIToken(path);
  const auto b = GenerateAPIToken(path);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(readFile(path), *b);
  test::ExpectMode(path, 0640);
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

struct FlagsCase {
  std::vector<std::string> args;
  std::optional<int> exitStatus;   // nothing: the process runs
  std::string mesh, api, dataDir;  // the settings then
  bool statusPage = true;
  /// A usage error beside --help or --version: the arguments that give the same line alone.
  std::vector<std::string> sameErrorAs = {};
  unsigned meshThreads = 0;  // 0: one per usable CPU
};

TEST(CommandLineTest, FlagsReplaceDefaultsAndMistakesEndTheProcess) {
  const HomeGuard home(kHome);
  const Config defaults = DefaultConfig();
  const FlagsCase cases[] = {
      {{}, std::nullopt, "0.0.0.0:5355", "0.0.0.0:8444", ""},
      {{"--mesh-listen", "127.0.0.1:0", "--api-listen", "[::1]:9443"},
       std::nullopt,
       "127.0.0.1:0",
       "[::1]:9443",
       ""},
      {{"--data-dir", "relay-state"}, std::nullopt, "0.0.0.0:5355", "0.0.0.0:8444", "relay-state"},
      {{"--no-ui"}, std::nullopt, "0.0.0.0:5355", "0.0.0.0:8444", "", false},
      {{"--no-ui", "off"}, 2, "", "", ""},
      {{"--mesh-threads", "3"}, std::nullopt, "0.0.0.0:5355", "0.0.0.0:8444", "", true, {}, 3},
      {{"--mesh-threads", "1"}, std::nullopt, "0.0.0.0:5355", "0.0.0.0:8444", "", true, {}, 1},
      {{"--mesh-threads", "1024"},
       std::nullopt,
       "0.0.0.0:5355",
       "0.0.0.0:8444",
       "",
       true,
       {},
       1024},
      {{"--mesh-threads", "0"}, 2, "", "", ""},
      {{"--mesh-threads", "1025"}, 2, "", "", ""},
      {{"--mesh-threads", "-2"}, 2, "", "", ""},
      {{"--mesh-threads", "two"}, 2, "", "", ""},
      {{"--mesh-threads"}, 2, "", "", ""},
      {{"--help"}, 0, "", "", ""},
      {{"--version"}, 0, "", "", ""},
      {{"--mesh-listen"}, 2, "", "", ""},
      {{"--mesh-listen", "5355"}, 2, "", "", ""},
      {{"--api-listen", "host:port"}, 2, "", "", ""},
      {{"--data-dir", ""}, 2, "", "", ""},
      {{"--unknown"}, 2, "", "", ""},
      {{"positional"}, 2, "", "", ""},
      // A mistake wins over --help and --version, wherever it stands.
      {{"--version", "--bogus"}, 2, "", "", "", true, {"--bogus"}},
      {{"--bogus", "--help"}, 2, "", "", "", true, {"--bogus"}},
      {{"-h", "positional"}, 2, "", "", "", true, {"positional"}},
      {{"--version", "--mesh-listen", "bad"}, 2, "", "", "", true, {"--mesh-listen", "bad"}},
      {{"--api-listen", "host:port", "--help"}, 2, "", "", "", true, {"--api-listen", "host:port"}},
      {{"--help", "--data-dir", ""}, 2, "", "", "", true, {"--data-dir", ""}},
      {{"--version", "--mesh-listen"}, 2, "", "", "", true, {"--mesh-listen"}},
      {{"--help", "--no-ui", "off"}, 2, "", "", "", true, {"--no-ui", "off"}},
      {{"--mesh-threads", "0", "--version"}, 2, "", "", "", true, {"--mesh-threads", "0"}},
      // Good options beside them change nothing.
      {{"--no-ui", "--help", "--mesh-listen", "127.0.0.1:0"}, 0, "", "", ""},
      {{"--data-dir", "relay-state", "--version"}, 0, "", "", ""},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.args);
    const auto parsed = ParseCommandLine(c.args);
    if (c.exitStatus) {
      const auto* exitNow = std::get_if<ExitNow>(&parsed);
      ASSERT_NE(exitNow, nullptr) << label;
      EXPECT_EQ(exitNow->Status, *c.exitStatus) << label;
      // Usage errors are one line; help and version may be longer.
      EXPECT_TRUE(exitNow->Text.ends_with("\n")) << label;
      if (*c.exitStatus != 0) {
        EXPECT_EQ(std::count(exitNow->Text.begin(), exitNow->Text.end(), '\n'), 1) << label;
      }
      if (!c.sameErrorAs.empty()) {
        const auto alone = ParseCommandLine(c.sameErrorAs);
        ASSERT_TRUE(std::holds_alternative<ExitNow>(alone)) << label;
        EXPECT_EQ(exitNow->Text, std::get<ExitNow>(alone).Text) << label;
      }
      continue;
    }
    const auto* flags = std::get_if<CommandLine>(&parsed);
    ASSERT_NE(flags, nullptr) << label << ": " << std::get<ExitNow>(parsed).Text;
    const Config cfg = Apply(defaults, *flags);
    EXPECT_EQ(cfg.MeshListenAddr, c.mesh) << label;
    EXPECT_EQ(cfg.ListenAddr, c.api) << label;
    EXPECT_EQ(cfg.DataDir, c.dataDir) << label;
    EXPECT_EQ(cfg.StatusPage, c.statusPage) << label;
    EXPECT_EQ(cfg.MeshThreads, c.meshThreads) << label;
    if (!c.dataDir.empty()) {
      EXPECT_EQ(cfg.TokenPath, JoinPath(c.dataDir, "api-token")) << label;
      EXPECT_EQ(cfg.TLSKey, JoinPath(c.dataDir, "tls-key.pem")) << label;
    } else {
      EXPECT_EQ(cfg.TokenPath, defaults.TokenPath) << label;
    }
  }
}

TEST(EnsureConfigDirTest, AGivenDataDirectoryNeedsNoHome) {
  test::TempDir tmp;
  const HomeGuard home(std::nullopt);
  Config cfg = DefaultConfig();
  UseDataDir(cfg, tmp / "x/y");
  const auto dir = EnsureConfigDir(cfg);
  ASSERT_TRUE(dir.has_value()) << dir.error().Message();
  EXPECT_EQ(*dir, tmp / "x/y");
  EXPECT_TRUE(fsys::is_directory(*dir));
  test::ExpectMode(*dir, 0700);
}

}  // namespace
}  // namespace vrx::config
