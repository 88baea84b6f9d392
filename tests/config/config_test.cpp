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
#include "config/start_checks.h"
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
  // The variable's name comes from the platform layer, so the same tests steer the home lookup on
  // every system. The value is optional because a missing variable and an empty one are separate
  // cases.
  explicit HomeGuard(const std::optional<std::string>& value)
      : ScopedEnv(platform::HomeVariable, value) {}
};

#ifdef _WIN32
// Used just by tests that compare path strings; tests that create files take a temporary directory
// as home instead.
const std::string kHome = "C:\\Users\\operator";
// The reason that ends the error of EnsureConfigDir when no home can be found; it differs by
// platform because the variable does.
const std::string kNoHome = "%userprofile% is not defined";
// Gives the path relative to the home directory, so a test can put a home in front of it or
// compare it as it is.
std::string inData(const std::string& name) { return ".vrx-relay\\" + name; }
#else
const std::string kHome = "/home/operator";
const std::string kNoHome = "$HOME is not defined";
std::string inData(const std::string& name) { return ".vrx-relay/" + name; }
#endif

// Binary mode keeps a line feed one byte on Windows too, which the length and line-end cases
// depend on. The stream is a temporary, so the file is closed by the time the function returns. A
// failed write is not reported here and shows up in the checks that follow.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A failed read gives a marker text, so the caller's comparison fails with a readable message
// instead of ending in an exception.
std::string readFile(const std::string& path) {
  return fs::ReadFile(path).value_or("<unreadable>");
}

// The form of a generated token: exactly 64 lowercase hex digits. An uppercase digit or a trailing
// line end makes it false. Tokens read from a file need not look like this.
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
  // The separator between home and data directory comes from the platform, while the one inside
  // the data directory is written out in inData.
  const std::string sep(1, platform::PathSeparator);
  EXPECT_EQ(cfg.TLSCert, kHome + sep + inData("tls-cert.pem"));
  EXPECT_EQ(cfg.TLSKey, kHome + sep + inData("tls-key.pem"));
  EXPECT_EQ(cfg.TokenPath, kHome + sep + inData("api-token"));
  EXPECT_EQ(cfg.WireGuardPort, 51820);
  EXPECT_EQ(cfg.WireGuardIP, "10.73.0.1/24");
}

// DefaultConfig still returns usable settings without a home and leaves the complaint to
// EnsureConfigDir, which is where a start can report it.
TEST(DefaultConfigTest, WithoutAHomeThePathsAreRelative) {
  // Runs once with the variable missing and once with it empty; both must behave the same.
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

  // Widening the mode after the first call shows that a second call accepts the directory as it
  // stands and does not tighten it again.
  test::SetMode(*dir, 0755);
  ASSERT_TRUE(EnsureConfigDir().has_value());
  test::ExpectMode(*dir, 0755);
}

TEST(EnsureConfigDirTest, AMissingHomeIsCreatedAndAFileInTheWayIsAnError) {
  test::TempDir tmp;
  {
    // Neither level exists yet, so the home itself has to be created along with the data
    // directory. The inner block ends this guard before the next one is made.
    const HomeGuard home(tmp / "not/yet");
    const auto dir = EnsureConfigDir();
    ASSERT_TRUE(dir.has_value());
    EXPECT_TRUE(fsys::is_directory(*dir));
  }
  // The first half worked below "not/yet", so this name is still free directly under the temporary
  // directory and a plain file can take it.
  writeFile(tmp / ".vrx-relay", "a file, not a directory");
  const HomeGuard home(tmp.Path().string());
  const auto dir = EnsureConfigDir();
  ASSERT_FALSE(dir.has_value());
  // Just the start is compared; what follows "mkdir" is left open.
  EXPECT_THAT(dir.error().Message(),
              ::testing::StartsWith("config: cannot create config directory: mkdir "));
}

