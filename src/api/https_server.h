#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "api/http.h"
#include "api/server.h"
#include "common/error.h"

namespace vrx::api {

/// HTTP/1.1 over TLS on Beast: one coroutine per connection, the time-outs of `Options`, and a
/// graceful shutdown that lets requests in progress finish. It knows nothing of the API: every
/// request goes to the one handler it was given.
class HttpsServer : public std::enable_shared_from_this<HttpsServer> {
 public:
  HttpsServer(boost::asio::any_io_executor executor, Handler handler, Options options);

  /// Called once, right after the attempt to listen, with the address as the logs show it (the
  /// chosen port in place of port 0 once bound), whether the attempt worked or not.
  using ListeningHook = std::function<void(std::string_view shownAddress)>;

  /// Listens on `address`, loads the certificate chain and key from the two PEM files into
  /// `tls`, and serves until `Shutdown`; blocks meanwhile. Success when ended by `Shutdown`,
  /// also when that came before listening.
  Result<void> ListenAndServeTLS(std::string_view address,
                                 std::shared_ptr<boost::asio::ssl::context> tls,
                                 const std::string& certFile, const std::string& keyFile,
                                 const ListeningHook& listening = {});
  Result<void> Shutdown(std::chrono::steady_clock::time_point deadline);
  /// `Shutdown` as a task on the I/O threads, for callers that must not block one.
  boost::asio::awaitable<Result<void>> ShutdownAsync(
      std::chrono::steady_clock::time_point deadline);
  [[nodiscard]] std::optional<boost::asio::ip::tcp::endpoint> ListenEndpoint() const;
  [[nodiscard]] ConnectionCounts Connections() const;

 private:
  struct Session;

  boost::asio::awaitable<void> acceptLoop(std::shared_ptr<boost::asio::ssl::context> tls);
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket, std::string remoteAddr,
                                     std::shared_ptr<boost::asio::ssl::context> tls);
  void finishServing(std::optional<Error> failure);
  /// Stops accepting and closes the idle connections; the busy ones finish their request.
  void beginShutdown();
  [[nodiscard]] bool shuttingDown() const;

  const boost::asio::any_io_executor executor_;
  const Handler handler_;
  const Options options_;

  mutable std::mutex mu_;
  std::condition_variable changed_;                         // signalled on every change below
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;  // operations started under mu_
  boost::asio::ip::tcp::endpoint endpoint_;                 // guarded by mu_
  bool shuttingDown_ = false;                               // guarded by mu_
  bool serving_ = false;                                    // guarded by mu_
  std::optional<Error> serveFailure_;                       // guarded by mu_
  std::uint64_t nextSession_ = 0;                           // guarded by mu_
  std::unordered_map<std::uint64_t, std::shared_ptr<Session>> sessions_;  // guarded by mu_
};

}  // namespace vrx::api
