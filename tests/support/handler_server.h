#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "api/http.h"
#include "api/https_server.h"
#include "base/error.h"
#include "config/settings.h"
#include "support/temp_dir.h"

namespace vrx::test {

/// The HTTPS server alone, without the API around it, on an I/O thread of its own: every request
/// goes to the handler a test gives. The destructor shuts the server down.
class HandlerServer {
 public:
  /// Listens on an ephemeral loopback port with a certificate of its own; throws when it cannot.
  HandlerServer(api::Handler handler, config::HTTPSettings options);
  ~HandlerServer();
  HandlerServer(const HandlerServer&) = delete;
  HandlerServer& operator=(const HandlerServer&) = delete;

  [[nodiscard]] std::uint16_t Port() const { return port_; }
  api::HttpsServer& Server() { return *server_; }
  /// The server's graceful shutdown, waited for on the calling thread.
  Result<void> Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  TempDir dir_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  std::shared_ptr<api::HttpsServer> server_;
  std::uint16_t port_ = 0;
};

}  // namespace vrx::test