// One table serves three tests. Its rows fall into three groups: no file, a file whose content is
// refused, and a file whose content is the token. The tests differ in what they expect for the
// first two groups.
struct TokenCase {
  const char* name;
  std::optional<std::string> stored;  // nothing: no file
  bool kept;                          // the stored content is the token
  friend void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }
};

// Holds no state: each test makes its own temporary directory, so no file passes from one case to
// the next.
class LoadAPITokenTest : public ::testing::TestWithParam<TokenCase> {};

// LoadAPIToken must always end with a token here. For bytes_31 the stored 31 bytes are too few, so
// a generated token of 64 digits takes their place; bytes_32 just reaches the minimum and is
// returned unchanged.
TEST_P(LoadAPITokenTest, ReadsOrReplaces) {
  test::TempDir tmp;
  const std::string path = tmp / "api-token";
  if (GetParam().stored) {
    writeFile(path, *GetParam().stored);
    // 0640 differs from the 0600 of a new file, so the check below can tell a kept mode from a
    // fresh one.
    test::SetMode(path, 0640);
  }
  const auto token = LoadAPIToken(path);
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  if (GetParam().kept) {
    // The comparison is byte for byte: the line end in hex_with_line_end belongs to the token and
    // is not trimmed, which makes 65 bytes.
    EXPECT_EQ(*token, *GetParam().stored);
  } else {
    EXPECT_TRUE(isToken(*token)) << *token;
  }
  // A new file is the owner's alone; one that was there keeps the mode it had, replaced or not.
  test::ExpectMode(path, GetParam().stored ? 0640U : 0600U);
  // What the caller got must also be on disk, whether it was read or just generated; otherwise the
  // next start would use another token.
  EXPECT_EQ(readFile(path), *token);
  // The next start gets the same token and leaves the file alone.
  EXPECT_EQ(LoadAPIToken(path).value_or(""), *token);
}

// A reload takes the same files, but one it cannot use is an error, and stays as it was.
TEST_P(LoadAPITokenTest, AReloadReadsButNeverReplaces) {
  test::TempDir tmp;
  const std::string path = tmp / "api-token";
  if (GetParam().stored) writeFile(path, *GetParam().stored);
  // Takes the same path as LoadAPIToken but has no fallback: where that function would generate a
  // token, this one returns an error.
  const auto token = ReadAPIToken(path);
  if (GetParam().kept) {
    ASSERT_TRUE(token.has_value()) << token.error().Message();
    EXPECT_EQ(*token, *GetParam().stored);
  } else if (GetParam().stored) {
    ASSERT_FALSE(token.has_value());
    // The length in the message is that of the stored bytes, so bytes_31 reads "is 31 bytes long,
    // shorter than 32".
    EXPECT_EQ(token.error().Message(),
              fmt::format("config: token in {} is {} bytes long, shorter than 32", path,
                          GetParam().stored->size()));
    EXPECT_EQ(readFile(path), *GetParam().stored);
  } else {
    ASSERT_FALSE(token.has_value());
    EXPECT_THAT(token.error().Message(), ::testing::StartsWith("config: failed to read token: "));
    // Even a missing file is not created, so a failed reload leaves the directory as it was.
    EXPECT_FALSE(fsys::exists(path));
  }
}

// A role credential is read as a reload reads the token, but a missing file is no credential,
// not an error, at a start as at a reload.
TEST_P(LoadAPITokenTest, ARoleCredentialIsReadLikeATokenAndMayBeMissing) {
  test::TempDir tmp;
  const std::string path = tmp / "viewer-token";
  if (GetParam().stored) writeFile(path, *GetParam().stored);
  // The result has two layers: the outer one tells an error from success, the inner one tells a
  // credential from none. Both have to be checked before the text is used.
  const auto credential = ReadRoleCredential(path);
  if (!GetParam().stored) {
    ASSERT_TRUE(credential.has_value()) << credential.error().Message();
    // Success with an empty inner value: the caller can go on without this role.
    EXPECT_FALSE(credential->has_value());
    EXPECT_FALSE(fsys::exists(path));
  } else if (GetParam().kept) {
    ASSERT_TRUE(credential.has_value()) << credential.error().Message();
    EXPECT_EQ(credential->value_or(""), *GetParam().stored);
  } else {
    ASSERT_FALSE(credential.has_value());
    EXPECT_THAT(credential.error().Message(), ::testing::HasSubstr("shorter than 32"));
    // A short credential is left in place, as with a reload of the token; nothing is generated for
    // a role here.
    EXPECT_EQ(readFile(path), *GetParam().stored);
  }
}

