// The endpoints: the health and readiness checks, the relay endpoints, the drain and the metrics.
#include "api/handlers.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/json.h"
#include "api/relay_json.h"
#include "api/routes.h"
#include "api/status_page.h"
#include "api/write_json.h"
#include "common/version.h"
#include "platform/cpus.h"
#include "platform/process.h"
#include "relay/capacity.h"

namespace vrx::api {

namespace {

constexpr std::string_view kMethodNotAllowed = R"({"error":"method not allowed"})";
// Longest ID that isHexID lets through: 32 hex digits, enough to spell 16 bytes.
constexpr std::size_t kMaxNodeIDLength = 32;

// The bodies that the endpoints build themselves. Their members are listed in byte order of their
// names, as every object of the API is written.
struct EncryptionInfo {
  // Fixed text: handleRelayStatus leaves these members at their defaults, so each status reply
  // carries the same values. They are not read from the relay, so a change of ciphers there has to
  // be made here too.
  std::string Layer1 = "AES-256-GCM";
  std::string Layer2 = "ChaCha20-Poly1305";
  bool PFS = true;
  static constexpr auto Members = std::tuple{
      json::Member{"layer1", &EncryptionInfo::Layer1},
      json::Member{"layer2", &EncryptionInfo::Layer2},
      json::Member{"pfs", &EncryptionInfo::PFS},
  };
};

// handleRelayStatus fills this by position: bytes received, bytes sent, frames received, frames
// sent. The four share one type, so reordering the members without that call would swap figures
// and still compile.
struct ForwardingTotals {
  std::int64_t TotalBytesRecv = 0;
  std::int64_t TotalBytesSent = 0;
  std::int64_t TotalFramesRecv = 0;
  std::int64_t TotalFramesSent = 0;
  static constexpr auto Members = std::tuple{
      json::Member{"total_bytes_recv", &ForwardingTotals::TotalBytesRecv},
      json::Member{"total_bytes_sent", &ForwardingTotals::TotalBytesSent},
      json::Member{"total_frames_recv", &ForwardingTotals::TotalFramesRecv},
      json::Member{"total_frames_sent", &ForwardingTotals::TotalFramesSent},
  };
};

struct Status {
  std::int64_t ConnectedNodes = 0;
  EncryptionInfo Encryption;
  ForwardingTotals Forwarding;
  std::int64_t MeshSegments = 0;
  std::string NodeID;
  std::int64_t NodesSummary = 0;
  bool Running = false;
  std::string StartedAt;
  std::int64_t UptimeSeconds = 0;
  std::string Version;
  static constexpr auto Members = std::tuple{
      json::Member{"connected_nodes", &Status::ConnectedNodes},
      json::Member{"encryption", &Status::Encryption},
      json::Member{"forwarding", &Status::Forwarding},
      json::Member{"mesh_segments", &Status::MeshSegments},
      json::Member{"node_id", &Status::NodeID},
      json::Member{"nodes_summary", &Status::NodesSummary},
      json::Member{"running", &Status::Running},
      json::Member{"started_at", &Status::StartedAt},
      json::Member{"uptime_seconds", &Status::UptimeSeconds},
      json::Member{"version", &Status::Version},
  };
};

// handleDrain names the members when it fills them, and C++ requires those names in declaration
// order, so a member moved here has to move there too.
struct DrainState {
  std::int64_t ConnectedNodes = 0;
  bool Draining = false;
  std::int64_t MaxNodes = 0;
  static constexpr auto Members = std::tuple{
      json::Member{"connected_nodes", &DrainState::ConnectedNodes},
      json::Member{"draining", &DrainState::Draining},
      json::Member{"max_nodes", &DrainState::MaxNodes},
  };
};

// A list body: the items under `Name`, then their count as "total".
template <class List, const char* Name>
struct Listing {
  // The count is read from the member Items, not from the parameter, which has been moved from by
  // then. This works because Items is declared before Total and is therefore initialised first.
  explicit Listing(List items)
      : Items(std::move(items)), Total(static_cast<std::int64_t>(Items.size())) {}

