/*
 * Supplies the built-in settings and looks after the data directory and the secrets stored in it.
 * `DefaultConfig` and `UseDataDir` only compute paths; `EnsureConfigDir` is what creates the
 * directory. At startup `LoadAPIToken` may replace a missing or short token through
 * `GenerateAPIToken`, whereas `ReadAPIToken` and `ReadRoleCredential` never write. Failures come
 * back as errors with a "config:" prefix, except in the clean-up of temporary files, which skips
 * what it cannot handle.
 */
#include "config/config.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include "common/file.h"
#include "common/random.h"
#include "common/version.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace vrx::config {

namespace {

constexpr const char* kDataDirName = ".vrx-relay";
constexpr const char* kCertName = "tls-cert.pem";
constexpr const char* kKeyName = "tls-key.pem";
constexpr const char* kTokenName = "api-token";
constexpr const char* kViewerCredentialName = "viewer-token";
constexpr const char* kOperatorCredentialName = "operator-token";
// The files the relay writes through a temporary file beside them.
constexpr std::array<const char*, 5> kOwnFiles = {kTokenName, kCertName, kKeyName,
                                                  kViewerCredentialName, kOperatorCredentialName};
// Random bytes, written as two hex digits each: 32 bytes make a 64-character token, well above the
// minimum length below, so a generated token passes the next load.
constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kMinTokenLength = 32;

// Sets all five paths together, so that none is left pointing into a previous directory. `DataDir`
// itself is the caller's to set.
void putFilesIn(Config& cfg, const std::string& dir) {
  cfg.TLSCert = JoinPath(dir, kCertName);
  cfg.TLSKey = JoinPath(dir, kKeyName);
  cfg.TokenPath = JoinPath(dir, kTokenName);
  cfg.ViewerCredentialPath = JoinPath(dir, kViewerCredentialName);
  cfg.OperatorCredentialPath = JoinPath(dir, kOperatorCredentialName);
}

// The kind is tested first, so a link or directory with a matching name is not taken for a
// leftover.
bool isLeftover(const platform::DirEntry& entry) {
  if (entry.Kind != platform::EntryKind::File) return false;
  return std::any_of(kOwnFiles.begin(), kOwnFiles.end(),
                     [&](const char* base) { return fs::IsTemporaryName(entry.Name, base); });
}

}  // namespace

std::string JoinPath(const std::string& dir, const std::string& name) {
  return platform::JoinPath(dir, name);
}

Config DefaultConfig() {
  const auto home = platform::HomeDir();
  Config cfg;
  cfg.ListenAddr = "0.0.0.0:8444";
  cfg.MeshPort = DefaultMeshPort;
  cfg.MeshListenAddr = fmt::format("0.0.0.0:{}", cfg.MeshPort);
  cfg.NodeName = "VRX-Relay";
  cfg.MeshID = "mesh-alpha";
  cfg.Version = std::string(vrx::Version);
  cfg.WireGuardPort = 51820;
  cfg.WireGuardIP = "10.73.0.1/24";
  // DataDir stays empty: EnsureConfigDir looks the home directory up again, and fails without.
  putFilesIn(cfg, JoinPath(home ? *home : ".", kDataDirName));
  return cfg;
}

void UseDataDir(Config& cfg, const std::string& dir) {
  cfg.DataDir = dir;
  putFilesIn(cfg, dir);
}

// A missing home directory is an error only when `DataDir` is empty; a directory given explicitly
// never needs the lookup.
Result<std::string> EnsureConfigDir(const Config& cfg) {
  std::string dir = cfg.DataDir;
  if (dir.empty()) {
    const auto home = platform::HomeDir();
    if (!home) return Fail(home.error().Wrap("config: cannot determine home directory: "));
    dir = JoinPath(*home, kDataDirName);
  }
  if (auto made = fs::MkdirAll(dir, 0700); !made) {
    return Fail(made.error().Wrap("config: cannot create config directory: "));
  }
  return dir;
}

// The names are collected before the first removal, so deleting does not disturb the listing. Only
// files actually removed are returned.
std::vector<std::string> RemoveInterruptedWrites(const std::string& dir) {
  std::vector<platform::DirEntry> entries;
  if (platform::ListDirectory(dir, entries) != 0) return {};
  std::vector<std::string> removed;
  for (const auto& entry : entries) {
    if (isLeftover(entry) && platform::RemoveFile(JoinPath(dir, entry.Name)) == 0) {
      removed.push_back(entry.Name);
    }
  }
  std::sort(removed.begin(), removed.end());
  return removed;
}

// Only a missing or short file leads to a new token. Any other read error is returned, because
// generating then could overwrite a valid token that is merely unreadable. The length counts every
// byte: 31 characters and a line feed make 32 and are kept, 31 alone are replaced.
Result<std::string> LoadAPIToken(const std::string& path) {
  auto content = fs::ReadFile(path);
  if (!content) {
    if (content.error().Is(std::error_code(ENOENT, std::generic_category()))) {
      return GenerateAPIToken(path);
    }
    return Fail(content.error().Wrap("config: failed to read token: "));
  }
  // Taken as stored: not trimmed and not checked, so that any token an operator put there works.
  if (content->size() >= kMinTokenLength) return std::move(*content);
  return GenerateAPIToken(path);
}

Result<std::string> ReadAPIToken(const std::string& path) {
  auto content = fs::ReadFile(path);
  if (!content) return Fail(content.error().Wrap("config: failed to read token: "));
  if (content->size() < kMinTokenLength) {
    return Fail(Errorf("config: token in {} is {} bytes long, shorter than {}", path,
                       content->size(), kMinTokenLength));
  }
  return std::move(*content);
}

// The first read serves only to tell a missing file from the rest; `ReadAPIToken` then applies the
// length rule and words the errors. Callers must test twice: the result for failure, then the
// optional for absence.
Result<std::optional<std::string>> ReadRoleCredential(const std::string& path) {
  auto content = fs::ReadFile(path);
  if (!content && content.error().Is(std::error_code(ENOENT, std::generic_category()))) {
    return std::optional<std::string>();
  }
  auto credential = ReadAPIToken(path);
  if (!credential) return Fail(credential.error());
  return std::optional<std::string>(std::move(*credential));
}

// The random bytes come first, so a failure there leaves the disk untouched. The token is returned
// only after it was written, so no caller gets one that the file does not hold.
Result<std::string> GenerateAPIToken(const std::string& path) {
  auto token = RandomHex(kTokenBytes);
  if (!token) return Fail(token.error().Wrap("config: token generation failed: "));
  if (auto made = fs::MkdirAll(fs::DirName(path), 0700); !made) {
    return Fail(made.error().Wrap("config: cannot create token directory: "));
  }
  if (auto written = fs::WriteFileAtomic(path, *token, 0600); !written) {
    return Fail(written.error().Wrap("config: failed to write token: "));
  }
  return std::move(*token);
}

}  // namespace vrx::config
