#pragma once

#include <tuple>

#include "api/json.h"
#include "relay/types.h"

// The JSON member names of the relay's records. The names are the API's business: the records
// themselves know nothing of JSON. Every file that writes one of these records includes this one
// (without it the writer refuses the type at compile time).
namespace vrx::api::json {

template <>
struct MembersOf<relay::ConnectedNode> {
  using N = relay::ConnectedNode;
  static constexpr auto List = std::tuple{
      Member{"node_id", &N::NodeID},
      Member{"name", &N::Name},
      Member{"mesh_id", &N::MeshID},
      Member{"remote_addr", &N::RemoteAddr},
      Member{"state", &N::State},
      Member{"connected_at", &N::ConnectedAt},
      Member{"last_seen", &N::LastSeen},
      Member{"bytes_sent", &N::BytesSent},
      Member{"bytes_recv", &N::BytesRecv},
      Member{"frames_sent", &N::FramesSent},
      Member{"frames_recv", &N::FramesRecv},
      Member{"transport", &N::Transport},
  };
};

template <>
struct MembersOf<relay::SegmentInfo> {
  using S = relay::SegmentInfo;
  static constexpr auto List = std::tuple{
      Member{"mesh_id", &S::MeshID},
      Member{"node_ids", &S::NodeIDs},
      Member{"count", &S::Count},
  };
};

template <>
struct MembersOf<relay::RelayStats> {
  using S = relay::RelayStats;
  static constexpr auto List = std::tuple{
      Member{"node_id", &S::NodeID},
      Member{"uptime_seconds", &S::Uptime},
      Member{"connected_nodes", &S::ConnectedNodes},
      Member{"total_bytes_sent", &S::TotalBytesSent},
      Member{"total_bytes_recv", &S::TotalBytesRecv},
      Member{"total_frames_sent", &S::TotalFramesSent},
      Member{"total_frames_recv", &S::TotalFramesRecv},
      Member{"mesh_segments", &S::MeshSegments},
      Member{"started_at", &S::StartedAt},
  };
};

}  // namespace vrx::api::json
