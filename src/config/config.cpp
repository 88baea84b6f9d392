#include "config/config.h"

#include <cerrno>

#include "common/file.h"
#include "common/random.h"
#include "common/version.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace vrx::config {

namespace {

constexpr const char* kDataDirName = ".vrx-relay";
constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kMinTokenLength = 32;

void putFilesIn(Config& cfg, const std::string& dir) {
  cfg.TLSCert = JoinPath(dir, "tls-cert.pem");
  cfg.TLSKey = JoinPath(dir, "tls-key.pem");
  cfg.TokenPath = JoinPath(dir, "api-token");
  cfg.ViewerCredentialPath = JoinPath(dir, "viewer-token");
  cfg.OperatorCredentialPath = JoinPath(dir, "operator-token");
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

Result<std::optional<std::string>> ReadRoleCredential(const std::string& path) {
  auto content = fs::ReadFile(path);
  if (!content && content.error().Is(std::error_code(ENOENT, std::generic_category()))) {
    return std::optional<std::string>();
  }
  auto credential = ReadAPIToken(path);
  if (!credential) return Fail(credential.error());
  return std::optional<std::string>(std::move(*credential));
}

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
