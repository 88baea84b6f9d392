// Mesh connections end to end: real loopback peers connect to a started relay, send a handshake,
// frames and closes (or resets), while the stale-node check runs on a clock that the input moves.
// After every step the registry, the segment and every counter are compared with a model kept
// here: a handshake of at least 8 bytes registers its first 8 bytes as the node ID unless that ID
// is taken; every byte after the handshake read is received as part of a frame, credited to the
// node registered under the sender's ID and sent on to every other node of the segment; a node
// leaves on its connection's end or when silent for more than the heartbeat time-out. When the
// input is done and all peers are gone, the registry and the segment map must be empty.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common.h"
#include "common/log.h"
#include "relay/server.h"

namespace {

namespace relay = vrx::relay;
using namespace std::chrono_literals;
using vrx::fuzz::Show;

constexpr std::size_t kMaxPeers = 4;
constexpr std::chrono::seconds kStaleAfter{45};
constexpr std::array<std::string_view, 3> kIDs = {"node0001", "node0002", "feedbeef"};

struct Peer {
  int fd = -1;
  std::string local;       // "127.0.0.1:port", as the relay must record it
  std::string id;          // the ID its handshake named
  bool served = false;     // the relay accepted the handshake and reads frames from it
  bool relayGone = false;  // the relay closed its end
};

struct ModelNode {
  std::int64_t bytesRecv = 0;
  std::int64_t framesRecv = 0;
  std::int64_t bytesSent = 0;
  std::int64_t framesSent = 0;
  std::chrono::steady_clock::time_point lastSeen;
  std::string remote;
};

struct Totals {
  std::int64_t bytesRecv = 0;
  std::int64_t framesRecv = 0;
  std::int64_t bytesSent = 0;
  std::int64_t framesSent = 0;
};

std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

Totals totalsOf(const relay::RelayStats& s) {
  return {s.TotalBytesRecv, s.TotalFramesRecv, s.TotalBytesSent, s.TotalFramesSent};
}

class Harness {
 public:
  Harness() {
    std::signal(SIGPIPE, SIG_IGN);
    now_ = vrx::Now();
    relay::Options options;
    options.HeartbeatInterval = 24h;  // the input runs the stale-node check itself
    options.HeartbeatTimeout = kStaleAfter;
    options.Clock = [this] { return now_; };
    relay_ = *relay::NewServer(
        io_.get_executor(),
        relay::ServerConfig{.NodeID = "relay001", .Name = "fuzz", .MeshID = "mesh-fuzz"},
        std::move(options));
    // The end of a served connection shows only in the log; count it there.
    vrx::log::SetSink([this](std::string_view line) {
      if (line.find("relay: read error from ") != std::string_view::npos) ++servedEnds_;
    });
    relay_->OnNodeConnect([this](const relay::ConnectedNode&) { ++connects_; });
    relay_->OnNodeDisconnect([this](const std::string&) { ++disconnects_; });
    if (!relay_->Start("127.0.0.1:0")) vrx::fuzz::Fail("start", "relay did not start");
    port_ = relay_->ListenEndpoint()->port();
  }

  void Run(FuzzedDataProvider& in);

 private:
  // Runs the relay's tasks until `done` holds; a relay that never gets there is a fault.
  template <class Pred>
  void runUntil(Pred done, const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
      io_.run_one_for(2ms);
      FUZZ_CHECK(std::chrono::steady_clock::now() < deadline, "relay never got to: " + what);
    }
  }