// Length alone decides: 31 bytes are refused and 32 kept, and not_hex passes with its 41 bytes
// although it holds no hex token. raw_bytes gives its literal an explicit length of 2 because a
// zero byte would otherwise end it; with the 40 that follow it has 42 bytes. The case names become
// part of the test names, where GoogleTest takes just letters, digits and underscores.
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

// Both missing levels are created, and each gets the owner-only mode, not just the innermost one.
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

// A directory under the token's name is neither a missing file nor a short token, so it must not
// be replaced. Outside Windows the open succeeds and the read is what fails, hence the two
// messages.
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
  // Generating twice covers replacing a foreign file as well as a token the function wrote itself.
  const auto a = GenerateAPIToken(path);
  const auto b = GenerateAPIToken(path);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(readFile(path), *b);
  test::ExpectMode(path, 0640);
  // Counts the entries of the directory: one means that just the token is left and no temporary
  // file from either write.
  EXPECT_EQ(std::distance(fsys::directory_iterator(tmp.Path()), fsys::directory_iterator{}), 1);
}

// The parent of the token path is a regular file, so the directory step fails before any token is
// written, and the message names that parent and not the token.
TEST(GenerateAPITokenTest, AFileInPlaceOfTheDirectoryIsAnError) {
  test::TempDir tmp;
  writeFile(tmp / "blocker", "x");
  const auto token = GenerateAPIToken(tmp / "blocker/api-token");
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().Message(), "config: cannot create token directory: mkdir " +
                                         (tmp / "blocker") + ": Not a directory");
}

// exitStatus decides which fields are read. With a status, the test looks at it and sameErrorAs
// and ignores the settings, which is why those rows leave them blank; without one, it compares the
// settings.
struct FlagsCase {
  std::vector<std::string> args;
  std::optional<int> exitStatus;   // nothing: the process runs
  std::string mesh, api, dataDir;  // the settings then
  bool statusPage = true;
  /// A usage error beside --help or --version: the arguments that give the same line alone.
  std::vector<std::string> sameErrorAs = {};
  unsigned meshThreads = 0;  // 0: one per usable CPU
  // Taken from HTTPSettings itself, so rows that don't set the option follow the default if it
  // changes.
  std::size_t apiMaxConnections = HTTPSettings{}.MaxConnections;
};