  List Items;
  std::int64_t Total = 0;
  static constexpr auto Members = std::tuple{
      json::Member{Name, &Listing::Items},
      json::Member{"total", &Listing::Total},
  };
};
// Named arrays, because a string literal cannot be a template argument for the pointer `Name`; an
// array with static storage can.
constexpr char kNodes[] = "nodes";
constexpr char kSegments[] = "segments";
// Over records that the handler keeps for the next request (see Handlers::nodeLists_).
using NodeList = Listing<std::span<const relay::ConnectedNode>, kNodes>;
using SegmentList = Listing<std::vector<relay::SegmentInfo>, kSegments>;

// The history's bodies. Each step's counters are what grew within it, over "elapsed_ms".
struct RefusedCounts {
  std::uint64_t DuplicateID = 0;
  std::uint64_t Full = 0;
  std::uint64_t ReadError = 0;
  std::uint64_t TimedOut = 0;
  std::uint64_t TooShort = 0;
  static constexpr auto Members = std::tuple{
      json::Member{"duplicate_id", &RefusedCounts::DuplicateID},
      json::Member{"full", &RefusedCounts::Full},
      json::Member{"read_error", &RefusedCounts::ReadError},
      json::Member{"timed_out", &RefusedCounts::TimedOut},
      json::Member{"too_short", &RefusedCounts::TooShort},
  };
};
// StepBody copies Refused[0] to Refused[4] into RefusedCounts by position. Reordering kRefusals
// would put counts under the wrong names, so it stops the build here instead.
static_assert(kRefusals[0] == relay::HandshakeOutcome::DuplicateID &&
                  kRefusals[1] == relay::HandshakeOutcome::Full &&
                  kRefusals[2] == relay::HandshakeOutcome::ReadError &&
                  kRefusals[3] == relay::HandshakeOutcome::TimedOut &&
                  kRefusals[4] == relay::HandshakeOutcome::TooShort,
              "the members follow the history's order of refusals");

// The members follow the byte order of their JSON names, which is not the order of
// relay::DisconnectCause. StepBody therefore has to rearrange the counts when it fills this.
struct DisconnectCounts {
  std::uint64_t EndOfStream = 0;
  std::uint64_t Kicked = 0;
  std::uint64_t ReadError = 0;
  std::uint64_t Shutdown = 0;
  std::uint64_t Stale = 0;
  static constexpr auto Members = std::tuple{
      json::Member{"end_of_stream", &DisconnectCounts::EndOfStream},
      json::Member{"kicked", &DisconnectCounts::Kicked},
      json::Member{"read_error", &DisconnectCounts::ReadError},
      json::Member{"shutdown", &DisconnectCounts::Shutdown},
      json::Member{"stale", &DisconnectCounts::Stale},
  };
};

// The JSON form of one HistoryStep. A counter added to HistoryStep reaches the API only once it
// has a member here, an entry in Members and an initialiser in the constructor.
struct StepBody {
  std::uint64_t APIClientErrors = 0;
  std::uint64_t APIRequests = 0;
  std::uint64_t APIServerErrors = 0;
  TimePoint At;
  std::uint64_t BytesRecv = 0;
  std::uint64_t BytesSent = 0;
  std::int64_t ConnectedNodes = 0;
  std::optional<std::uint64_t> CPUMillis;
  DisconnectCounts Disconnects;
  std::int64_t ElapsedMillis = 0;
  std::uint64_t FramesRecv = 0;
  std::uint64_t FramesSent = 0;
  std::optional<std::uint64_t> OpenDescriptors;
  RefusedCounts Refused;
  std::optional<std::uint64_t> ResidentBytes;
  static constexpr auto Members = std::tuple{
      json::Member{"api_client_errors", &StepBody::APIClientErrors},
      json::Member{"api_requests", &StepBody::APIRequests},
      json::Member{"api_server_errors", &StepBody::APIServerErrors},
      json::Member{"at", &StepBody::At},
      json::Member{"bytes_recv", &StepBody::BytesRecv},
      json::Member{"bytes_sent", &StepBody::BytesSent},
      json::Member{"connected_nodes", &StepBody::ConnectedNodes},
      json::Member{"cpu_ms", &StepBody::CPUMillis},
      json::Member{"disconnects", &StepBody::Disconnects},
      json::Member{"elapsed_ms", &StepBody::ElapsedMillis},
      json::Member{"frames_recv", &StepBody::FramesRecv},
      json::Member{"frames_sent", &StepBody::FramesSent},
      json::Member{"open_fds", &StepBody::OpenDescriptors},
      json::Member{"refused", &StepBody::Refused},
      json::Member{"resident_bytes", &StepBody::ResidentBytes},
  };

