#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "common/clock.h"

namespace vrx::relay {

/// The data-phase read size and so the largest frame; 65599, not 65536.
inline constexpr std::size_t MaxFrameSize = 65599;
inline constexpr std::size_t HandshakeBufferSize = 256;
inline constexpr std::size_t NodeIDSize = 8;

/// The only state a node record is ever given.
inline constexpr std::string_view StateActive = "active";

/// A record member as the JSON writer sees it: its fixed member name and where it lives.
template <class Record, class T>
struct Member {
  const char* Name;
  T Record::*Ptr;
};
// Spelled out for compilers without aggregate deduction (clang before 17 builds the fuzzers).
template <class Record, class T>
Member(const char*, T Record::*) -> Member<Record, T>;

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

  static constexpr auto Members = std::tuple{
      Member{"node_id", &ConnectedNode::NodeID},
      Member{"name", &ConnectedNode::Name},
      Member{"mesh_id", &ConnectedNode::MeshID},
      Member{"remote_addr", &ConnectedNode::RemoteAddr},
      Member{"state", &ConnectedNode::State},
      Member{"connected_at", &ConnectedNode::ConnectedAt},
      Member{"last_seen", &ConnectedNode::LastSeen},
      Member{"bytes_sent", &ConnectedNode::BytesSent},
      Member{"bytes_recv", &ConnectedNode::BytesRecv},
      Member{"frames_sent", &ConnectedNode::FramesSent},
      Member{"frames_recv", &ConnectedNode::FramesRecv},
      Member{"transport", &ConnectedNode::Transport},
  };
};

/// One mesh segment as reported by GetSegments.
struct SegmentInfo {
  std::string MeshID;
  std::vector<std::string> NodeIDs;  ///< in no defined order
  std::int64_t Count = 0;

  static constexpr auto Members = std::tuple{
      Member{"mesh_id", &SegmentInfo::MeshID},
      Member{"node_ids", &SegmentInfo::NodeIDs},
      Member{"count", &SegmentInfo::Count},
  };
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

  static constexpr auto Members = std::tuple{
      Member{"node_id", &RelayStats::NodeID},
      Member{"uptime_seconds", &RelayStats::Uptime},
      Member{"connected_nodes", &RelayStats::ConnectedNodes},
      Member{"total_bytes_sent", &RelayStats::TotalBytesSent},
      Member{"total_bytes_recv", &RelayStats::TotalBytesRecv},
      Member{"total_frames_sent", &RelayStats::TotalFramesSent},
      Member{"total_frames_recv", &RelayStats::TotalFramesRecv},
      Member{"mesh_segments", &RelayStats::MeshSegments},
      Member{"started_at", &RelayStats::StartedAt},
  };
};

}  // namespace vrx::relay