// The rows mark the limits of each option. For --mesh-threads, 1 and 1024 pass while 0 and 1025
// end the process with status 2; for --api-max-connections, 1 and 20000 pass and 0 does not. A new
// option needs a row for its default effect, its bounds and a missing value.
TEST(CommandLineTest, FlagsReplaceDefaultsAndMistakesEndTheProcess) {
  // Fixes the home for the whole test, so the default paths stay the same for every row.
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
      {{"--api-max-connections", "1"},
       std::nullopt,
       "0.0.0.0:5355",
       "0.0.0.0:8444",
       "",
       true,
       {},
       0,
       1},
      {{"--api-max-connections", "20000"},
       std::nullopt,
       "0.0.0.0:5355",
       "0.0.0.0:8444",
       "",
       true,
       {},
       0,
       20000},
      {{"--api-max-connections", "0"}, 2, "", "", ""},
      {{"--api-max-connections", "-1"}, 2, "", "", ""},
      {{"--api-max-connections", "many"}, 2, "", "", ""},
      {{"--api-max-connections"}, 2, "", "", ""},
      {{"--help"}, 0, "", "", ""},
      {{"--version"}, 0, "", "", ""},
      {{"--mesh-listen"}, 2, "", "", ""},
      {{"--mesh-listen", "5355"}, 2, "", "", ""},
      {{"--api-listen", "host:port"}, 2, "", "", ""},
      {{"--data-dir", ""}, 2, "", "", ""},
      {{"--agent-listen", "host:port"}, 2, "", "", ""},
      {{"--agent-listen"}, 2, "", "", ""},
      {{"--make-credential", "admin"}, 2, "", "", ""},
      {{"--make-credential"}, 2, "", "", ""},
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
    // The rows have no names, so the printed arguments tell which one failed.
    const std::string label = ::testing::PrintToString(c.args);
    const auto parsed = ParseCommandLine(c.args);
    if (c.exitStatus) {
      // get_if gives null when parsing returned the other alternative. The ASSERT then leaves the
      // whole test, so later rows do not run.
      const auto* exitNow = std::get_if<ExitNow>(&parsed);
      ASSERT_NE(exitNow, nullptr) << label;
      EXPECT_EQ(exitNow->Status, *c.exitStatus) << label;
      // Usage errors are one line; help and version may be longer.
      EXPECT_TRUE(exitNow->Text.ends_with("\n")) << label;
      if (*c.exitStatus != 0) {
        EXPECT_EQ(std::count(exitNow->Text.begin(), exitNow->Text.end(), '\n'), 1) << label;
      }
      // Parses the mistake alone and asks for the same text. For example, "--version --bogus" must
      // report exactly what "--bogus" does, so neither option may hide a mistake or change its
      // line.
      if (!c.sameErrorAs.empty()) {
        const auto alone = ParseCommandLine(c.sameErrorAs);
        ASSERT_TRUE(std::holds_alternative<ExitNow>(alone)) << label;
        EXPECT_EQ(exitNow->Text, std::get<ExitNow>(alone).Text) << label;
      }
      continue;
    }
    const auto* flags = std::get_if<CommandLine>(&parsed);
    // The message is built just when the check fails. That matters because std::get would throw on
    // a successful parse, where no ExitNow is held.
    ASSERT_NE(flags, nullptr) << label << ": " << std::get<ExitNow>(parsed).Text;
    // Apply returns a new Config and leaves the defaults alone, so each row starts from the same
    // values and no option carries over to the next.
    const Config cfg = Apply(defaults, *flags);
    EXPECT_EQ(cfg.MeshListenAddr, c.mesh) << label;
    EXPECT_EQ(cfg.ListenAddr, c.api) << label;
    EXPECT_EQ(cfg.DataDir, c.dataDir) << label;
    EXPECT_EQ(cfg.StatusPage, c.statusPage) << label;
    EXPECT_EQ(cfg.MeshThreads, c.meshThreads) << label;
    EXPECT_EQ(cfg.API.MaxConnections, c.apiMaxConnections) << label;
    // --data-dir moves the files as well as the setting: token and key must then lie in the given
    // directory. Without it the token path has to remain the default.
    if (!c.dataDir.empty()) {
      EXPECT_EQ(cfg.TokenPath, JoinPath(c.dataDir, "api-token")) << label;
      EXPECT_EQ(cfg.TLSKey, JoinPath(c.dataDir, "tls-key.pem")) << label;
    } else {
      EXPECT_EQ(cfg.TokenPath, defaults.TokenPath) << label;
    }
  }
}

