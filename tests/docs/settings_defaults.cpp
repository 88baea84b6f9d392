// Prints the limits and time-outs the relay runs with, as the code holds them, one a line: a name
// and its value, separated by a tab (durations in seconds, sizes in bytes). examples_test.py holds
// the documents' numbers to them, so that a changed default cannot leave the documents behind.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string_view>

#include "api/http2_session.h"
#include "config/config.h"
#include "relay/types.h"

namespace {

void print(std::string_view name, std::uint64_t value) { fmt::print("{}\t{}\n", name, value); }

void print(std::string_view name, std::string_view value) { fmt::print("{}\t{}\n", name, value); }

void print(std::string_view name, vrx::config::Duration value) {
  fmt::print("{}\t{}\n", name, std::chrono::duration<double>(value).count());
}

}  // namespace

int main() {
  using vrx::api::Http2Limits;
  const auto cfg = vrx::config::DefaultConfig();
  print("mesh.listen", cfg.MeshListenAddr);
  print("api.listen", cfg.ListenAddr);
  print("mesh.max_nodes", cfg.Mesh.MaxConnectedNodes);
  print("mesh.handshake_timeout", cfg.Mesh.HandshakeTimeout);
  print("mesh.heartbeat_interval", cfg.Mesh.HeartbeatInterval);
  print("mesh.heartbeat_timeout", cfg.Mesh.HeartbeatTimeout);
  print("mesh.handshake_bytes", vrx::relay::HandshakeBufferSize);
  print("mesh.frame_bytes", vrx::relay::MaxFrameSize);
  print("mesh.node_id_bytes", vrx::relay::NodeIDSize);
  print("api.read_timeout", cfg.API.ReadTimeout);
  print("api.write_timeout", cfg.API.WriteTimeout);
  print("api.idle_timeout", cfg.API.IdleTimeout);
  print("api.max_header_bytes", cfg.API.MaxHeaderBytes);
  print("api.max_body_bytes", cfg.API.MaxBodyBytes);
  print("api.max_connections", cfg.API.MaxConnections);
  print("api.max_held_answer_bytes", cfg.API.MaxHeldAnswerBytes);
  print("shutdown_grace", cfg.ShutdownGrace);
  print("h2.max_streams", Http2Limits::kMaxConcurrentStreams);
  print("h2.reset_burst", Http2Limits::kResetBurst);
  print("h2.resets_per_second", Http2Limits::kResetsPerSecond);
  print("h2.max_continuations", Http2Limits::kMaxContinuations);
  print("h2.max_queued_acks", Http2Limits::kMaxQueuedAcks);
  print("h2.max_settings_entries", Http2Limits::kMaxSettingsEntries);
  print("h2.encoder_table_bytes", Http2Limits::kEncoderTableBytes);
  print("h2.max_held_answer_bytes", Http2Limits::kMaxHeldAnswerBytes);
  print("h2.remembered_streams", Http2Limits::kRememberedStreams);
  print("h2.max_stream_errors", Http2Limits::kMaxStreamErrors);
  return 0;
}
