#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/connection_budget.h"
#include "api/http.h"
#include "base/error.h"
#include "common/task_group.h"
#include "config/settings.h"

namespace vrx::api {

/// Connections of the HTTPS server: all open ones, and those waiting for a request.
struct ConnectionCounts {
  std::size_t Open = 0;
  std::size_t Idle = 0;
};

/// HTTP/1.1 over TLS, and HTTP/2 by ALPN: one task per connection, whose protocol session the one
/// connection loop drives (`ServeConnection`), the time-outs and limits of `HTTPSettings`, and a
/// graceful shutdown that lets requests in progress finish. It
/// knows nothing of the API: every request goes to the one handler it was given. Its life is one
/// task group: serving starts the accept task, a shutdown cancels the group and waits for it.
class HttpsServer : public std::enable_shared_from_this<HttpsServer> {
 public:
  /// What the server tells its owner about, for counting; each may be empty.
  struct Events {
    std::function<void()> TLSHandshakeFailed;
    std::function<void()> AcceptFailed;
    /// A connection closed at once because `HTTPSettings::MaxConnections` were open.
    std::function<void()> ConnectionRefused;
    /// A certificate and key were put in place for new connections.
    std::function<void(SSL_CTX*)> KeyPairLoaded;
  };

  HttpsServer(boost::asio::any_io_executor executor, Handler handler, config::HTTPSettings settings,
              Events events = {});

  /// Called once, right after the attempt to listen, with the address as the logs show it (the
  /// chosen port in place of port 0 once bound), whether the attempt worked or not; not at all
  /// when the key pair does not load, as nothing is then tried.
  using ListeningHook = std::function<void(std::string_view shownAddress)>;

  /// Loads the certificate chain and key from the two PEM files into `tls`, listens on
  /// `address`, and starts serving; returns once connections are accepted, or with why they
  /// cannot be. Success without listening when `Shutdown` came first.
  Result<void> ListenAndServeTLS(std::string_view address,
                                 std::shared_ptr<boost::asio::ssl::context> tls,
                                 const std::string& certFile, const std::string& keyFile,
                                 const ListeningHook& listening = {});
  /// Completes when serving fails on its own (the accept task failed), with why; a server that
  /// serves on, or is shut down, never completes it. Cancellable.
  boost::asio::awaitable<Error> Failure();
  /// Loads the certificate chain and key from the two PEM files into `tls` and, when both load
  /// and match, makes it the context of every TLS connection accepted from now on; connections
  /// already open keep theirs. On failure the context in use stays.
  Result<void> UseKeyPair(std::shared_ptr<boost::asio::ssl::context> tls,
                          const std::string& certFile, const std::string& keyFile);
  /// Stops accepting at once, closes the idle HTTP/1.1 connections, sends GOAWAY on HTTP/2 ones,
  /// and waits until every request in progress is answered and its connection closed, or until
  /// `deadline` (then an error; what is still open is left for its owner to cut).
  boost::asio::awaitable<Result<void>> Shutdown(std::chrono::steady_clock::time_point deadline);
  [[nodiscard]] std::optional<boost::asio::ip::tcp::endpoint> ListenEndpoint() const;
  [[nodiscard]] ConnectionCounts Connections() const;

 private:
  struct Connection;

  using FailureChannel =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

  /// The context new connections get; nothing before the first `UseKeyPair`.
  [[nodiscard]] std::shared_ptr<boost::asio::ssl::context> CurrentTLS() const;
  boost::asio::awaitable<void> acceptLoop(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor);
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket, std::string remoteAddr,
                                     std::shared_ptr<boost::asio::ssl::context> tls,
                                     ConnectionBudget::Place place);
  /// Counts and logs a handshake that failed or never began.
  void handshakeFailed(const std::string& remoteAddr, const boost::system::error_code& ec) const;
  static boost::asio::awaitable<void> close(Connection& conn, bool gracefully);

  const boost::asio::any_io_executor executor_;
  const Handler handler_;
  const config::HTTPSettings settings_;
  const Events events_;

  mutable std::mutex mu_;
  boost::asio::ip::tcp::endpoint endpoint_;  // guarded by mu_
  bool listening_ = false;                   // guarded by mu_
  bool shuttingDown_ = false;                // guarded by mu_
  FailureChannel failure_;                   // holds at most the one failure of serving

  mutable std::mutex tlsMu_;
  std::shared_ptr<boost::asio::ssl::context> tls_;  // guarded by tlsMu_

  // Before the task groups: a connection's frame gives its place back wherever it ends.
  ConnectionBudget budget_;
  // The accept task has a group of its own, so that a shutdown closes the listener before it
  // touches a connection: nothing connects after the stop has begun.
  TaskGroup accepting_{"api"};
  TaskGroup tasks_{"api"};  // every connection and its deadline
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> idle_{0};
};

}  // namespace vrx::api