TEST(CommandLineTest, TheAgentAndTheRoleCredentials) {
  // No home is set up here because --data-dir decides the paths that are compared.
  const Config defaults = DefaultConfig();
  EXPECT_EQ(defaults.AgentListenAddr, "");  // off unless asked for
  const auto parsed = ParseCommandLine(
      {"--agent-listen", "127.0.1.1:5356", "--data-dir", "state", "--make-credential", "viewer"});
  const auto* flags = std::get_if<CommandLine>(&parsed);
  ASSERT_NE(flags, nullptr) << std::get<ExitNow>(parsed).Text;
  // Parsing just records the role that was asked for; the table above shows that "admin" is
  // refused with status 2.
  EXPECT_EQ(flags->MakeCredential, "viewer");
  const Config cfg = Apply(defaults, *flags);
  EXPECT_EQ(cfg.AgentListenAddr, "127.0.1.1:5356");
  // The credentials of both roles move with the data directory, like the token and the key.
  EXPECT_EQ(cfg.ViewerCredentialPath, JoinPath("state", "viewer-token"));
  EXPECT_EQ(cfg.OperatorCredentialPath, JoinPath("state", "operator-token"));
  // The lookup by role name must agree with the fields, or a credential would be made in one file
  // and read from another.
  EXPECT_EQ(RoleCredentialPath(cfg, "viewer"), cfg.ViewerCredentialPath);
  EXPECT_EQ(RoleCredentialPath(cfg, "operator"), cfg.OperatorCredentialPath);
}

TEST(EnsureConfigDirTest, AGivenDataDirectoryNeedsNoHome) {
  test::TempDir tmp;
  // Without a home the variant with no argument fails, so success here shows that the configured
  // directory is used and the home not consulted.
  const HomeGuard home(std::nullopt);
  Config cfg = DefaultConfig();
  // Must come before EnsureConfigDir, which creates the directory that the settings name.
  UseDataDir(cfg, tmp / "x/y");
  const auto dir = EnsureConfigDir(cfg);
  ASSERT_TRUE(dir.has_value()) << dir.error().Message();
  EXPECT_EQ(*dir, tmp / "x/y");
  EXPECT_TRUE(fsys::is_directory(*dir));
  test::ExpectMode(*dir, 0700);
}

// What an interrupted write can leave: only such names, as regular files right in the data
// directory, go; every other entry stays as it was.
TEST(ConfigRemoveInterruptedWritesTest, RemovesOnlyTheTemporaryFilesOfTheRelaysOwnFiles) {
  test::TempDir tmp;
  const std::string dir = tmp / "data";
  fsys::create_directories(dir + "/sub");
  const test::TempDir elsewhere;
  // Lies outside the data directory, so following the link instead of looking at it would show up
  // as a change here.
  const std::string target = elsewhere / "api-token";
  writeFile(target, "not ours to touch");

  // The kind says what to create under the name, and removed whether the cleanup may take it away.
  struct Entry {
    std::string name;
    enum { File, Directory, Link } kind;
    bool removed;
  };
  // A name qualifies when it is one of the relay's own file names, then ".tmp-", then exactly six
  // letters or digits, with nothing before or after. The rows that stay each break one part of
  // this, or have a fitting name but are not regular files.
  const std::vector<Entry> entries = {
      {"api-token.tmp-Ab12Cd", Entry::File, true},
      {"tls-key.pem.tmp-x9Y8z7", Entry::File, true},
      {"tls-cert.pem.tmp-000000", Entry::File, true},
      {"api-token.tmp-Ab12C", Entry::File, false},    // five after the mark
      {"api-token.tmp-Ab12Cd7", Entry::File, false},  // seven
      {"api-token.tmp-Ab.2Cd", Entry::File, false},
      {"api-token.tmp-", Entry::File, false},
      {"api-token", Entry::File, false},
      {"tls-key.pem", Entry::File, false},
      {"notes.txt.tmp-Ab12Cd", Entry::File, false},  // not a file of the relay's
      {"api-token.tmp-Ab12Cd.bak", Entry::File, false},
      {"old-api-token.tmp-Ab12Cd", Entry::File, false},
      {"tls-key.pem.tmp-dir123", Entry::Directory, false},
      {"api-token.tmp-lnk123", Entry::Link, false},
  };
  for (const auto& e : entries) {
    const std::string path = dir + "/" + e.name;
    switch (e.kind) {
      case Entry::File:
        // Each file holds its own name, so the check after the cleanup can tell that a survivor
        // was neither emptied nor swapped.
        writeFile(path, "left: " + e.name);
        break;
      case Entry::Directory:
        fsys::create_directory(path);
        break;
      case Entry::Link:
        if (test::kHasModes) fsys::create_symlink(target, path);  // Windows: no right to
        break;
    }
  }
  // The name itself would qualify; it has to survive because the cleanup does not descend into
  // subdirectories.
  const std::string nested = dir + "/sub/api-token.tmp-Ab12Cd";
  writeFile(nested, "below the data directory");

  // ElementsAre also fixes the order: the names come back sorted, with the certificate before the
  // key, although the entries above list the key first and directories are read in no set order.
  EXPECT_THAT(RemoveInterruptedWrites(dir),
              ::testing::ElementsAre("api-token.tmp-Ab12Cd", "tls-cert.pem.tmp-000000",
                                     "tls-key.pem.tmp-x9Y8z7"));
  for (const auto& e : entries) {
    const std::string path = dir + "/" + e.name;
    if (e.kind == Entry::Link && !test::kHasModes) continue;
    // symlink_status looks at the link itself. A plain exists would follow it and report on the
    // target instead.
    EXPECT_EQ(fsys::exists(fsys::symlink_status(path)), !e.removed) << e.name;
    if (e.kind == Entry::File && !e.removed) {
      EXPECT_EQ(readFile(path), "left: " + e.name);
    }
  }
  if (test::kHasModes) {
    EXPECT_TRUE(fsys::is_symlink(dir + "/api-token.tmp-lnk123"));
  }
  EXPECT_EQ(readFile(target), "not ours to touch");
  EXPECT_EQ(readFile(nested), "below the data directory");
  // Nothing left to remove, and a directory that is not there has nothing either.
  EXPECT_THAT(RemoveInterruptedWrites(dir), ::testing::IsEmpty());
  // A missing directory gives an empty list and no exception, so the cleanup can run before the
  // directory has been created.
  EXPECT_THAT(RemoveInterruptedWrites(tmp / "missing"), ::testing::IsEmpty());
}