  // Disconnects are picked by cause number to suit the order of DisconnectCounts: 0, 4, 1, 3, 2. A
  // step with counts {7, 1, 2, 3, 9} gives end_of_stream 7, kicked 9, read_error 1, shutdown 3 and
  // stale 2. Refused needs no such rearranging, as both sides share one order.
  explicit StepBody(const HistoryStep& s)
      : APIClientErrors(s.APIClientErrors),
        APIRequests(s.APIRequests),
        APIServerErrors(s.APIServerErrors),
        At(s.At),
        BytesRecv(s.BytesRecv),
        BytesSent(s.BytesSent),
        ConnectedNodes(s.ConnectedNodes),
        CPUMillis(s.CPUMillis),
        Disconnects{s.Disconnects[0], s.Disconnects[4], s.Disconnects[1], s.Disconnects[3],
                    s.Disconnects[2]},
        ElapsedMillis(s.Elapsed.count()),
        FramesRecv(s.FramesRecv),
        FramesSent(s.FramesSent),
        OpenDescriptors(s.OpenDescriptors),
        Refused{s.Refused[0], s.Refused[1], s.Refused[2], s.Refused[3], s.Refused[4]},
        ResidentBytes(s.ResidentBytes) {}
};
// Renumbering the causes breaks the build here rather than mislabelling counts. A new cause added
// after Kicked would pass this check, yet would need its own member in DisconnectCounts and its
// own index in StepBody.
static_assert(static_cast<int>(relay::DisconnectCause::EndOfStream) == 0 &&
                  static_cast<int>(relay::DisconnectCause::ReadError) == 1 &&
                  static_cast<int>(relay::DisconnectCause::Stale) == 2 &&
                  static_cast<int>(relay::DisconnectCause::Shutdown) == 3 &&
                  static_cast<int>(relay::DisconnectCause::Kicked) == 4,
              "StepBody reads the disconnects by these indices");

struct Limits {
  std::optional<std::uint64_t> CPUs;
  std::optional<std::uint64_t> MaxDescriptors;
  std::uint64_t MaxNodes = 0;
  static constexpr auto Members = std::tuple{
      json::Member{"cpus", &Limits::CPUs},
      json::Member{"max_fds", &Limits::MaxDescriptors},
      json::Member{"max_nodes", &Limits::MaxNodes},
  };
};

// Built afresh for each history request. The certificate's expiry stays empty when the metrics
// hold none, and Steps stays empty until the history has two samples.
struct HistoryBody {
  std::optional<json::UTCTime> CertificateExpiresAt;
  std::int64_t IntervalMillis = 0;
  Limits Limit;
  std::vector<StepBody> Steps;
  static constexpr auto Members = std::tuple{
      json::Member{"certificate_expires_at", &HistoryBody::CertificateExpiresAt},
      json::Member{"interval_ms", &HistoryBody::IntervalMillis},
      json::Member{"limits", &HistoryBody::Limit},
      json::Member{"steps", &HistoryBody::Steps},
  };
};

// Every endpoint is read-only: GET is answered, every other method (HEAD too) gets 405.
bool isGet(Response& res, const Request& req) {
  // On false the 405 reply is already written, so the caller must return without touching `res`
  // again. Handlers that take PUT or DELETE test for those first and come here with what remains.
  if (req.Method == "GET") return true;
  writeError(res, kMethodNotAllowed, 405);
  return false;
}

bool isHexID(std::string_view id) {
  // Only the characters and the length are checked: 1 to 32 hex digits in either case, so "a" and
  // "ABC" pass while an empty ID or one of 33 digits fails. The ID is not changed to one case, so
  // lookups get it as the client typed it.
  return !id.empty() && id.size() <= kMaxNodeIDLength &&
         std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The node ID of "/api/v1/relay/nodes/[...]/<id>[/...]": the last part once trailing slashes are
// gone; nothing when no part follows "nodes".
std::optional<std::string_view> nodeIDFromPath(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // "/api/v1/relay/nodes/<id>" splits into "", "api", "v1", "relay", "nodes" and the ID.
  constexpr std::ptrdiff_t kPartsWithID = 6;
  // Parts are counted as slashes plus one. "/api/v1/relay/nodes" has four slashes, so five parts
  // and no ID; "/api/v1/relay/nodes/" comes to the same once its last slash is gone.
  // "/api/v1/relay/nodes/ab12" has six parts and goes on.
  if (std::count(path.begin(), path.end(), '/') + 1 < kPartsWithID) return std::nullopt;
  // At least five slashes are present here, so rfind finds one. "/api/v1/relay/nodes/ab12/x" gives
  // "x", the last part. The result is a view into `path` and must not outlive the text behind it.
  return path.substr(path.rfind('/') + 1);
}

}  // namespace

// The fallbacks keep metrics_ and history_ from being null, so the handlers use them unchecked.
// The relay has no fallback: the handlers dereference it unchecked too, so callers must pass a
// real one.
Handlers::Handlers(std::shared_ptr<relay::Server> relayServer,
                   std::shared_ptr<const Metrics> metrics, std::shared_ptr<const History> history)
    : relayServer_(std::move(relayServer)),
      metrics_(metrics ? std::move(metrics) : std::make_shared<const Metrics>(RouteLabels(true))),
      history_(history ? std::move(history) : std::make_shared<const History>()) {}

// The one endpoint that does not go through isGet; which methods are answered is left to
// ServeStatusPage.
void Handlers::handleStatusPage(Response& res, const Request& req) const {
  ServeStatusPage(res, req);
}

void Handlers::handleHealth(Response& res, const Request& req) const {
  if (!isGet(res, req)) return;
  res.Header.Set("Content-Type", "application/json");
  // A std::map walks its keys in sorted order, which keeps "status" before "timestamp" as the
  // API's byte order of names asks.
  const std::map<std::string, std::string> body{
      {"status", relayServer_->IsRunning() ? "healthy" : "degraded"},
      {"timestamp", json::FormatUTCSeconds(std::chrono::system_clock::now())},
  };
  // The code is 200 even when the relay is not running; only "degraded" in the body tells. A probe
  // that goes by the status code needs handleReady, which answers 503.
  writeJSON(res, 200, body);
}

void Handlers::handleRelayStatus(Response& res, const Request& req) const {
  if (!isGet(res, req)) return;
  const relay::RelayStats stats = relayServer_->GetStats();
  // Fetched only for its size. It is a separate call from GetStats, so a node that joins or leaves
  // in between can make nodes_summary differ from connected_nodes.
  const auto nodes = relayServer_->GetNodes();
  Status status;
  status.ConnectedNodes = stats.ConnectedNodes;
  status.Forwarding = ForwardingTotals{stats.TotalBytesRecv, stats.TotalBytesSent,
                                       stats.TotalFramesRecv, stats.TotalFramesSent};
  status.MeshSegments = stats.MeshSegments;
  status.NodeID = stats.NodeID;
  status.NodesSummary = static_cast<std::int64_t>(nodes.size());
  status.Running = relayServer_->IsRunning();
  // A start time that is not set is written as this fixed text, so started_at is a timestamp in
  // either case.
  status.StartedAt = stats.StartedAt.IsZero() ? "0001-01-01T00:00:00Z"
                                              : json::FormatUTCSeconds(stats.StartedAt.Wall);
  status.UptimeSeconds = stats.Uptime;
  status.Version = std::string(vrx::Version);
  writeJSON(res, 200, status);
}

void Handlers::handleRelayNodes(Response& res, const Request& req) const {
  if (!isGet(res, req)) return;
  // The copy goes over the records of an earlier request's copy, whose strings keep their
  // storage: no allocation per node.
  std::vector<relay::ConnectedNode> nodes;
  {
    // The lock covers only the taking of a spare list. Copying the registry and writing the reply
    // happen outside it, so concurrent requests do not wait for each other here.
    const std::lock_guard lock(nodeListsMu_);
    if (!nodeLists_.empty()) {
      // The move takes the list's storage along and leaves an emptied vector behind, which
      // pop_back then drops. With no spare list, `nodes` starts out empty and GetNodes has to
      // allocate.
      nodes = std::move(nodeLists_.back());
      nodeLists_.pop_back();
    }
  }
  relayServer_->GetNodes(nodes);
  // NodeList holds a span over `nodes`, not a copy, so the list may be handed back only after the
  // reply is written. Otherwise another request could overwrite the records while they are being
  // read.
  writeJSON(res, 200, NodeList(nodes));
  const std::lock_guard lock(nodeListsMu_);
  // Lists beyond kKeptNodeLists are freed on return. If six requests start with no spare lists,
  // the first four to finish leave theirs here and the last two drop theirs, which bounds the
  // memory kept after a burst.
  if (nodeLists_.size() < kKeptNodeLists) nodeLists_.push_back(std::move(nodes));
}

void Handlers::handleRelayNodeByID(Response& res, const Request& req) const {
  // DELETE goes past isGet, as that would answer it with 405. Both methods then share the same
  // path and ID checks, so a malformed ID gets 400 before the relay is asked.
  const bool kick = req.Method == "DELETE";
  if (!kick && !isGet(res, req)) return;
  const auto id = nodeIDFromPath(req.Path);
  if (!id) {
    writeError(res, R"({"error":"node_id required"})", 400);
    return;
  }
  if (!isHexID(*id)) {
    writeError(res, R"({"error":"invalid node_id format"})", 400);
    return;
  }
  if (kick) {
    const std::string nodeID(*id);
    // The relay's own answer decides between 404 and 200, with no lookup beforehand, so a node
    // that leaves just before the kick is simply reported as not found. The reason passed along
    // names the caller's address.
    if (!relayServer_->Kick(nodeID, fmt::format("API request from {}", req.RemoteAddr))) {
      writeError(res, R"({"error":"node not found"})", 404);
      return;
    }
    writeJSON(res, 200,
              std::map<std::string, std::string>{{"node_id", nodeID}, {"status", "kicked"}});
    return;
  }
  const auto node = relayServer_->GetNode(*id);
  if (!node) {
    writeError(res, R"({"error":"node not found"})", 404);
    return;
  }
  writeJSON(res, 200, *node);
}

void Handlers::handleReady(Response& res, const Request& req) const {
  if (!isGet(res, req)) return;
  // Read once, so that the name in the body and the status code below come from the same state
  // even if the relay changes meanwhile.
  const relay::Capacity capacity = relay::GetCapacity(*relayServer_);
  const std::map<std::string, std::string> body{
      {"status", std::string(relay::ReadinessName(capacity.State))},
      {"timestamp", json::FormatUTCSeconds(std::chrono::system_clock::now())},
  };
  writeJSON(res, capacity.State == relay::Readiness::Ready ? 200 : 503, body);
}

void Handlers::handleDrain(Response& res, const Request& req) const {
  // After the change, control goes on to the same reply that GET gets, so the client sees the
  // state read back from the relay. Repeating a PUT or DELETE sets the same value again.
  if (req.Method == "PUT" || req.Method == "DELETE") {
    relayServer_->SetDraining(req.Method == "PUT");
  } else if (!isGet(res, req)) {
    return;
  }
  writeJSON(res, 200,
            DrainState{.ConnectedNodes = relayServer_->GetStats().ConnectedNodes,
                       .Draining = relayServer_->IsDraining(),
                       .MaxNodes = static_cast<std::int64_t>(relayServer_->MaxNodes())});
}

void Handlers::handleRelayStats(Response& res, const Request& req) const {
  if (!isGet(res, req)) return;
  writeJSON(res, 200, relayServer_->GetStats());
}

void Handlers::handleRelaySegments(Response& res, const Request& req) const {
  if (!isGet(res, req)) return;
  // Unlike NodeList, this listing owns its vector: the temporary from GetSegments is moved into it
  // and lives until the reply is written.
  writeJSON(res, 200, SegmentList(relayServer_->GetSegments()));
}

void Handlers::handleRelayMetrics(Response& res, const Request& req) const {
  if (!isGet(res, req)) return;
  // The metrics are exposition text rather than JSON, so status, content type and body are set
  // here instead of through writeJSON.
  res.Status = 200;
  res.Header.Set("Content-Type", metrics::Exposition::kContentType);
  res.Body = metrics_->Render(*relayServer_);
}

}  // namespace vrx::api

namespace vrx::api {

void Handlers::handleRelayHistory(Response& res, const Request& req) const {
  if (!isGet(res, req)) return;
  HistoryBody body;
  // The expiry counts seconds since the Unix epoch, so 86400 becomes 1970-01-02T00:00:00Z.
  if (const auto expiry = metrics_->CertificateExpiry()) {
    body.CertificateExpiresAt =
        json::UTCTime{std::chrono::system_clock::time_point{std::chrono::seconds{*expiry}}};
  }
  // The intended spacing. Each step also carries its own elapsed_ms, which is the one to divide by
  // for a rate.
  body.IntervalMillis = history_->Interval().count();
  body.Limit.CPUs = platform::UsableCPUs();
  // Limits are read at request time, not taken from the samples, so they describe the process as
  // it is now even beside steps from an hour ago.
  body.Limit.MaxDescriptors = platform::ReadProcessFigures().MaxDescriptors;
  body.Limit.MaxNodes = relayServer_->MaxNodes();
  // Steps come oldest first and number one fewer than the samples: a full default history of 360
  // samples gives 359.
  for (const HistoryStep& step : history_->Steps()) body.Steps.emplace_back(step);
  writeJSON(res, 200, body);
}

}  // namespace vrx::api
