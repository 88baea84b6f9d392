#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/settings.h"

namespace vrx::config {

inline constexpr std::int64_t DefaultMeshPort = 5355;

/// The process settings: built-in defaults only.
struct Config {
  std::string ListenAddr;  ///< the management API's listen address
  std::int64_t MeshPort = DefaultMeshPort;
  std::string NodeName;
  std::string MeshID;
  std::string Version;
  std::string TLSCert;             ///< path of the API certificate
  std::string TLSKey;              ///< path of the API private key
  std::string TokenPath;           ///< path of the API token file
  std::int64_t WireGuardPort = 0;  ///< only reported at startup; nothing is configured
  std::string WireGuardIP;         ///< only reported at startup; nothing is configured

  // Beyond the ten: what the command line can change.
  std::string MeshListenAddr;   ///< the mesh listener's address: every IPv4 address, `MeshPort`
  std::string DataDir;          ///< set only when given: otherwise found under the home directory
  std::string AgentListenAddr;  ///< the capacity agent's address; empty: no agent
  /// Files of the credentials whose holders have at most the viewer or operator role.
  std::string ViewerCredentialPath;
  std::string OperatorCredentialPath;
  MeshIO MeshEngine = MeshIO::Auto;
  /// Mesh I/O threads (each with its ring on io_uring); 0: one per CPU the process may use.
  unsigned MeshThreads = 0;
  bool StatusPage = true;  ///< the status page under /ui/

  MeshSettings Mesh;
  HTTPSettings API;
  /// After a stop signal, how long requests in progress may take before the process ends.
  Duration ShutdownGrace = std::chrono::seconds(10);
};

/// The defaults, with the three files in the data directory (".vrx-relay" under the home
/// directory, or under the working directory when there is no home).
Config DefaultConfig();

/// Creates the data directory (mode 0700) when missing; returns its path. That is `cfg.DataDir`
/// when set, else ".vrx-relay" under the home directory.
Result<std::string> EnsureConfigDir(const Config& cfg = {});

/// Removes from the data directory `dir` the temporary files that an interrupted write of the
/// token, certificate or key left there: regular files named after one of the three, ".tmp-" and
/// six letters or digits. Nothing else is touched (no other name, no link, no directory, nothing
/// below `dir`), and what cannot be listed or removed stays. Returns the names removed, sorted.
std::vector<std::string> RemoveInterruptedWrites(const std::string& dir);

/// Puts the data directory, and with it the token, certificate and key files, at `dir`.
void UseDataDir(Config& cfg, const std::string& dir);

/// The token stored at `path` (its whole content, when at least 32 bytes), or a new one when the
/// file is missing or shorter.
Result<std::string> LoadAPIToken(const std::string& path);

/// The token stored at `path`, for a reload: unlike at startup nothing is generated, so a file
/// that is missing, unreadable or shorter than 32 bytes is an error that says which.
Result<std::string> ReadAPIToken(const std::string& path);

/// The credential stored at `path` for a role below admin: nothing when the file is missing (no
/// such credential), else as `ReadAPIToken` reads a token.
Result<std::optional<std::string>> ReadRoleCredential(const std::string& path);

/// A new 64-hex-digit token, stored at `path` through a temporary file, so that a crash never
/// leaves half a token behind: mode 0600 for a new file, a replaced one keeps its mode.
Result<std::string> GenerateAPIToken(const std::string& path);

/// `dir` and `name` joined by the platform's separator and cleaned: no doubled separators, no "."
/// elements, ".." resolved against the element before it.
std::string JoinPath(const std::string& dir, const std::string& name);

}  // namespace vrx::config
