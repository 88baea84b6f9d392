// The relay process: startup in a fixed order, node event lines, and an orderly stop on an
// interrupt or termination signal.
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/http2_session.h"
#include "api/server.h"
#include "api/tls_policy.h"
#include "build_info.h"
#include "common/address.h"
#include "common/asio_util.h"
#include "common/log.h"
#include "common/task_group.h"
#include "config/command_line.h"
#include "config/config.h"
#include "config/start_checks.h"
#include "platform/cpus.h"
#include "platform/platform.h"
#include "platform/service.h"
#include "platform/threads.h"
#include "relay/capacity.h"
#include "relay/server.h"

// GCC 12 at -O2 pairs a coroutine frame's class-specific operator delete with the global operator
// new after inlining, and warns; Asio allocates and frees the frame with its own matching pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vrx {
namespace {

namespace asio = boost::asio;

// How long the last lines may wait for standard error at the end of the process.
constexpr std::chrono::seconds kFinalLogWait{2};

// The I/O threads. The control plane (API, signals, the mesh listener and its heartbeat, node
// hooks) has a context and thread of its own, so that a ready API operation never waits behind a
// round of mesh reads. The mesh connections are spread over one context per CPU the process may
// use (or as many as asked), each run by one thread: a connection then needs no strand, and its
// completions never cross threads. On io_uring each mesh context has its ring, reaped by that
// same thread, so that the data plane has no more busy threads than CPUs: the ring takes its
// completions in turns on a timer of the context, between the context's other handlers, and
// waits in the kernel only while its receives come back full.
class IoThreads {
  // Pending operations cross contexts (an accept on the control context makes a socket of a mesh
  // context; a connection keeps the relay, and so its listener, alive): every context drops its
  // pending work while all of their services still stand, before any context goes.
  struct Context : asio::io_context {
    using asio::io_context::io_context;
    void DropPending() { shutdown(); }
  };

 public:
  /// The mesh threads the command line asks for, or one per CPU the process may use.
  static unsigned MeshThreads(const config::CommandLine& flags) {
    const unsigned asked = config::Apply(config::DefaultConfig(), flags).MeshThreads;
    return asked != 0 ? asked : platform::UsableCPUs();
  }

  explicit IoThreads(unsigned meshThreads) : control_(1) {
    for (unsigned i = 0; i < std::max(1U, meshThreads); ++i) {
      mesh_.push_back(std::make_unique<Context>(1));
    }
    run(control_, platform::ThreadRole::Control, 0);
    for (unsigned i = 0; i < mesh_.size(); ++i) run(*mesh_[i], platform::ThreadRole::Mesh, i);
  }
  ~IoThreads() { Stop(); }
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  asio::io_context& Control() { return control_; }

  /// Runs `task` on the control thread and waits for its result on the calling one, which must
  /// not be an I/O thread. An exception escaping the task is its error.
  Result<void> Run(asio::awaitable<Result<void>> task) {
    try {
      return asio::co_spawn(control_, std::move(task), asio::use_future).get();
    } catch (const std::exception& e) {
      return Fail(Errorf("{}", e.what()));
    }
  }
  /// One io_uring ring per mesh thread, reaped on it, or why the kernel refuses them.
  Result<void> OpenRings() {
    for (auto& io : mesh_) {
      auto ring = platform::DiscardRing::Open(io->get_executor());
      if (!ring) {
        // Those opened already are their threads' until the threads end: they go with the rest.
        unused_ = std::move(rings_);
        rings_.clear();
        return Fail(ring.error());
      }
      rings_.push_back(std::move(*ring));
    }
    return {};
  }
  [[nodiscard]] const std::vector<std::shared_ptr<platform::DiscardRing>>& Rings() const {
    return rings_;
  }
  std::vector<asio::any_io_executor> MeshExecutors() {
    std::vector<asio::any_io_executor> out;
    out.reserve(mesh_.size());
    for (auto& io : mesh_) out.emplace_back(io->get_executor());
    return out;
  }

  /// Stops running handlers and joins the threads. Tasks still pending are dropped, not waited
  /// for.
  void Stop() {
    work_.clear();
    control_.stop();
    for (auto& io : mesh_) io->stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    if (stopped_) return;
    stopped_ = true;
    // This is the last thread: a signal from now on must not be handled while the control
    // context takes its signal service down.
    platform::HoldSignals();
    // The rings' streams hold handlers of the mesh contexts: they go while those still stand.
    for (auto& ring : rings_) ring->Shutdown();
    for (auto& ring : unused_) ring->Shutdown();
    for (auto& io : mesh_) io->DropPending();
    control_.DropPending();
  }