// Long enough and free of blanks and control bytes, so a problem found in a test comes from what
// that test adds to it.
const std::string kHexToken(64, 'e');

// TokenProblem returns the end of a sentence about the token, or nothing when a request can carry
// it. The rows also fix which problem wins when there are several: a control byte before the line
// end is reported instead of the line end, and both come before the length. Tabs, blanks and bytes
// above ASCII are allowed.
TEST(ConfigTokenProblemTest, TokensThatNoRequestCanCarry) {
  // The length limits follow from this size. A token of 65536 - 25 = 65511 bytes passes and one of
  // 65512 does not. With a trailing blank the limit is lower: 65328 letters and the blank make
  // 65329 bytes and pass, while 65330 are too many.
  constexpr std::uint32_t kHead = 65536;
  struct Case {
    const char* name;
    std::string token;
    // Nothing means that the token can be used; otherwise this is the exact wording.
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {"hex", kHexToken, std::nullopt},
      {"printable_with_inner_blanks", "correct horse battery staple 42!", std::nullopt},
      {"leading_blank", " " + kHexToken, std::nullopt},
      {"inner_tab", "ab\tcd" + kHexToken, std::nullopt},
      {"not_ascii", kHexToken + "\xC3\xA9\xFF", std::nullopt},
      {"trailing_blank", kHexToken + " ", std::nullopt},  // HTTP/2 keeps it
      {"line_feed", kHexToken + "\n", "ends with a line feed"},
      {"crlf", kHexToken + "\r\n", "ends with a carriage return and a line feed"},
      {"cr", kHexToken + "\r", "ends with a carriage return"},
      {"two_line_feeds", kHexToken + "\n\n", "ends with 2 line feeds"},
      {"mixed_line_end", kHexToken + "\n\r\n", "ends with 3 line-end bytes"},
      {"nul", kHexToken.substr(0, 12) + std::string(1, '\0') + kHexToken.substr(12),
       "holds a control byte at offset 12"},
      {"inner_line_feed", "abcde\n" + kHexToken, "holds a control byte at offset 5"},
      {"escape_first", "\x1B" + kHexToken, "holds a control byte at offset 0"},
      {"del", kHexToken + "\x7F", "holds a control byte at offset 64"},
      {"control_then_line_feed", kHexToken + "\x01\n", "holds a control byte at offset 64"},
      {"longest", std::string(kHead - 25, 'a'), std::nullopt},
      {"one_too_long", std::string(kHead - 24, 'a'),
       "is 65512 bytes long, more than a 65536-byte request head can carry"},
      {"far_too_long", std::string(70000, 'a'),
       "is 70000 bytes long, more than a 65536-byte request head can carry"},
      {"control_beats_length", std::string(70000, 'a') + "\n", "ends with a line feed"},
      {"longest_trailing_blank", std::string(kHead - 208, 'a') + " ", std::nullopt},
      {"one_too_long_trailing_blank", std::string(kHead - 207, 'a') + "\t",
       "ends with a blank, which only HTTP/2 keeps, and is 65330 bytes long, more than a "
       "65536-byte HTTP/2 request head can carry"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TokenProblem(c.token, kHead), c.problem) << c.name;
    // TokenWarning puts the path and a consequence around the same problem text, so both functions
    // must agree on when there is nothing to say.
    const auto warning = TokenWarning("/data/api-token", c.token, kHead);
    if (c.problem) {
      EXPECT_EQ(warning, "Warning: API token in /data/api-token " + *c.problem +
                             ": the API will refuse every request")
          << c.name;
    } else {
      EXPECT_EQ(warning, std::nullopt) << c.name;
    }
  }
  // The bound is the one given.
  EXPECT_EQ(TokenProblem(std::string(999, 'a'), 1024), std::nullopt);
  // The same margin at another head size: 1024 - 25 = 999 bytes pass and 1000 do not, so no limit
  // is fixed in the code.
  EXPECT_EQ(TokenProblem(std::string(1000, 'a'), 1024),
            "is 1000 bytes long, more than a 1024-byte request head can carry");
}

