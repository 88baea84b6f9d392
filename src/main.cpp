// The relay process: startup in a fixed order, node event lines, and an orderly stop on an
// interrupt or termination signal.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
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
#include "platform/cpus.h"
#include "platform/platform.h"
#include "relay/server.h"

namespace vrx {
namespace {

namespace asio = boost::asio;

// The I/O threads. The control plane (API, signals, the mesh listener and its heartbeat, node
// hooks) has a context and thread of its own, so that a ready API operation never waits behind a
// round of mesh reads. The mesh connections are spread over one context per CPU the process may
// use (or as many as asked), each run by one thread: a connection then needs no strand, and its
// completions never cross threads. On io_uring each mesh context has its ring, reaped by that
// same thread, so that the data plane has no more busy threads than CPUs: the ring waits in the
// context's reactor while idle and in the kernel while busy, one at a time.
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
    run(control_);
    for (auto& io : mesh_) run(*io);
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
  void run(asio::io_context& io) {
    work_.push_back(asio::make_work_guard(io));
    threads_.emplace_back([&io] { io.run(); });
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

std::string describeReload(const api::Server::Reloaded& done) {
  if (done.Token && done.Certificate) return "API token and TLS certificate";
  if (done.Token) return "API token (TLS certificate kept)";
  if (done.Certificate) return "TLS certificate (API token kept)";
  return "nothing (API token and TLS certificate kept)";
}

// Each reload signal reads the token file and the certificate pair again. The files are read
// here, on the control thread, while requests go on being served with what is in place.
asio::awaitable<void> reloadTask(std::shared_ptr<platform::ReloadSignals> reloads,
                                 std::shared_ptr<api::Server> apiServer, std::string tokenPath) {
  while (co_await reloads->Wait()) {
    const auto done = apiServer->Reload(config::ReadAPIToken(tokenPath));
    log::Printf("Reloaded: {}", describeReload(done));
  }
}

// The stop, once the first stop signal has come: the mesh stops (its listener closes, every
// connection ends after its current read and removes its node) and the API drains, both within
// the grace. Whatever is still open then is cut when the process ends.
asio::awaitable<void> stop(int signal, relay::Server& relayServer, api::Server& apiServer,
                           config::Duration grace) {
  log::Printf("Received signal {}, shutting down...", platform::SignalName(signal));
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
  log::Printf("Config directory: {}", *configDir);

  const auto token = config::LoadAPIToken(cfg.TokenPath);
  if (!token) co_return Fail(token.error().Wrap("API token: "));
  log::Printf("API token loaded (use for Bearer auth)");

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
  if (!engine->empty()) log::Printf("Mesh I/O engine: {}", *engine);

  const std::shared_ptr<api::Server> apiServer =
      api::NewServer(io.get_executor(),
                     api::ServerConfig{.ListenAddr = cfg.ListenAddr,
                                       .Token = *token,
                                       .RelayServer = relayServer,
                                       .CertFile = cfg.TLSCert,
                                       .KeyFile = cfg.TLSKey,
                                       .StatusPage = cfg.StatusPage},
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
  reloads.Spawn(asio::make_strand(io), reloadTask(signals.reload, apiServer, cfg.TokenPath));

  log::Printf("REST API on {} (TLS, Bearer auth required)", cfg.ListenAddr);
  if (auto started = apiServer->Start(); !started) co_return Fail(started.error());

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

}  // namespace
}  // namespace vrx

int main(int argc, char** argv) {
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

  // Last of all, once every line is written: a console event's handler may then let Windows end
  // the process.
  struct Finished {
    ~Finished() { vrx::platform::StopFinished(); }
  } finished;
  vrx::log::Printf("VRX Relay starting...");
  const auto& flags = std::get<vrx::config::CommandLine>(parsed);
  vrx::IoThreads threads(vrx::IoThreads::MeshThreads(flags));
  vrx::Signals signals;  // goes after every I/O thread has ended: late signals stay caught
  const vrx::Result<void> result = threads.Run(vrx::run(threads, signals, flags));
  threads.Stop();
  if (!result) {
    vrx::log::Printf("FATAL: {}", result.error());
    return 1;
  }
  return 0;
}
