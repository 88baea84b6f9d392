/*
 * Turns the argument list into either a set of explicit choices or a text and status to end with,
 * and lays such choices over a `Config`. `ParseCommandLine` has CLI11 fill a `CommandLine`, then
 * makes the checks that span options or need the address parser. A mistake returns through
 * `usageError` before --version or --help is answered. An option that was not given leaves its
 * optional empty, and `Apply` copies only what holds a value, so the built-in settings show
 * through everywhere else.
 */
#include "config/command_line.h"

#include <CLI/CLI.hpp>

#include "common/address.h"
#include "common/version.h"
#include "platform/service.h"

namespace vrx::config {

namespace {

constexpr const char* kProgram = "vrx-relay";
// Far more than any host has CPUs: a bound on a mistyped count, not on the machine.
constexpr unsigned kMaxMeshThreads = 1024;
// Far more than descriptors a process gets: again a bound on a mistyped count.
constexpr std::size_t kMaxAPIConnections = 10'000'000;

// Status 2 sets a usage error apart from the 0 of --help and --version. For an empty directory the
// text reads "vrx-relay: --data-dir: empty directory (see vrx-relay --help)" and a line end.
ExitNow usageError(const std::string& why) {
  return ExitNow{.Status = 2,
                 .Text = fmt::format("{}: {} (see {} --help)\n", kProgram, why, kProgram)};
}

}  // namespace

std::string VersionLine() { return fmt::format("VRX Relay {}", vrx::Version); }

std::variant<CommandLine, ExitNow> ParseCommandLine(const std::vector<std::string>& args,
                                                    const std::string& version) {
  CommandLine flags;
  const Config defaults = DefaultConfig();  // the help shows the built-in values, not copies
  CLI::App app{
      "VRX Relay: a mesh relay with an HTTPS management API. Without options it runs "
      "with its built-in settings.",
      kProgram};
  // --help and --version are plain flags, answered only once everything else has been read:
  // CLI11's own would end the parse at once, and a mistake beside them would go unreported.
  bool wantHelp = false;
  bool wantVersion = false;
  // Called without a name, this removes the help flag CLI11 adds by itself. With that one still in
  // place, adding "-h,--help" below would throw for a duplicate name.
  app.set_help_flag();
  app.add_flag("-h,--help", wantHelp, "Print this help message and exit");
  app.add_flag("--version", wantVersion,
               "Print the version, the commit and the libraries, and exit");
  app.add_option("--mesh-listen", flags.MeshListen,
                 fmt::format("Address of the mesh listener (default {}; port 0 picks a free one)",
                             defaults.MeshListenAddr))
      ->type_name("ADDR");
  app.add_option("--api-listen", flags.APIListen,
                 fmt::format("Address of the HTTPS API (default {}; port 0 picks a free one)",
                             defaults.ListenAddr))
      ->type_name("ADDR");
  app.add_option("--agent-listen", flags.AgentListen,
                 "Address of the capacity agent, which answers each connection with the room "
                 "left as a load balancer's agent check reads it (default: off)")
      ->type_name("ADDR");
  app.add_option("--data-dir", flags.DataDir,
                 "Directory of the API token, certificate and key (default ~/.vrx-relay)")
      ->type_name("DIR");
  // The check accepts the two role names exactly as spelled. `RoleCredentialPath` relies on it,
  // since it does not reject an unknown role itself.
  app.add_option(
         "--make-credential", flags.MakeCredential,
         "Write a new credential for ROLE (viewer or operator) to the data directory, print "
         "it on standard output, and exit; a running relay takes it at its next SIGHUP")
      ->type_name("ROLE")
      ->check(CLI::IsMember({"viewer", "operator"}));
  app.add_flag("--no-ui", flags.NoStatusPage,
               "Serve no status page: /ui/ answers as any unknown path does");
  // Declared outside the Linux block so that the conversion further down compiles everywhere. On
  // other platforms nothing fills it, --mesh-io is an unknown option, and `MeshEngine` stays
  // empty.
  std::optional<std::string> meshIO;
#ifdef __linux__
  app.add_option("--mesh-io", meshIO,
                 "How mesh connections are read: io_uring, epoll, or auto, which takes io_uring "
                 "unless the kernel refuses it (default auto)")
      ->type_name("ENGINE")
      ->check(CLI::IsMember({"auto", "io_uring", "epoll"}));
#endif
  // The range includes both ends, so 0 is refused although `Config` uses it for one thread per
  // CPU. That choice is made by leaving the option out.
  app.add_option("--mesh-threads", flags.MeshThreads,
                 "Threads that serve the mesh connections, each with its own ring on io_uring "
                 "(default: one per CPU the process may use, by its CPU affinity and cgroup CPU "
                 "quota)")
      ->type_name("N")
      ->check(CLI::Range(1U, kMaxMeshThreads));
  // Both bounds must have the same type for `CLI::Range` to deduce it, hence the explicit
  // `std::size_t{1}` beside the constant.
  app.add_option("--api-max-connections", flags.APIMaxConnections,
                 fmt::format("API connections open at once; past it a new one is closed as soon as "
                             "accepted, and counted (default {})",
                             defaults.API.MaxConnections))
      ->type_name("N")
      ->check(CLI::Range(std::size_t{1}, kMaxAPIConnections));
  // Where the platform has no service control these flags are not registered: giving one is a
  // usage error, and the three booleans stay false.
  if constexpr (platform::HasServiceControl) {
    app.add_flag("--install-service", flags.InstallService,
                 "Install the relay as the Windows service vrx-relay, started at boot with the "
                 "other options given (the data directory %ProgramData%\\vrx-relay unless "
                 "--data-dir says otherwise), and exit; from an administrator's console");
    app.add_flag("--remove-service", flags.RemoveService,
                 "Stop and remove the Windows service vrx-relay, and exit; from an "
                 "administrator's console");
    app.add_flag("--service", flags.Service,
                 "Run as the Windows service (what the installed service's command line says; the "
                 "log then goes to vrx-relay.log in the data directory)");
  }

  // CLI11 takes the arguments last to first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    // The options hold references to `flags`, `meshIO` and the two local booleans, and this call
    // fills them. None of them may be read for an answer before it. Unknown options, unconvertible
    // numbers and failed checks all arrive as `CLI::ParseError`.
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    return usageError(e.what());
  }