// What counts depends on the kind of path. For a data directory or a certificate just write access
// is reported, for a secret read access too; execute bits alone never are, as 0711 and 0611 show.
TEST(ConfigModeWarningTest, SaysWhoMayReadOrWriteWhatShouldBeTheOwnersAlone) {
  struct Case {
    unsigned mode;
    Kept kept;
    std::optional<std::string> who;  // what follows the mode
  };
  // Equal rights are merged into "group and others", different ones get a clause each. As a
  // secret, 0646 gives the group 4 (read) and others 6 (read and write), hence two clauses; as a
  // certificate the reads drop out and "others may write it" is left.
  const Case cases[] = {
      {0700, Kept::DataDirectory, std::nullopt},
      {0755, Kept::DataDirectory, std::nullopt},  // others may look in, not change anything
      {0711, Kept::DataDirectory, std::nullopt},
      {0777, Kept::DataDirectory, "group and others may write it"},
      {01777, Kept::DataDirectory, "group and others may write it"},
      {0770, Kept::DataDirectory, "group may write it"},
      {0703, Kept::DataDirectory, "others may write it"},
      {0600, Kept::Secret, std::nullopt},
      {0400, Kept::Secret, std::nullopt},
      {0611, Kept::Secret, std::nullopt},
      {0644, Kept::Secret, "group and others may read it"},
      {0640, Kept::Secret, "group may read it"},
      {0604, Kept::Secret, "others may read it"},
      {0660, Kept::Secret, "group may read and write it"},
      {0622, Kept::Secret, "group and others may write it"},
      {0666, Kept::Secret, "group and others may read and write it"},
      {0646, Kept::Secret, "group may read it and others may read and write it"},
      {0662, Kept::Secret, "group may read and write it and others may write it"},
      {0600, Kept::Certificate, std::nullopt},
      {0644, Kept::Certificate, std::nullopt},  // nothing secret in a certificate
      {0666, Kept::Certificate, "group and others may write it"},
      {0664, Kept::Certificate, "group may write it"},
      {0646, Kept::Certificate, "others may write it"},
  };
  for (const auto& c : cases) {
    const auto warning = ModeWarning("/data/f", c.mode, c.kept);
    // The same mode appears with several kinds, so the label needs both. The kind is printed as a
    // number because fmt does not format a scoped enum by itself.
    const std::string label = fmt::format("{:04o} as {}", c.mode, static_cast<int>(c.kept));
    if (c.who) {
      // The mode is padded to four octal digits, so 0777 keeps its leading zero and 01777 shows as
      // 1777.
      EXPECT_EQ(warning, fmt::format("Warning: /data/f has mode {:04o}: {}", c.mode, *c.who))
          << label;
    } else {
      EXPECT_EQ(warning, std::nullopt) << label;
    }
  }
}

