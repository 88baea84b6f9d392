#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/clock.h"

namespace vrx::relay {

/// The data-phase read size and so the largest frame; 65599, not 65536.
inline constexpr std::size_t MaxFrameSize = 65599;
inline constexpr std::size_t HandshakeBufferSize = 256;
inline constexpr std::size_t NodeIDSize = 8;

/// The only state a node record is ever given.
inline constexpr std::string_view StateActive = "active";

struct ServerConfig {
  std::string NodeID;  ///< made by NewServer when empty
  std::string Name;
  std::string MeshID;  ///< segment of every node that brings no mesh ID of its own
};

/// One registered node.
struct ConnectedNode {
  std::string NodeID;  ///< raw bytes, compared byte for byte
  std::string Name;
  std::string MeshID;
  std::string RemoteAddr;  ///< "host:port", an IPv6 host in brackets
  std::string State;
  TimePoint ConnectedAt;
  TimePoint LastSeen;
  std::int64_t BytesSent = 0;  ///< other nodes' bytes accounted to this node as a target
  std::int64_t BytesRecv = 0;
  std::int64_t FramesSent = 0;
  std::int64_t FramesRecv = 0;
  std::string Transport;
};

/// One mesh segment as reported by GetSegments.
struct SegmentInfo {
  std::string MeshID;
  std::vector<std::string> NodeIDs;  ///< in no defined order
  std::int64_t Count = 0;
};

/// A consistent snapshot of the relay-wide figures.
struct RelayStats {
  std::string NodeID;
  std::int64_t Uptime = 0;  ///< whole seconds since the last start; 0 before the first
  std::int64_t ConnectedNodes = 0;
  std::int64_t TotalBytesSent = 0;
  std::int64_t TotalBytesRecv = 0;
  std::int64_t TotalFramesSent = 0;
  std::int64_t TotalFramesRecv = 0;
  std::int64_t MeshSegments = 0;
  TimePoint StartedAt;
};

}  // namespace vrx::relay