  // Whether the relay has closed its end of `peer` (data it never read may turn that into a reset).
  static bool closedByRelay(const Peer& peer) {
    char byte = 0;
    const ssize_t n = ::recv(peer.fd, &byte, 1, MSG_DONTWAIT);
    FUZZ_CHECK(n <= 0, "the relay sent a byte");
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

  void send(Peer& peer, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(peer.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else {
        FUZZ_CHECK(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR,
                   std::string("send: ") + strerror(errno));
        io_.run_one_for(1ms);  // the relay drains the socket meanwhile
      }
    }
  }

  // Frames the relay read from `peer`'s ID: `bytes` arrived as some number of frames, which the
  // relay's receive totals tell; the model credits them as the relay must.
  void expectFrames(const std::string& id, std::size_t bytes) {
    if (bytes == 0) return;
    const std::int64_t target = model_.bytesRecv + static_cast<std::int64_t>(bytes);
    runUntil([&] { return relay_->GetStats().TotalBytesRecv - base_.bytesRecv >= target; },
             "reading " + std::to_string(bytes) + " bytes from " + Show(id));
    const Totals now = totalsOf(relay_->GetStats());
    FUZZ_CHECK(now.bytesRecv - base_.bytesRecv == target, "read more than was sent");
    const std::int64_t frames = now.framesRecv - base_.framesRecv - model_.framesRecv;
    const auto n = static_cast<std::int64_t>(bytes);
    const auto fewest =
        static_cast<std::int64_t>((bytes + relay::MaxFrameSize - 1) / relay::MaxFrameSize);
    FUZZ_CHECK(frames >= fewest && frames <= n,
               std::to_string(bytes) + " bytes as " + std::to_string(frames) + " frames");
    model_.bytesRecv += n;
    model_.framesRecv += frames;
    const auto sender = registry_.find(id);
    if (sender == registry_.end()) return;  // pruned: counted in the totals only
    sender->second.bytesRecv += n;
    sender->second.framesRecv += frames;
    sender->second.lastSeen = now_.Mono;
    for (auto& [other, node] : registry_) {
      if (other == id) continue;
      node.bytesSent += n;
      node.framesSent += frames;
      model_.bytesSent += n;
      model_.framesSent += frames;
    }
  }

  void open(FuzzedDataProvider& in);
  void close(Peer& peer, bool reset);
  void prune(std::chrono::nanoseconds advance);
  void compare(const char* step);

  boost::asio::io_context io_;
  vrx::TimePoint now_;
  std::shared_ptr<relay::Server> relay_;
  std::uint16_t port_ = 0;
  int connects_ = 0;
  int disconnects_ = 0;
  int servedEnds_ = 0;

  // Per input.
  std::vector<Peer> peers_;
  std::map<std::string, ModelNode> registry_;
  Totals base_;
  Totals model_;
  int expectedConnects_ = 0;
  int expectedDisconnects_ = 0;
};

void Harness::open(FuzzedDataProvider& in) {
  Peer peer;
  peer.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(peer.fd >= 0, std::string("socket: ") + strerror(errno));
  const int one = 1;
  ::setsockopt(peer.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int connected = ::connect(peer.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (connected != 0 && errno == EINTR) {
    // libFuzzer's timer signal cut the wait short; the connection is still being made.
    pollfd writable{.fd = peer.fd, .events = POLLOUT, .revents = 0};
    while (::poll(&writable, 1, -1) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(peer.fd, SOL_SOCKET, SO_ERROR, &error, &size);
    connected = error == 0 ? 0 : -1;
    errno = error;
  }
  FUZZ_CHECK(connected == 0, std::string("connect: ") + strerror(errno));
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(peer.fd, reinterpret_cast<sockaddr*>(&local), &len);
  peer.local = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));

  std::string handshake =
      in.ConsumeBool() ? std::string(kIDs[in.ConsumeIntegralInRange<std::size_t>(0, 2)]) : "";
  handshake += in.ConsumeRandomLengthString(300);
  peers_.push_back(peer);
  Peer& p = peers_.back();
  if (handshake.empty()) {  // connects and leaves without a word
    close(p, in.ConsumeBool());
    return;
  }
  // One write: the relay's first read takes it whole, up to its handshake buffer.
  send(p, handshake);
  const std::size_t read = std::min(handshake.size(), relay::HandshakeBufferSize);
  if (read < relay::NodeIDSize || registry_.contains(handshake.substr(0, relay::NodeIDSize))) {
    runUntil([&] { return closedByRelay(p); }, "refusing handshake " + Show(handshake));
    p.relayGone = true;
    return;
  }
  p.id = handshake.substr(0, relay::NodeIDSize);
  p.served = true;
  registry_[p.id] = ModelNode{.lastSeen = now_.Mono, .remote = p.local};
  ++expectedConnects_;
  runUntil([&] { return relay_->GetNode(p.id).has_value(); }, "registering " + Show(p.id));
  expectFrames(p.id, handshake.size() - read);
}

void Harness::close(Peer& peer, bool reset) {
  const int endsBefore = servedEnds_;
  if (reset) {
    const linger abort{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(peer.fd);
    peer.fd = -1;
  } else {
    ::shutdown(peer.fd, SHUT_WR);
  }
  if (peer.served) {
    // The node leaves with its connection; so does whichever node holds its ID by now.
    if (registry_.erase(peer.id) != 0) ++expectedDisconnects_;
    // Wait for the connection's task to end even when it has nothing left to remove: a removal
    // still pending could otherwise meet a later node of the same ID.
    runUntil([&] { return servedEnds_ > endsBefore; }, "ending " + Show(peer.id));
    io_.poll();
  }
  if (peer.fd >= 0 && !peer.relayGone) {
    runUntil([&] { return closedByRelay(peer); }, "closing " + Show(peer.id));
  }
  if (peer.fd >= 0) ::close(peer.fd);
  peer.fd = -1;
}

void Harness::prune(std::chrono::nanoseconds advance) {
  now_.Wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(advance);
  now_.Mono += advance;
  relay_->pruneStaleNodes();
  std::erase_if(registry_, [&](const auto& entry) {
    const bool stale = now_.Mono - entry.second.lastSeen > kStaleAfter;
    if (stale) ++expectedDisconnects_;
    return stale;
  });
}

void Harness::compare(const char* step) {
  const std::string at = std::string(" after ") + step;
  const auto nodes = relay_->GetNodes();
  FUZZ_CHECK(nodes.size() == registry_.size(), std::to_string(nodes.size()) + " nodes, expected " +
                                                   std::to_string(registry_.size()) + at);
  for (const auto& n : nodes) {
    const auto it = registry_.find(n.NodeID);
    FUZZ_CHECK(it != registry_.end(), "unexpected node " + Show(n.NodeID) + at);
    const ModelNode& m = it->second;
    FUZZ_CHECK(n.BytesRecv == m.bytesRecv && n.FramesRecv == m.framesRecv &&
                   n.BytesSent == m.bytesSent && n.FramesSent == m.framesSent,
               Show(n.NodeID) + " recv " + std::to_string(n.BytesRecv) + "/" +
                   std::to_string(n.FramesRecv) + " sent " + std::to_string(n.BytesSent) + "/" +
                   std::to_string(n.FramesSent) + ", expected " + std::to_string(m.bytesRecv) +
                   "/" + std::to_string(m.framesRecv) + " and " + std::to_string(m.bytesSent) +
                   "/" + std::to_string(m.framesSent) + at);
    FUZZ_CHECK(n.LastSeen.Mono == m.lastSeen && n.RemoteAddr == m.remote && n.State == "active" &&
                   n.Transport == "tcp" && n.MeshID.empty(),
               Show(n.NodeID) + " from " + n.RemoteAddr + at);
  }
  const auto stats = relay_->GetStats();
  const Totals t = totalsOf(stats);
  FUZZ_CHECK(t.bytesRecv - base_.bytesRecv == model_.bytesRecv &&
                 t.framesRecv - base_.framesRecv == model_.framesRecv &&
                 t.bytesSent - base_.bytesSent == model_.bytesSent &&
                 t.framesSent - base_.framesSent == model_.framesSent,
             "relay totals differ from the model" + at);
  FUZZ_CHECK(stats.ConnectedNodes == static_cast<std::int64_t>(registry_.size()), at);
  const auto segments = relay_->GetSegments();
  FUZZ_CHECK(stats.MeshSegments == static_cast<std::int64_t>(segments.size()), at);
  if (registry_.empty()) {
    FUZZ_CHECK(segments.empty(), "segment left behind" + at);
  } else {
    FUZZ_CHECK(segments.size() == 1 && segments[0].MeshID == "mesh-fuzz" &&
                   segments[0].Count == static_cast<std::int64_t>(registry_.size()),
               "segment map" + at);
    const std::set<std::string> members(segments[0].NodeIDs.begin(), segments[0].NodeIDs.end());
    FUZZ_CHECK(members.size() == registry_.size() &&
                   std::all_of(registry_.begin(), registry_.end(),
                               [&](const auto& e) { return members.contains(e.first); }),
               "segment members" + at);
  }
}

void Harness::Run(FuzzedDataProvider& in) {
  peers_.clear();
  registry_.clear();
  base_ = totalsOf(relay_->GetStats());
  model_ = {};
  expectedConnects_ = expectedDisconnects_ = 0;
  const std::size_t descriptorsBefore = openDescriptors();
  const int connectsBefore = connects_;
  const int disconnectsBefore = disconnects_;
  compare("start");

  for (int steps = 0; steps < 32 && in.remaining_bytes() > 0; ++steps) {
    std::vector<Peer*> live;
    for (auto& p : peers_) {
      if (p.fd >= 0) live.push_back(&p);
    }
    const auto pickLive = [&]() -> Peer& {
      return *live[in.ConsumeIntegralInRange<std::size_t>(0, live.size() - 1)];
    };
    switch (in.ConsumeIntegralInRange(0, 5)) {
      case 0:
      case 1:
        if (live.size() < kMaxPeers) open(in);
        compare("open");
        break;
      case 2:
      case 3: {
        if (live.empty()) break;
        Peer& p = pickLive();
        std::string bytes =
            in.ConsumeBool()
                ? in.ConsumeRandomLengthString(2048)
                : std::string(in.ConsumeIntegralInRange<std::size_t>(1, 3 * relay::MaxFrameSize),
                              in.ConsumeIntegral<char>());
        if (p.relayGone || bytes.empty()) break;
        send(p, bytes);
        expectFrames(p.id, bytes.size());
        compare("frames");
        break;
      }
      case 4: {
        if (live.empty()) break;
        Peer& p = pickLive();
        close(p, in.ConsumeBool());
        compare("close");
        break;
      }
      default:
        prune(std::chrono::milliseconds(in.ConsumeIntegralInRange<std::int64_t>(0, 50'000)) +
              std::chrono::nanoseconds(in.ConsumeIntegralInRange(0, 1)));
        compare("stale-node check");
    }
  }

  for (auto& p : peers_) {
    if (p.fd >= 0) close(p, false);
  }
  compare("the end");
  FUZZ_CHECK(relay_->GetNodes().empty() && relay_->GetSegments().empty(), "registry not empty");
  // Hooks run as tasks of their own: let them.
  runUntil(
      [&] {
        return connects_ - connectsBefore >= expectedConnects_ &&
               disconnects_ - disconnectsBefore >= expectedDisconnects_;
      },
      "running the node hooks");
  io_.poll();
  // Every connection's socket is closed once its task ends; none may be left behind.
  runUntil([&] { return openDescriptors() <= descriptorsBefore; },
           "closing its sockets (" + std::to_string(openDescriptors()) + " descriptors open, " +
               std::to_string(descriptorsBefore) + " before)");
  FUZZ_CHECK(connects_ - connectsBefore == expectedConnects_ &&
                 disconnects_ - disconnectsBefore == expectedDisconnects_,
             "hooks: " + std::to_string(connects_ - connectsBefore) + " connects, " +
                 std::to_string(disconnects_ - disconnectsBefore) + " disconnects");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness* harness = new Harness();  // lives as long as the process
  FuzzedDataProvider in(data, size);
  harness->Run(in);
  return 0;
}
