#pragma once

#include <memory>

#include "api/server.h"
#include "support/relay_fixture.h"
#include "support/temp_dir.h"
#include "support/tls_client.h"

namespace vrx::test {

inline constexpr const char* kTestToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

/// Time-outs short enough for tests to see them act.
config::HTTPSettings ShortAPIOptions();

/// An API server on an ephemeral loopback port over a relay fixture, with its certificate in a
/// temporary directory. The destructor shuts the server down.
class APIFixture {
 public:
  explicit APIFixture(config::HTTPSettings options = ShortAPIOptions(), bool statusPage = true,
                      std::chrono::milliseconds historyInterval = api::kHistoryInterval);
  ~APIFixture();
  APIFixture(const APIFixture&) = delete;
  APIFixture& operator=(const APIFixture&) = delete;

  /// Starts serving; returns the port.
  std::uint16_t Start();
  /// The server's graceful shutdown, run as the process runs it (a task on the I/O threads),
  /// waited for on the calling thread.
  Result<void> Shutdown(std::chrono::steady_clock::time_point deadline);

  RelayFixture& Relay() { return relay_; }
  api::Server& API() { return *api_; }
  LogCapture& Log() { return relay_.Log(); }
  const TempDir& Dir() const { return dir_; }
  std::string CertFile() const { return dir_ / "tls-cert.pem"; }
  std::string KeyFile() const { return dir_ / "tls-key.pem"; }
  std::uint16_t Port() const { return port_; }

  /// A connected client that completed its handshake.
  std::unique_ptr<TlsClient> Connect(const TlsOffer& offer = {});

 private:
  RelayFixture relay_;
  TempDir dir_;
  std::unique_ptr<api::Server> api_;
  std::uint16_t port_ = 0;
};

}  // namespace vrx::test
