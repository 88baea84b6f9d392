#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/http.h"
#include "common/error.h"
#include "relay/server.h"

namespace vrx::api {

struct ServerConfig {
  std::string ListenAddr;  ///< "host:port"
  std::string Token;       ///< the bearer credential callers must present
  std::shared_ptr<relay::Server> RelayServer;
  std::string CertFile;
  std::string KeyFile;
};

/// Limits and time-outs of the HTTPS server; injectable so that tests need not wait 30 s.
struct Options {
  /// The TLS handshake, and each whole request from its first byte, must arrive within this.
  std::chrono::steady_clock::duration ReadTimeout = std::chrono::seconds(30);
  /// Each response must be written within this, counted from the end of its request's headers.
  std::chrono::steady_clock::duration WriteTimeout = std::chrono::seconds(30);
  /// Longest wait for the next request on a kept-alive connection.
  std::chrono::steady_clock::duration IdleTimeout = std::chrono::seconds(120);
  /// Request line plus header fields; larger heads are answered 431.
  std::uint32_t MaxHeaderBytes = 64 * 1024;
  /// Request bodies are read and dropped (no endpoint takes one); larger ones are answered 413.
  std::uint64_t MaxBodyBytes = 1024 * 1024;
};

class HttpsServer;

/// Connections of the HTTPS server: all open ones, and those waiting for a request.
struct ConnectionCounts {
  std::size_t Open = 0;
  std::size_t Idle = 0;
};

/// The management API: an HTTPS server whose requests pass security headers, bearer
/// authentication and access control before the router and the handlers.
class Server {
 public:
  Server(boost::asio::any_io_executor executor, ServerConfig config, Options options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  /// Provisions the certificate if missing, then serves HTTPS until `Shutdown`; blocks meanwhile.
  /// Success when serving ended through `Shutdown`.
  Result<void> Start();
  /// Stops accepting at once, closes idle connections and waits until the requests in progress
  /// are answered, or until `deadline` (then an error; those connections finish on their own).
  Result<void> Shutdown(std::chrono::steady_clock::time_point deadline);
  /// `Shutdown` as a task on the I/O threads, for callers that must not block one.
  boost::asio::awaitable<Result<void>> ShutdownAsync(
      std::chrono::steady_clock::time_point deadline);

  /// The whole request pipeline, for use without a socket.
  [[nodiscard]] const Handler& Pipeline() const noexcept { return pipeline_; }
  /// The bound listening address once `Start` listens (the chosen port when given port 0).
  [[nodiscard]] std::optional<boost::asio::ip::tcp::endpoint> ListenEndpoint() const;
  [[nodiscard]] ConnectionCounts Connections() const;

  void handleHealth(Response& res, const Request& req) const;
  void handleRelayStatus(Response& res, const Request& req) const;
  void handleRelayNodes(Response& res, const Request& req) const;
  void handleRelayNodeByID(Response& res, const Request& req) const;
  void handleRelayStats(Response& res, const Request& req) const;
  void handleRelaySegments(Response& res, const Request& req) const;

 private:
  Result<void> ensureTLSCert() const;

  const boost::asio::any_io_executor executor_;
  const std::string listenAddr_;
  const std::string token_;
  const std::shared_ptr<relay::Server> relayServer_;
  const std::string certFile_;
  const std::string keyFile_;
  const Options options_;
  Handler pipeline_;
  std::shared_ptr<HttpsServer> https_;
};

/// Makes the API server; nothing listens until `Start`.
std::unique_ptr<Server> NewServer(boost::asio::any_io_executor executor, ServerConfig config,
                                  Options options = {});

}  // namespace vrx::api
