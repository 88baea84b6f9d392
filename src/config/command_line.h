#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/config.h"

namespace vrx::config {

/// What the command line asks for beyond the built-in defaults; nothing given, nothing changes.
struct CommandLine {
  std::optional<std::string> MeshListen;         ///< --mesh-listen ADDR
  std::optional<std::string> APIListen;          ///< --api-listen ADDR
  std::optional<std::string> AgentListen;        ///< --agent-listen ADDR
  std::optional<std::string> DataDir;            ///< --data-dir DIR
  std::optional<MeshIO> MeshEngine;              ///< --mesh-io auto|io_uring|epoll (Linux only)
  std::optional<unsigned> MeshThreads;           ///< --mesh-threads N
  std::optional<std::size_t> APIMaxConnections;  ///< --api-max-connections N
  bool NoStatusPage = false;                     ///< --no-ui
  /// --make-credential ROLE: write a new credential for "viewer" or "operator", print it, end.
  std::optional<std::string> MakeCredential;
  bool Service = false;         ///< --service: started by the Windows service control manager
  bool InstallService = false;  ///< --install-service (Windows only)
  bool RemoveService = false;   ///< --remove-service (Windows only)
  /// The arguments that the installed service's command line carries: all but --install-service.
  std::vector<std::string> ServiceArgs;
};

/// The process ends at once, before anything is created: after --help or --version (status 0,
/// the text on standard output) or a bad flag or value (status 2, one line on standard error,
/// the same whether or not --help or --version came with it).
struct ExitNow {
  int Status = 0;
  std::string Text;  ///< what to print, ending in a line end
};

/// Reads the arguments (without the program name). Listen addresses are checked here, so that a
/// bad one is a usage error rather than a failure after the data directory was made. `version` is
/// what --version prints; by default the version line alone.
std::variant<CommandLine, ExitNow> ParseCommandLine(const std::vector<std::string>& args,
                                                    const std::string& version = "");

/// The first line of --version: "VRX Relay 0.1.0".
std::string VersionLine();

/// Where the credential of `role` ("viewer" or "operator") is kept.
const std::string& RoleCredentialPath(const Config& cfg, std::string_view role);

/// `cfg` with the command line's choices in place of the defaults: the listen addresses, the
/// data directory with the three files in it, the mesh engine and its threads.
Config Apply(Config cfg, const CommandLine& flags);

}  // namespace vrx::config