// The lines of a start, from the files as they are: the token's first, then each path whose
// mode lets others at it, in the order data directory, token, key, certificate.
TEST(ConfigStartWarningsTest, TheTokenThenEveryPathOthersMayGetAt) {
  test::TempDir tmp;
  Config cfg = DefaultConfig();
  const std::string dir = tmp / "data";
  // Moves the token, key and certificate paths under the temporary directory; the files written
  // below rely on it.
  UseDataDir(cfg, dir);
  ASSERT_TRUE(EnsureConfigDir(cfg).has_value());
  const std::string token = kHexToken + "\n";
  writeFile(cfg.TokenPath, token);
  writeFile(cfg.TLSKey, "key");
  writeFile(cfg.TLSCert, "certificate");
  // A new file's mode depends on the process's umask, so the modes are set by hand to start from a
  // state without warnings.
  for (const auto& path : {cfg.TokenPath, cfg.TLSKey, cfg.TLSCert}) test::SetMode(path, 0600);
  test::SetMode(dir, 0700);
  const std::string tokenLine = "Warning: API token in " + cfg.TokenPath +
                                " ends with a line feed: the API will refuse every request";
  EXPECT_THAT(StartWarnings(cfg, dir, token), ::testing::ElementsAre(tokenLine));
  // The file still ends with a line feed, yet no warning comes: the token is judged by the
  // argument, not by reading the file again.
  EXPECT_THAT(StartWarnings(cfg, dir, kHexToken), ::testing::IsEmpty());

  // The rest depends on permission bits, which have no effect where the platform lacks them.
  if (!test::kHasModes) return;
  test::SetMode(dir, 0777);
  test::SetMode(cfg.TokenPath, 0644);
  test::SetMode(cfg.TLSKey, 0640);
  test::SetMode(cfg.TLSCert, 0666);
  // Compares all five lines in order. The key's 0640 names just the group, and the certificate's
  // 0666 mentions writing alone, because reading a certificate is no problem.
  EXPECT_THAT(StartWarnings(cfg, dir, token),
              ::testing::ElementsAre(
                  tokenLine, "Warning: " + dir + " has mode 0777: group and others may write it",
                  "Warning: " + cfg.TokenPath + " has mode 0644: group and others may read it",
                  "Warning: " + cfg.TLSKey + " has mode 0640: group may read it",
                  "Warning: " + cfg.TLSCert + " has mode 0666: group and others may write it"));
  // A file that is not there (the key and certificate before their first start) says nothing.
  fsys::remove(cfg.TLSKey);
  fsys::remove(cfg.TLSCert);
  // The two lines left are for the directory (0777) and the token file (0644); the token passed in
  // is a good one and adds none.
  EXPECT_EQ(StartWarnings(cfg, dir, kHexToken).size(), 2U);
  test::SetMode(dir, 0700);
}

}  // namespace
}  // namespace vrx::config
