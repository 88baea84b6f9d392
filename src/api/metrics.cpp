#include "api/metrics.h"

#include <fmt/format.h>

#include <chrono>

#include "api/answer_budget.h"
#include "common/log.h"
#include "common/version.h"
#include "platform/process.h"

namespace vrx::api {

namespace {

using metrics::Exposition;
using relay::DisconnectCause;
using relay::HandshakeOutcome;

constexpr std::array<std::pair<HandshakeOutcome, std::string_view>, 6> kHandshakeOutcomes = {{
    {HandshakeOutcome::Registered, "registered"},
    {HandshakeOutcome::TimedOut, "timed_out"},
    {HandshakeOutcome::TooShort, "too_short"},
    {HandshakeOutcome::Full, "full"},
    {HandshakeOutcome::DuplicateID, "duplicate_id"},
    {HandshakeOutcome::ReadError, "read_error"},
}};

constexpr std::array<std::pair<DisconnectCause, std::string_view>, 5> kDisconnectCauses = {{
    {DisconnectCause::EndOfStream, "end_of_stream"},
    {DisconnectCause::ReadError, "read_error"},
    {DisconnectCause::Stale, "stale"},
    {DisconnectCause::Shutdown, "shutdown"},
    {DisconnectCause::Kicked, "kicked"},
}};

constexpr std::array<std::pair<ReloadFile, std::string_view>, 2> kReloadFiles = {{
    {ReloadFile::APIToken, "api_token"},
    {ReloadFile::TLSCertificate, "tls_certificate"},
}};

// One sample per value of a labelled counter set, in the order of `names`.
template <class Label, std::size_t N>
void labelled(Exposition& out, std::string_view family, std::string_view label,
              const std::array<std::pair<Label, std::string_view>, N>& names,
              const metrics::CounterSet<Label>& counters) {
  static_assert(N == metrics::CounterSet<Label>::kSize, "every value has its name");
  for (const auto& [value, name] : names) {
    out.Sample(family, {{label, name}}, counters.Value(value));
  }
}

// A family of one sample without labels.
template <class Value>
void single(Exposition& out, std::string_view family, std::string_view type, std::string_view help,
            Value value) {
  out.Family(family, type, help);
  out.Sample(family, {}, value);
}

std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::uint64_t counted(std::int64_t total) {
  // The relay's totals are signed; they never go below zero, but a counter must not show it.
  return total < 0 ? 0 : static_cast<std::uint64_t>(total);
}

}  // namespace

Metrics::Metrics(std::vector<std::string> routeLabels) {
  routeLabels.emplace_back("unmatched");
  for (auto& label : routeLabels) {
    auto route = std::make_unique<Route>();
    route->label = std::move(label);
    routes_.push_back(std::move(route));
  }
}

Metrics::Route& Metrics::routeOf(std::optional<std::size_t> index) noexcept {
  if (!index || *index + 1 >= routes_.size()) return *routes_.back();
  return *routes_[*index];
}

void Metrics::ObserveRequest(std::optional<std::size_t> route, int status,
                             std::chrono::nanoseconds elapsed) noexcept {
  Route& r = routeOf(route);
  if (status >= kFirstStatus && status < kFirstStatus + static_cast<int>(kStatuses)) {
    r.byStatus.at(static_cast<std::size_t>(status - kFirstStatus)).Add();
  }
  r.latency.Observe(elapsed);
}

Metrics::RequestTotals Metrics::Requests() const noexcept {
  RequestTotals out;
  for (const auto& route : routes_) {
    for (std::size_t i = 0; i < kStatuses; ++i) {
      const std::uint64_t n = route->byStatus.at(i).Value();
      const int status = kFirstStatus + static_cast<int>(i);
      out.Answered += n;
      if (status >= 400 && status < 500) out.ClientErrors += n;
      if (status >= 500) out.ServerErrors += n;
    }
  }
  return out;
}

std::string Metrics::Render(const relay::Server& relay) const {
  Exposition out;
  const relay::RelayStats stats = relay.GetStats();
  const relay::Counters& counters = relay.GetCounters();

  out.Family("vrx_relay_build_info", "gauge", "Version of the running relay; the value is 1.");
  out.Sample("vrx_relay_build_info", {{"version", vrx::Version}}, std::int64_t{1});
  out.Family("vrx_relay_mesh_engine_info", "gauge",
             "Engine of the mesh connections' data phase; the value is 1.");
  out.Sample("vrx_relay_mesh_engine_info", {{"engine", relay.MeshEngine()}}, std::int64_t{1});
  single(out, "vrx_relay_start_time_seconds", "gauge",
         "Unix time at which the mesh listener started.",
         stats.StartedAt.IsZero() ? std::int64_t{0} : unixSeconds(stats.StartedAt.Wall));
  single(out, "vrx_relay_connected_nodes", "gauge", "Registered mesh nodes.", stats.ConnectedNodes);
  single(out, "vrx_relay_max_nodes", "gauge",
         "Registration limit: further nodes are refused while this many are registered.",
         static_cast<std::uint64_t>(relay.MaxNodes()));
  single(out, "vrx_relay_draining", "gauge",
         "1 while the relay is in drain: it keeps its nodes and refuses new ones.",
         std::int64_t{relay.IsDraining() ? 1 : 0});
  single(out, "vrx_relay_mesh_segments", "gauge", "Mesh segments with at least one node.",
         stats.MeshSegments);

  single(out, "vrx_relay_received_frames_total", "counter",
         "Frames read from nodes; a frame is one read of up to 65599 bytes.",
         counted(stats.TotalFramesRecv));
  single(out, "vrx_relay_received_bytes_total", "counter", "Bytes read from nodes in frames.",
         counted(stats.TotalBytesRecv));
  single(out, "vrx_relay_credited_frames_total", "counter",
         "Frames credited to target nodes: each frame once per other active node of the "
         "sender's segment. Nothing is written to nodes.",
         counted(stats.TotalFramesSent));
  single(out, "vrx_relay_credited_bytes_total", "counter",
         "Bytes credited to target nodes, as frames are. Nothing is written to nodes.",
         counted(stats.TotalBytesSent));

  out.Family("vrx_relay_handshakes_total", "counter", "Mesh connection handshakes by outcome.");
  labelled(out, "vrx_relay_handshakes_total", "outcome", kHandshakeOutcomes, counters.Handshakes);
  out.Family("vrx_relay_disconnects_total", "counter", "Registered nodes removed, by cause.");
  labelled(out, "vrx_relay_disconnects_total", "cause", kDisconnectCauses, counters.Disconnects);
  out.Family("vrx_relay_accept_errors_total", "counter", "Failed accepts, by listener.");
  out.Sample("vrx_relay_accept_errors_total", {{"listener", "mesh"}},
             counters.AcceptErrors.Value());
  out.Sample("vrx_relay_accept_errors_total", {{"listener", "api"}}, AcceptErrors.Value());
  single(out, "vrx_relay_api_connections_refused_total", "counter",
         "API connections closed as soon as accepted because the connection bound was reached.",
         ConnectionsRefused.Value());
  single(out, "vrx_relay_api_held_answer_bytes", "gauge",
         "Bytes of answers that the HTTP/2 connections hold, not yet taken by their clients.",
         static_cast<std::uint64_t>(AnswerBudget::Process().Held()));

  out.Family("vrx_relay_api_requests_total", "counter",
             "API requests answered, by route pattern and status.");
  for (const auto& route : routes_) {
    for (std::size_t i = 0; i < kStatuses; ++i) {
      const std::uint64_t n = route->byStatus.at(i).Value();
      if (n == 0) continue;
      const std::string code = std::to_string(kFirstStatus + static_cast<int>(i));
      out.Sample("vrx_relay_api_requests_total", {{"route", route->label}, {"code", code}}, n);
    }
  }
  out.Family("vrx_relay_api_request_duration_seconds", "histogram",
             "Time from a complete request to its answer, by route pattern.");
  for (const auto& route : routes_) {
    out.Histogram("vrx_relay_api_request_duration_seconds", {{"route", route->label}},
                  route->latency.Read());
  }
  single(out, "vrx_relay_tls_handshake_failures_total", "counter",
         "API connections whose TLS handshake failed or timed out.", TLSHandshakeFailures.Value());

  single(out, "vrx_relay_log_lines_dropped_total", "counter",
         "Log lines dropped whole because standard error did not take them in time, or failed.",
         log::Dropped());
  single(out, "vrx_relay_reloads_total", "counter", "Reloads of the API token and certificate.",
         Reloads.Value());
  out.Family("vrx_relay_reload_failures_total", "counter",
             "Reloads that kept the old value of a file, by file.");
  labelled(out, "vrx_relay_reload_failures_total", "file", kReloadFiles, ReloadFailures);
  if (const std::int64_t expiry = certificateExpiry_.load(std::memory_order_relaxed); expiry != 0) {
    single(out, "vrx_relay_tls_certificate_expiry_timestamp_seconds", "gauge",
           "Unix time at which the API's certificate in use expires.", expiry);
  }

  const platform::ProcessFigures process = platform::ReadProcessFigures();
  if (process.ResidentBytes) {
    single(out, "vrx_relay_process_resident_memory_bytes", "gauge", "Resident memory size.",
           *process.ResidentBytes);
  }
  if (process.CPUSeconds) {
    single(out, "vrx_relay_process_cpu_seconds_total", "counter", "User and system CPU time spent.",
           *process.CPUSeconds);
  }
  if (process.OpenDescriptors) {
    single(out, "vrx_relay_process_open_fds", "gauge", "Open file descriptors (handles).",
           *process.OpenDescriptors);
  }
  if (process.MaxDescriptors) {
    single(out, "vrx_relay_process_max_fds", "gauge",
           "Limit on open file descriptors: each node and API connection holds one.",
           *process.MaxDescriptors);
  }
  return out.Take();
}

}  // namespace vrx::api
