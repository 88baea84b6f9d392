#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// Every tunable of the two planes, with its built-in value. The process reads them from
// `config::Config`; each server takes its own branch, and tests shorten the time-outs here.
namespace vrx::config {

using Duration = std::chrono::steady_clock::duration;

/// How the mesh's data phase reads: io_uring rings, Asio's reactor (epoll), or io_uring unless the
/// kernel refuses it.
enum class MeshIO { Auto, IoUring, Epoll };

/// The mesh plane: registration limit, handshake and heartbeat timing.
struct MeshSettings {
  /// Registrations beyond this are refused; connections in their handshake are not counted.
  std::size_t MaxConnectedNodes = 500;
  /// A new connection's first bytes (its node ID) must arrive within this.
  Duration HandshakeTimeout = std::chrono::seconds(30);
  /// How often the stale-node check runs.
  Duration HeartbeatInterval = std::chrono::seconds(15);
  /// A registered node silent for longer is cut (read deadline) and pruned (stale-node check).
  Duration HeartbeatTimeout = std::chrono::seconds(45);
};

/// The HTTPS management API: time-outs and request limits.
struct HTTPSettings {
  /// The TLS handshake, and each whole request from its first byte, must arrive within this.
  Duration ReadTimeout = std::chrono::seconds(30);
  /// Each response must be written within this, counted from the end of its request's headers.
  Duration WriteTimeout = std::chrono::seconds(30);
  /// Longest wait for the next request on a kept-alive connection.
  Duration IdleTimeout = std::chrono::seconds(120);
  /// Request line plus header fields; larger heads are answered 431.
  std::uint32_t MaxHeaderBytes = 64 * 1024;
  /// Request bodies are read and dropped (no endpoint takes one); larger ones are answered 413.
  std::uint64_t MaxBodyBytes = std::uint64_t{1024} * 1024;
  /// API connections open at once, in any state; past it new ones are closed as soon as they are
  /// accepted, and counted.
  std::size_t MaxConnections = 4096;
  /// Bytes of answers that all HTTP/2 connections together hold for their clients; past it a
  /// connection that holds some already lets further requests wait for their answer until its
  /// client has taken them.
  std::size_t MaxHeldAnswerBytes = std::size_t{64} * 1024 * 1024;
};

}  // namespace vrx::config
