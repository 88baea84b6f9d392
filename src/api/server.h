#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "api/history.h"
#include "api/http.h"
#include "api/https_server.h"
#include "api/metrics.h"
#include "api/pipeline.h"
#include "base/error.h"
#include "common/task_group.h"
#include "config/settings.h"
#include "relay/server.h"

namespace vrx::api {

struct ServerConfig {
  std::string ListenAddr;  ///< "host:port"
  std::string Token;       ///< the bearer credential callers must present
  std::shared_ptr<relay::Server> RelayServer;
  std::string CertFile;
  std::string KeyFile;
  bool StatusPage = true;  ///< serve the status page under /ui/
  std::chrono::milliseconds HistoryInterval = kHistoryInterval;  ///< between history samples
  /// Credentials that give at most the role they are stored under ("viewer", "operator").
  std::map<std::string, std::string> RoleCredentials;
};

/// The management API, put together from its parts: the handlers behind the route table, the
/// request pipeline (security headers, bearer authentication, access control), the TLS policy,
/// certificate provisioning, and the HTTPS transport.
class Server {
 public:
  Server(boost::asio::any_io_executor executor, ServerConfig config, config::HTTPSettings settings);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  /// Provisions the certificate if missing, listens and starts serving HTTPS; returns once
  /// connections are accepted, or with why they cannot be. Success without listening when
  /// `Shutdown` came first.
  Result<void> Start();
  /// Completes with the error of an API server that fails while serving; never, while it serves
  /// or once it is shut down. Cancellable.
  boost::asio::awaitable<Error> Failure();
  /// Stops accepting at once, closes idle connections, tells HTTP/2 clients to go away, and
  /// waits until the requests in progress are answered, or until `deadline` (then an error).
  boost::asio::awaitable<Result<void>> Shutdown(std::chrono::steady_clock::time_point deadline);

  /// What a reload took in.
  struct Reloaded {
    bool Token = false;
    bool Certificate = false;
  };
  /// Takes `token` as the API token when it holds one, and loads the certificate and key again
  /// from their files: new requests and new TLS connections use what was taken, open
  /// connections keep their TLS. Whatever could not be taken keeps its old value, with a line
  /// that says why, and counts as a reload failure.
  Reloaded Reload(const Result<std::string>& token);
  /// Takes `credential` for `role` when it was read (nothing: the role has no credential any
  /// more); keeps the old one, with a line that says why, when it could not be. True when taken.
  bool ReloadRoleCredential(const std::string& role,
                            const Result<std::optional<std::string>>& credential);

  /// The API's counters, and the text of a scrape.
  [[nodiscard]] const Metrics& GetMetrics() const noexcept { return *metrics_; }

  /// The status page's address once `Start` listens, e.g. "https://127.0.0.1:8444/ui/"; an
  /// address for every interface is shown as the loopback one, which the certificate names;
  /// nothing with the page turned off or before listening.
  [[nodiscard]] std::optional<std::string> StatusPageURL() const;

  /// The figures of the last hour, as the history endpoint serves them.
  [[nodiscard]] const History& GetHistory() const noexcept { return *history_; }

  /// The whole request pipeline, for use without a socket.
  [[nodiscard]] const Handler& Pipeline() const noexcept { return pipeline_; }
  /// The bound listening address once `Start` listens (the chosen port when given port 0).
  [[nodiscard]] std::optional<boost::asio::ip::tcp::endpoint> ListenEndpoint() const;
  [[nodiscard]] ConnectionCounts Connections() const;

 private:
  const std::string listenAddr_;
  const std::string certFile_;
  const std::string keyFile_;
  const std::shared_ptr<TokenStore> token_;
  const std::shared_ptr<Metrics> metrics_;
  const std::shared_ptr<History> history_;
  const std::shared_ptr<relay::Server> relay_;
  Handler pipeline_;
  std::shared_ptr<HttpsServer> https_;
  const boost::asio::any_io_executor executor_;
  const bool statusPage_;
  TaskGroup sampling_{"api"};  // the history's sampler, from `Start` until `Shutdown`
};

/// Makes the API server; nothing listens until `Start`.
std::unique_ptr<Server> NewServer(boost::asio::any_io_executor executor, ServerConfig config,
                                  config::HTTPSettings settings = {});

}  // namespace vrx::api
