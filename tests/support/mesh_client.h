#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/socket.h"

namespace vrx::test {

/// A mesh node as a test drives it: a blocking loopback TCP connection that sends raw bytes.
class MeshClient {
 public:
  /// Connects to 127.0.0.1:`port`; throws when that fails.
  explicit MeshClient(std::uint16_t port);
  /// A socket not yet connected, so that connecting later needs no new descriptor.
  MeshClient();
  /// Connects to 127.0.0.1:`port`; throws when that fails.
  void Connect(std::uint16_t port);
  ~MeshClient();
  MeshClient(MeshClient&& other) noexcept;
  MeshClient(const MeshClient&) = delete;
  MeshClient& operator=(const MeshClient&) = delete;
  MeshClient& operator=(MeshClient&&) = delete;

  /// Sends all of `bytes` in one call where the kernel takes it; throws on failure.
  void Send(std::string_view bytes);
  /// True when the relay closed the connection within `timeout`. Any byte the relay sent instead
  /// is recorded in `Received()` (the relay must never send one).
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Whether the connection is still open after `quiet` without anything arriving.
  bool StaysOpen(std::chrono::milliseconds quiet);
  /// Bytes the relay wrote to this connection so far.
  [[nodiscard]] std::size_t Received() const noexcept { return received_; }
  /// The local "127.0.0.1:port" the relay sees as the peer address.
  [[nodiscard]] std::string LocalAddress() const;
  void Close();

 private:
  SocketHandle fd_ = kNoSocket;
  std::size_t received_ = 0;
};

}  // namespace vrx::test
