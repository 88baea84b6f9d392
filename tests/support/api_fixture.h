#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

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
/// temporary directory. `Start` runs on a thread of its own, as the process runs it on its main
/// thread; the destructor shuts the server down and joins that thread.
class APIFixture {
 public:
  explicit APIFixture(config::HTTPSettings options = ShortAPIOptions());
  ~APIFixture();
  APIFixture(const APIFixture&) = delete;
  APIFixture& operator=(const APIFixture&) = delete;

  /// Starts serving and waits until the port is bound; returns the port.
  std::uint16_t Start();
  /// Waits for `Start` to return and gives its result.
  Result<void> WaitStarted(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  [[nodiscard]] bool StartReturned() const;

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
  std::thread starter_;
  mutable std::mutex mu_;
  std::optional<Result<void>> started_;  // guarded by mu_
  std::uint16_t port_ = 0;
};

}  // namespace vrx::test