  // Only the verdict of the parser is used: the text is kept as typed, and the listeners get it
  // later. With several bad addresses the first in this order is the one reported.
  for (const auto& [flag, value] :
       {std::pair{"--mesh-listen", flags.MeshListen}, std::pair{"--api-listen", flags.APIListen},
        std::pair{"--agent-listen", flags.AgentListen}}) {
    if (!value) continue;
    if (auto parsed = net::ParseListenAddress(*value); !parsed) {
      return usageError(fmt::format("{} {}: {}", flag, *value, parsed.error()));
    }
  }
  // An empty `DataDir` in `Config` means "look under the home directory", so an explicitly empty
  // value let through here would quietly select the default place.
  if (flags.DataDir && flags.DataDir->empty()) return usageError("--data-dir: empty directory");
  // Each flag counts as 0 or 1, so one alone gives 1 and passes, while --service with
  // --remove-service gives 2 and is refused.
  if (int{flags.Service} + int{flags.InstallService} + int{flags.RemoveService} > 1) {
    return usageError("--service, --install-service and --remove-service exclude each other");
  }
  // Copies the raw arguments in their order, so an option and its separate value stay neighbours:
  // "--install-service --data-dir D" leaves "--data-dir D".
  for (const auto& a : args) {
    if (a != "--install-service") flags.ServiceArgs.push_back(a);
  }
  // Comes before the help, so --version wins when both are given.
  if (wantVersion) {
    return ExitNow{.Status = 0, .Text = (version.empty() ? VersionLine() : version) + "\n"};
  }
  if (wantHelp) return ExitNow{.Status = 0, .Text = app.help()};
  // The membership check has left three possible words, so the last branch stands for "auto"
  // alone.
  if (meshIO) {
    flags.MeshEngine = *meshIO == "io_uring" ? MeshIO::IoUring
                       : *meshIO == "epoll"  ? MeshIO::Epoll
                                             : MeshIO::Auto;
  }
  return flags;
}

// Any role but "operator" yields the viewer's path, so callers must pass a known role. The result
// refers into `cfg` and must not outlive it; a temporary `Config` would leave it dangling.
const std::string& RoleCredentialPath(const Config& cfg, std::string_view role) {
  return role == "operator" ? cfg.OperatorCredentialPath : cfg.ViewerCredentialPath;
}

// Works on its own copy of `cfg`. --data-dir replaces the directory and all the file paths in it
// through `UseDataDir`, and --no-ui can only turn the page off. --make-credential and the service
// flags have no place in `Config`; the caller acts on them.
Config Apply(Config cfg, const CommandLine& flags) {
  if (flags.MeshListen) cfg.MeshListenAddr = *flags.MeshListen;
  if (flags.APIListen) cfg.ListenAddr = *flags.APIListen;
  if (flags.AgentListen) cfg.AgentListenAddr = *flags.AgentListen;
  if (flags.DataDir) UseDataDir(cfg, *flags.DataDir);
  if (flags.MeshEngine) cfg.MeshEngine = *flags.MeshEngine;
  if (flags.MeshThreads) cfg.MeshThreads = *flags.MeshThreads;
  if (flags.APIMaxConnections) cfg.API.MaxConnections = *flags.APIMaxConnections;
  if (flags.NoStatusPage) cfg.StatusPage = false;
  return cfg;
}

}  // namespace vrx::config