 private:
  void run(asio::io_context& io, platform::ThreadRole role, unsigned index) {
    work_.push_back(asio::make_work_guard(io));
    threads_.emplace_back([&io, role, index] {
      platform::NameThisThread(role, index);
      io.run();
    });
  }

  Context control_;
  std::vector<std::unique_ptr<Context>> mesh_;
  std::vector<std::shared_ptr<platform::DiscardRing>> rings_;   // one per mesh context, or none
  std::vector<std::shared_ptr<platform::DiscardRing>> unused_;  // of a failed OpenRings
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

// The signals of a running relay: the stop signals, and reloads until the stop. Kept by `main`
// until every I/O thread has ended, so that no signal that comes late finds them withdrawn.
struct Signals {
  std::shared_ptr<platform::StopSignals> stop;
  std::shared_ptr<platform::ReloadSignals> reload;
};

// A service manager that could not be told is said once: the watchdog would say it again at
// every sign of life.
void told(const Result<void>& sent) {
  static std::atomic<bool> said{false};
  if (!sent && !said.exchange(true)) log::Printf("Service manager not told: {}", sent.error());
}

// Signs of life for the service manager's watchdog, from the control thread: a control plane
// that hangs stops them.
asio::awaitable<void> watchdogTask(std::chrono::microseconds every) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    told(platform::NotifyWatchdog());
    timer.expires_after(every);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// The data directory's PID file, claimed once the relay serves, and the service manager told.
// Another relay on the same directory is a failure: the two would share one PID file, and a
// first start's token and certificate.
Result<std::unique_ptr<platform::PIDFile>> announce(const std::string& dataDir) {
  const std::string path = config::JoinPath(dataDir, "vrx-relay.pid");
  auto pidFile = platform::PIDFile::Claim(path);
  if (!pidFile) return Fail(pidFile.error().Wrap("PID file: "));
  if (const auto stale = (*pidFile)->Stale()) {
    log::Printf("PID file {} written (PID {}), in place of one left by PID {}", path,
                (*pidFile)->PID(), *stale);
  } else {
    log::Printf("PID file {} written (PID {})", path, (*pidFile)->PID());
  }
  told(platform::NotifyReady());
  return pidFile;
}

std::string describeReload(const api::Server::Reloaded& done) {
  if (done.Token && done.Certificate) return "API token and TLS certificate";
  if (done.Token) return "API token (TLS certificate kept)";
  if (done.Certificate) return "TLS certificate (API token kept)";
  return "nothing (API token and TLS certificate kept)";
}

// The roles that may have a credential of their own.
constexpr std::array<std::string_view, 2> kCredentialRoles = {"viewer", "operator"};

// Each reload signal reads the token file, the role credentials and the certificate pair again.
// The files are read here, on the control thread, while requests go on being served with what
// is in place.
asio::awaitable<void> reloadTask(std::shared_ptr<platform::ReloadSignals> reloads,
                                 std::shared_ptr<api::Server> apiServer, config::Config cfg) {
  // The roles whose credential is in use, for the line after a reload that involved one.
  std::set<std::string_view> held;
  for (const std::string_view role : kCredentialRoles) {
    if (const auto c = config::ReadRoleCredential(config::RoleCredentialPath(cfg, role)); c && *c) {
      held.insert(role);
    }
  }
  while (co_await reloads->Wait()) {
    told(platform::NotifyReloading());
    const auto token = config::ReadAPIToken(cfg.TokenPath);
    const auto done = apiServer->Reload(token);
    log::Printf("Reloaded: {}", describeReload(done));
    if (done.Token) {
      if (const auto warning =
              config::TokenWarning(cfg.TokenPath, *token, cfg.API.MaxHeaderBytes)) {
        log::Printf("{}", *warning);
      }
    }
    bool involved = !held.empty();
    for (const std::string_view role : kCredentialRoles) {
      const auto credential = config::ReadRoleCredential(config::RoleCredentialPath(cfg, role));
      involved = involved || !credential || *credential;
      if (!apiServer->ReloadRoleCredential(std::string(role), credential)) continue;  // kept
      if (*credential) {
        held.insert(role);
      } else {
        held.erase(role);
      }
    }
    if (involved) {
      std::vector<std::string_view> names;
      for (const std::string_view role : kCredentialRoles) {
        if (held.contains(role)) names.push_back(role);
      }
      log::Printf("Role credentials: {}",
                  names.empty() ? std::string("none") : fmt::format("{}", fmt::join(names, ", ")));
    }
    told(platform::NotifyReady());
  }
}

// --make-credential: a new credential for `role` in the data directory, printed once. Nothing is
// logged; the secret goes to standard output only.
int makeCredential(const config::CommandLine& flags, const std::string& role) noexcept {
  try {
    const config::Config cfg = config::Apply(config::DefaultConfig(), flags);
    const auto dir = config::EnsureConfigDir(cfg);
    if (!dir) {
      platform::WriteStandardError(fmt::format("vrx-relay: {}\n", dir.error()));
      return 1;
    }
    const auto credential = config::GenerateAPIToken(config::RoleCredentialPath(cfg, role));
    if (!credential) {
      platform::WriteStandardError(fmt::format("vrx-relay: {}\n", credential.error()));
      return 1;
    }
    const std::string line = *credential + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
  } catch (const std::exception& e) {
    platform::WriteStandardError(std::string("vrx-relay: ") + e.what() + "\n");
    return 1;
  }
}

// What the start found and did without a word before: said once the API listens, so that
// nothing comes between the start lines.
void logStartNotes(const std::vector<std::string>& removed,
                   const std::vector<std::string>& warnings) {
  if (!removed.empty()) {
    log::Printf("Removed {} temporary file{} left by an interrupted write: {}", removed.size(),
                removed.size() == 1 ? "" : "s", fmt::join(removed, ", "));
  }
  for (const auto& warning : warnings) log::Printf("{}", warning);
}

// The stop, once the first stop signal has come: the mesh stops (its listener closes, every
// connection ends after its current read and removes its node) and the API drains, both within
// the grace. Whatever is still open then is cut when the process ends.
asio::awaitable<void> stop(int signal, relay::Server& relayServer, api::Server& apiServer,
                           config::Duration grace) {
  log::Printf("Received signal {}, shutting down...", platform::SignalName(signal));
  told(platform::NotifyStopping(std::chrono::duration_cast<std::chrono::milliseconds>(grace)));
  const auto deadline = std::chrono::steady_clock::now() + grace;
  relayServer.Stop();
  const auto drained = co_await apiServer.Shutdown(deadline);
  (void)co_await relayServer.Wait(deadline);
  if (!drained) log::Printf("Shutdown error: {}", drained.error());
}

// The engine of the mesh's data phase, as the start line names it (nothing on Windows, which has
// one): io_uring when chosen or when auto and the kernel takes it; epoll when chosen or as auto's
// fall-back, with the kernel's reason.
Result<std::string> chooseMeshEngine(IoThreads& threads, config::MeshIO choice) {
#ifdef __linux__
  if (choice == config::MeshIO::Epoll) return std::string("epoll");
  if (auto opened = threads.OpenRings(); !opened) {
    if (choice == config::MeshIO::IoUring) {
      return Fail(opened.error().Wrap("mesh I/O: io_uring unavailable: "));
    }
    return fmt::format("epoll (io_uring unavailable: {})", opened.error());
  }
  return fmt::format("io_uring, {} rings", threads.Rings().size());
#else
  (void)threads;
  (void)choice;
  return std::string();
#endif
}

// The life of the process as one task on the control thread: start in order, serve until the
// first stop signal, stop, return. A failure while starting, or of the API while serving, is
// returned for the fatal line.
asio::awaitable<Result<void>> run(IoThreads& threads, Signals& signals,
                                  const config::CommandLine& flags) {
  using namespace asio::experimental::awaitable_operators;
  const config::Config cfg = config::Apply(config::DefaultConfig(), flags);
  const auto configDir = config::EnsureConfigDir(cfg);
  if (!configDir) co_return Fail(configDir.error().Wrap("config directory setup: "));
  const auto removed = config::RemoveInterruptedWrites(*configDir);
  log::Printf("Config directory: {}", *configDir);

  const auto token = config::LoadAPIToken(cfg.TokenPath);
  if (!token) co_return Fail(token.error().Wrap("API token: "));
  log::Printf("API token loaded (use for Bearer auth)");
  std::map<std::string, std::string> roleCredentials;
  for (const std::string_view role : kCredentialRoles) {
    auto credential = config::ReadRoleCredential(config::RoleCredentialPath(cfg, role));
    if (!credential) co_return Fail(credential.error().Wrap("{} credential: ", role));
    if (*credential) roleCredentials.emplace(role, std::move(**credential));
  }

  const auto engine = chooseMeshEngine(threads, cfg.MeshEngine);
  if (!engine) co_return Fail(engine.error());

  asio::io_context& io = threads.Control();
  relay::Options meshOptions{cfg.Mesh};
  meshOptions.ConnectionExecutors = threads.MeshExecutors();
  meshOptions.Rings = threads.Rings();
  auto made = relay::NewServer(
      io.get_executor(),
      relay::ServerConfig{.NodeID = "", .Name = cfg.NodeName, .MeshID = cfg.MeshID},
      std::move(meshOptions));
  if (!made) co_return Fail(made.error().Wrap("relay server: "));
  const std::shared_ptr<relay::Server> relayServer = std::move(*made);
  relayServer->OnNodeConnect([](const relay::ConnectedNode& node) {
    log::Printf("EVENT: node {} connected from {} (mesh: {})", node.NodeID, node.RemoteAddr,
                node.MeshID);
  });
  relayServer->OnNodeDisconnect(
      [](const std::string& nodeID) { log::Printf("EVENT: node {} disconnected", nodeID); });

  const std::string& meshAddr = cfg.MeshListenAddr;
  if (auto started = relayServer->Start(meshAddr); !started) {
    co_return Fail(started.error().Wrap("relay start: "));
  }
  log::Printf("Mesh listener on {}",
              net::ShownAddress(meshAddr,
                                relayServer->ListenEndpoint().value_or(asio::ip::tcp::endpoint{})));

  const std::shared_ptr<api::Server> apiServer =
      api::NewServer(io.get_executor(),
                     api::ServerConfig{.ListenAddr = cfg.ListenAddr,
                                       .Token = *token,
                                       .RelayServer = relayServer,
                                       .CertFile = cfg.TLSCert,
                                       .KeyFile = cfg.TLSKey,
                                       .StatusPage = cfg.StatusPage,
                                       .RoleCredentials = std::move(roleCredentials)},
                     cfg.API);
  log::Printf("WireGuard configured: port {}, subnet {}", cfg.WireGuardPort, cfg.WireGuardIP);
  log::Printf("Encryption: AES-256-GCM (L1) + ChaCha20-Poly1305 (L2)");

  // Subscribed here, synchronously: from now on a stop signal means an orderly stop, however
  // early, and a reload signal a reload until the stop.
  signals.stop = std::make_shared<platform::StopSignals>(
      io.get_executor(), std::chrono::duration_cast<std::chrono::milliseconds>(cfg.ShutdownGrace));
  signals.reload = std::make_shared<platform::ReloadSignals>(io.get_executor());
  TaskGroup reloads("main");
  struct EndReloads {
    TaskGroup& tasks;
    ~EndReloads() { tasks.Cancel(); }
  } endReloads{reloads};
  reloads.Spawn(asio::make_strand(io), reloadTask(signals.reload, apiServer, cfg));

  log::Printf("REST API on {} (TLS, Bearer auth required)", cfg.ListenAddr);
  if (auto started = apiServer->Start(); !started) co_return Fail(started.error());
  // What the relay says of its own comes after the fixed start lines, never among them.
  if (!engine->empty()) log::Printf("Mesh I/O engine: {}", *engine);
  if (const auto page = apiServer->StatusPageURL()) log::Printf("Status page: {}", *page);
  // Off unless asked for; started after the API, so that its line follows the start lines.
  std::optional<relay::CapacityAgent> agent;
  if (!cfg.AgentListenAddr.empty()) {
    agent.emplace(io.get_executor(), relayServer);
    if (auto started = agent->Start(cfg.AgentListenAddr); !started) {
      co_return Fail(started.error());
    }
  }
  logStartNotes(removed, config::StartWarnings(cfg, *configDir, *token));
  const auto pidFile = announce(*configDir);  // removed when the relay ends
  if (!pidFile) co_return Fail(pidFile.error());
  // Signs of life go on through the stop, until the relay ends.
  TaskGroup lifeSigns("main");
  EndReloads endLifeSigns{lifeSigns};
  if (const auto every = platform::WatchdogInterval()) {
    lifeSigns.Spawn(asio::make_strand(io), watchdogTask(*every));
  }

  // The stop queue is read once: a second signal stays queued and changes nothing.
  auto ended = co_await (signals.stop->Wait() || apiServer->Failure());
  if (auto* failed = std::get_if<Error>(&ended)) co_return Fail(*failed);
  reloads.Cancel();
  if (const auto signal = std::get<std::optional<int>>(ended)) {
    co_await stop(*signal, *relayServer, *apiServer, cfg.ShutdownGrace);
  }
  co_return Result<void>{};
}

// What --version prints: enough to tell which build and which libraries a report comes from.
std::string versionText() {
  return fmt::format("{}\ncommit {}\nOpenSSL {}\nnghttp2 {}\nplatform {}", config::VersionLine(),
                     BuildCommit, api::TLSLibraryVersion(), api::HTTP2LibraryVersion(),
                     platform::Target);
}

// The relay from its first line to its exit status.
int relayMain(const config::CommandLine& flags) {
  // Last of all, once every line is written: a console event's handler may then let Windows end
  // the process.
  struct Finished {
    ~Finished() { platform::StopFinished(); }
  } finished;
  log::Printf("VRX Relay starting...");
  IoThreads threads(IoThreads::MeshThreads(flags));
  Signals signals;  // goes after every I/O thread has ended: late signals stay caught
  const Result<void> result = threads.Run(run(threads, signals, flags));
  threads.Stop();
  if (!result) log::Printf("FATAL: {}", result.error());
  // The stop's lines and a fatal line go out before the process ends, unless standard error
  // takes nothing for this long: a stuck reader must not hold the exit.
  log::Flush(std::chrono::steady_clock::now() + kFinalLogWait);
  return result ? 0 : 1;
}

// Where a service's log goes, in place of the standard error it lacks, and how much of it stays.
constexpr std::uint64_t kServiceLogBytes = 10U << 20U;
constexpr int kServiceLogFiles = 3;

// The relay as the Windows service: its log in the data directory, its stop from the service
// control manager. Installing and removing the service end the process at once.
int serviceMain(config::CommandLine flags) {
  if (flags.InstallService || flags.RemoveService) {
    Result<void> done;
    if (flags.InstallService) {
      // A service runs as SYSTEM, whose profile is no place for the relay's data.
      if (!flags.DataDir) {
        flags.ServiceArgs.push_back("--data-dir");
        flags.ServiceArgs.push_back(platform::ServiceDataDir());
      }
      done = platform::InstallService(flags.ServiceArgs);
    } else {
      done = platform::RemoveService();
    }
    if (!done) {
      platform::WriteStandardError(fmt::format("vrx-relay: {}\n", done.error()));
      return 1;
    }
    std::fputs(flags.InstallService
                   ? "Service vrx-relay installed; start it with: sc start vrx-relay\n"
                   : "Service vrx-relay removed\n",
               stdout);
    return 0;
  }
  const auto dir = config::EnsureConfigDir(config::Apply(config::DefaultConfig(), flags));
  if (dir)
    log::WriteToFile(config::JoinPath(*dir, "vrx-relay.log"), kServiceLogBytes, kServiceLogFiles);
  const auto status = platform::RunService([&flags] { return relayMain(flags); });
  if (!status) {
    platform::WriteStandardError(fmt::format("vrx-relay: --service: {}\n", status.error()));
    return 1;
  }
  return *status;
}

}  // namespace
}  // namespace vrx

int main(int argc, char** argv) {
  // Before anything is opened: a closed standard error would otherwise hand its number 2 to the
  // first file or socket, and every log line to it.
  vrx::platform::OpenStandardDescriptors();
  // The command line comes first: a bad flag ends the process before anything is made or logged.
  const auto parsed =
      vrx::config::ParseCommandLine(vrx::platform::Arguments(argc, argv), vrx::versionText());
  if (const auto* exitNow = std::get_if<vrx::config::ExitNow>(&parsed)) {
    if (exitNow->Status == 0) {
      std::fwrite(exitNow->Text.data(), 1, exitNow->Text.size(), stdout);
    } else {
      vrx::platform::WriteStandardError(exitNow->Text);
    }
    return exitNow->Status;
  }
  const auto& flags = *std::get_if<vrx::config::CommandLine>(&parsed);
  if (flags.MakeCredential) return vrx::makeCredential(flags, *flags.MakeCredential);
  if (flags.Service || flags.InstallService || flags.RemoveService) return vrx::serviceMain(flags);
  return vrx::relayMain(flags);
}
