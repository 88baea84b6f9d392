// The relay process: startup in a fixed order, node event lines, and an orderly stop on an
// interrupt or termination signal.
#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <thread>
#include <vector>

#include "api/server.h"
#include "common/address.h"
#include "common/asio_util.h"
#include "common/context.h"
#include "common/log.h"
#include "common/task_group.h"
#include "config/command_line.h"
#include "config/config.h"
#include "platform/platform.h"
#include "relay/server.h"

namespace vrx {
namespace {

namespace asio = boost::asio;

// The I/O threads. The control plane (API, signals, the mesh listener and its heartbeat, node
// hooks) has a context and thread of its own, so that a ready API operation never waits behind a
// round of mesh reads. The mesh connections are spread over one context per core, each run by
// one thread: a connection then needs no strand, and its completions never cross threads.
class IoThreads {
  // Pending operations cross contexts (an accept on the control context makes a socket of a mesh
  // context; a connection keeps the relay, and so its listener, alive): every context drops its
  // pending work while all of their services still stand, before any context goes.
  struct Context : asio::io_context {
    using asio::io_context::io_context;
    void DropPending() { shutdown(); }
  };

 public:
  IoThreads() : control_(1) {
    const unsigned n = std::max(1U, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) mesh_.push_back(std::make_unique<Context>(1));
    run(control_);
    for (auto& io : mesh_) run(*io);
  }
  ~IoThreads() { Stop(); }
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  asio::io_context& Control() { return control_; }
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
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

// The signals of a running relay: the first stop signal, and reloads until then.
struct Signals {
  std::shared_ptr<platform::StopSignals> stop;
  std::shared_ptr<platform::ReloadSignals> reload;
};

asio::awaitable<void> shutdownTask(Signals signals, std::function<void()> cancelRun,
                                   std::shared_ptr<relay::Server> relayServer,
                                   api::Server* apiServer, config::Duration grace) {
  // Read once: a second signal stays queued and changes nothing.
  const auto signal = co_await signals.stop->Wait();
  if (!signal) co_return;
  log::Printf("Received signal {}, shutting down...", platform::SignalName(*signal));
  signals.reload->Cancel();
  cancelRun();
  relayServer->Stop();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  if (auto done = co_await apiServer->ShutdownAsync(deadline); !done) {
    log::Printf("Shutdown error: {}", done.error());
  }
}

std::string describeReload(const api::Server::Reloaded& done) {
  if (done.Token && done.Certificate) return "API token and TLS certificate";
  if (done.Token) return "API token (TLS certificate kept)";
  if (done.Certificate) return "TLS certificate (API token kept)";
  return "nothing (API token and TLS certificate kept)";
}

// Each reload signal reads the token file and the certificate pair again. The files are read
// here, on the control thread, while requests go on being served with what is in place.
asio::awaitable<void> reloadTask(std::shared_ptr<platform::ReloadSignals> reloads,
                                 api::Server* apiServer, std::string tokenPath) {
  while (co_await reloads->Wait()) {
    const auto done = apiServer->Reload(config::ReadAPIToken(tokenPath));
    log::Printf("Reloaded: {}", describeReload(done));
  }
}

Result<void> run(IoThreads& threads, TaskGroup& tasks, Signals& signals,
                 const config::CommandLine& flags) {
  std::shared_ptr<relay::Server> relayServer;
  std::unique_ptr<api::Server> apiServer;
  std::function<void()> cancelRun;
  // Runs first on every way out: nothing may still be serving when the servers go away.
  struct Teardown {
    std::function<void()>& cancelRun;
    IoThreads& threads;
    ~Teardown() {
      if (cancelRun) cancelRun();
      threads.Stop();
    }
  } teardown{cancelRun, threads};

  const config::Config cfg = config::Apply(config::DefaultConfig(), flags);
  const auto configDir = config::EnsureConfigDir(cfg);
  if (!configDir) return Fail(configDir.error().Wrap("config directory setup: "));
  log::Printf("Config directory: {}", *configDir);

  const auto token = config::LoadAPIToken(cfg.TokenPath);
  if (!token) return Fail(token.error().Wrap("API token: "));
  log::Printf("API token loaded (use for Bearer auth)");

  asio::io_context& io = threads.Control();
  relay::Options meshOptions{cfg.Mesh};
  meshOptions.ConnectionExecutors = threads.MeshExecutors();
  auto made = relay::NewServer(
      io.get_executor(),
      relay::ServerConfig{.NodeID = "", .Name = cfg.NodeName, .MeshID = cfg.MeshID},
      std::move(meshOptions));
  if (!made) return Fail(made.error().Wrap("relay server: "));
  relayServer = std::move(*made);
  relayServer->OnNodeConnect([](const relay::ConnectedNode& node) {
    log::Printf("EVENT: node {} connected from {} (mesh: {})", node.NodeID, node.RemoteAddr,
                node.MeshID);
  });
  relayServer->OnNodeDisconnect(
      [](const std::string& nodeID) { log::Printf("EVENT: node {} disconnected", nodeID); });

  auto [runCtx, cancel] = Context::WithCancel(Context{});
  cancelRun = std::move(cancel);
  const std::string& meshAddr = cfg.MeshListenAddr;
  if (auto started = relayServer->Start(runCtx, meshAddr); !started) {
    return Fail(started.error().Wrap("relay start: "));
  }
  log::Printf("Mesh listener on {}",
              net::ShownAddress(meshAddr,
                                relayServer->ListenEndpoint().value_or(asio::ip::tcp::endpoint{})));

  apiServer = api::NewServer(io.get_executor(),
                             api::ServerConfig{.ListenAddr = cfg.ListenAddr,
                                               .Token = *token,
                                               .RelayServer = relayServer,
                                               .CertFile = cfg.TLSCert,
                                               .KeyFile = cfg.TLSKey},
                             cfg.API);
  log::Printf("WireGuard configured: port {}, subnet {}", cfg.WireGuardPort, cfg.WireGuardIP);
  log::Printf("Encryption: AES-256-GCM (L1) + ChaCha20-Poly1305 (L2)");

  // Subscribed here, synchronously: from now on a signal means an orderly stop, or a reload.
  signals.stop = std::make_shared<platform::StopSignals>(
      io.get_executor(), std::chrono::duration_cast<std::chrono::milliseconds>(cfg.ShutdownGrace));
  signals.reload = std::make_shared<platform::ReloadSignals>(io.get_executor());
  tasks.Spawn(asio::make_strand(io),
              shutdownTask(signals, cancelRun, relayServer, apiServer.get(), cfg.ShutdownGrace));
  tasks.Spawn(asio::make_strand(io), reloadTask(signals.reload, apiServer.get(), cfg.TokenPath));

  log::Printf("REST API on {} (TLS, Bearer auth required)", cfg.ListenAddr);
  return apiServer->Start();
}

}  // namespace
}  // namespace vrx

int main(int argc, char** argv) {
  // The command line comes first: a bad flag ends the process before anything is made or logged.
  const auto parsed = vrx::config::ParseCommandLine(vrx::platform::Arguments(argc, argv));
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
  // The contexts go last: the signals and the task group hold executors of theirs.
  vrx::IoThreads threads;
  vrx::Signals signals;  // kept to the end: late signals stay caught
  vrx::TaskGroup tasks("main");
  const vrx::Result<void> result =
      vrx::run(threads, tasks, signals, std::get<vrx::config::CommandLine>(parsed));
  if (!result) {
    vrx::log::Printf("FATAL: {}", result.error());
    return 1;
  }
  return 0;
}
