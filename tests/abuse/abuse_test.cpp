// The real executable under hostile and heavy load on loopback: floods, slow clients, resets,
// garbage, descriptor starvation and a stop under full load. Each test starts its own relay on
// the fixed ports 5355 and 8444 with the built-in settings, so the suite runs one test at a time;
// the time-outs it waits for are read from config::DefaultConfig(), not written down again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/json/parse.hpp>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "common/file.h"
#include "config/config.h"
#include "meshload/engine.h"
#include "meshload/options.h"
#include "support/h2_client.h"
#include "support/mesh_client.h"
#include "support/relay_process.h"
#include "support/temp_dir.h"
#include "support/tls_client.h"
#include "support/wait.h"

namespace vrx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kBinary = VRX_RELAY_BINARY;
constexpr std::uint16_t kMeshPort = 5355;
constexpr std::uint16_t kAPIPort = 8444;
// The relay runs on its built-in settings: the time-outs the tests wait for are those, read from
// where they are defined, so that a changed default changes what is tested with it.
const config::Config& Defaults() {
  static const config::Config defaults = config::DefaultConfig();
  return defaults;
}
// Whole milliseconds, as test::WaitFor takes them.
std::chrono::milliseconds Millis(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// A raw loopback TCP connection that the test drives byte by byte; closed when it goes.
class RawConn {
 public:
  // Connects without waiting for the relay to accept: the kernel completes it from the backlog.
  explicit RawConn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      const std::string why = std::strerror(errno);
      ::close(fd_);
      throw std::runtime_error("connect: " + why);
    }
  }
  RawConn(RawConn&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RawConn& operator=(RawConn&&) = delete;
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool Send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Closes with a reset instead of an orderly end, whatever is still unread on either side.
  void Reset() {
    const linger hard{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd_);
    fd_ = -1;
  }
  // Whether the peer has closed (end of stream or reset); reads and drops whatever it sent.
  bool PeerClosed() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return true;
      if (n > 0) continue;
      return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
  }

 private:
  int fd_ = -1;
};

// Opens `count` connections to `port` that then stay silent.
std::vector<RawConn> Flood(std::uint16_t port, std::size_t count) {
  std::vector<RawConn> conns;
  conns.reserve(count);
  for (std::size_t i = 0; i < count; ++i) conns.emplace_back(port);
  return conns;
}

std::size_t CountClosed(std::vector<RawConn>& conns) {
  return static_cast<std::size_t>(
      std::count_if(conns.begin(), conns.end(), [](RawConn& c) { return c.PeerClosed(); }));
}

// CPU time (user + system) that process `pid` has used so far.
std::chrono::duration<double> CpuTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces: the fields counted from the closing parenthesis.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(field);
  }
  return std::chrono::duration<double>(static_cast<double>(ticks) /
                                       static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

std::size_t OpenDescriptors(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++n;
  }
  return n;
}

// Streaming nodes that keep a running count of what they sent, to compare with what the relay
// counted for each of them.
class WitnessNodes {
 public:
  WitnessNodes(std::size_t count, std::string_view prefix) {
    for (std::size_t i = 0; i < count; ++i) {
      auto id = std::string(prefix) + fmt::format("{:0{}}", i, 8 - prefix.size());
      nodes_.emplace_back(kMeshPort);
      nodes_.back().Send(id);
      ids_.push_back(std::move(id));
    }
    sent_.assign(count, 0);
    // The handshake is the relay's whole first read: let it take the ID alone.
    std::this_thread::sleep_for(200ms);
    sender_ = std::jthread([this](const std::stop_token& stop) {
      std::mt19937 rng(7);
      std::uniform_int_distribution<std::size_t> size(1, 60000);
      const std::string data(60000, 'w');
      while (!stop.stop_requested()) {
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
          const auto n = size(rng);
          nodes_[i].Send(std::string_view(data).substr(0, n));
          sent_[i] += static_cast<std::int64_t>(n);
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  void Stop() {
    sender_.request_stop();
    if (sender_.joinable()) sender_.join();
  }
  const std::vector<std::string>& IDs() const { return ids_; }
  // Valid once stopped.
  std::int64_t Sent(std::size_t i) const { return sent_[i]; }

 private:
  std::vector<test::MeshClient> nodes_;
  std::vector<std::string> ids_;
  std::vector<std::int64_t> sent_;
  std::jthread sender_;
};

class AbuseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Thousands of connections on both ends: each process needs the descriptors.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::signal(SIGPIPE, SIG_IGN);
  }

  void StartRelay(std::optional<rlim_t> maxFiles = std::nullopt) {
    relay = std::make_unique<test::RelayProcess>(kBinary, home.Path().string(),
                                                 work.Path().string(), maxFiles);
    ASSERT_TRUE(relay->WaitFor("api: relay API listening on"))
        << ::testing::PrintToString(relay->Messages());
    token = fs::ReadFile((home / ".vrx-relay/api-token")).value_or("");
    ASSERT_EQ(token.size(), 64U);
  }

  // One authenticated GET on a connection of its own.
  std::optional<test::HttpReply> Get(const std::string& target) const {
    test::TlsClient client(kAPIPort);
    if (client.Handshake()) return std::nullopt;
    return client.Request("GET", target, {"Authorization: Bearer " + token});
  }

  boost::json::object Stats() const {
    const auto reply = Get("/api/v1/relay/stats");
    if (!reply || reply->status != 200) throw std::runtime_error("stats: no 200 answer");
    return boost::json::parse(reply->body).as_object();
  }

  static std::int64_t Int(const boost::json::object& o, std::string_view key) {
    return o.at(key).as_int64();
  }

  // Waits until the relay's receive total stops moving, and returns it.
  std::int64_t SettledBytesReceived() const {
    std::int64_t last = -1;
    for (int i = 0; i < 100; ++i) {
      const auto now = Int(Stats(), "total_bytes_recv");
      if (now == last) return now;
      last = now;
      std::this_thread::sleep_for(200ms);
    }
    return last;
  }

  std::string LinesAbout(const std::string& text) const {
    std::string out;
    for (const auto& m : relay->Messages()) {
      if (m.find(text) != std::string::npos) out += "\n  " + m;
    }
    return out;
  }

  // Every log line is one line of printable text: peers' bytes never reach the log raw.
  void ExpectCleanLog() const {
    for (const auto& m : relay->Messages()) {
      EXPECT_TRUE(std::all_of(m.begin(), m.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x20 && b != 0x7f;
      })) << m;
    }
  }

  // Each relay counter of the witnesses equals what they sent.
  void ExpectExactCounts(const WitnessNodes& w) const {
    for (std::size_t i = 0; i < w.IDs().size(); ++i) {
      std::int64_t counted = -1;
      // The last frames may still be on their way through loopback.
      test::WaitFor(
          [&] {
            const auto reply = Get("/api/v1/relay/nodes/" + w.IDs()[i]);
            if (!reply || reply->status != 200) return false;
            counted = boost::json::parse(reply->body).at("bytes_recv").as_int64();
            return counted == w.Sent(i);
          },
          5s);
      EXPECT_EQ(counted, w.Sent(i)) << w.IDs()[i] << ": " << LinesAbout(w.IDs()[i]);
    }
  }

  void StopInOrder() {
    relay->Signal(SIGTERM);
    // A stop lets requests in progress finish within the grace; a little more for the exit.
    EXPECT_EQ(relay->WaitExit(Millis(Defaults().ShutdownGrace + 5s)), 0);
    EXPECT_TRUE(relay->WaitFor("relay: server stopped (served "));
  }

  test::TempDir home;
  test::TempDir work;
  std::unique_ptr<test::RelayProcess> relay;
  std::string token;
};

// 200 clients that slowly dribble a request head, 200 that stall inside the TLS handshake and
// 5000 mesh connections that never send their ID: each is cut at its time-out (the mesh
// handshake's, the API's read time-out), while streaming nodes and API clients are served
// throughout and lose nothing.
TEST_F(AbuseTest, SlowClientsAreCutAtTheirTimeOutsWhileOthersAreServed) {
  const Clock::duration meshCut = Defaults().Mesh.HandshakeTimeout;
  const Clock::duration apiCut = Defaults().API.ReadTimeout;  // TLS handshake, whole request
  ASSERT_NO_FATAL_FAILURE(StartRelay());
  const auto start = Clock::now();
  auto meshFlood = Flood(kMeshPort, 5000);
  auto tlsStalled = Flood(kAPIPort, 200);
  // A TLS record header and the first bytes of a ClientHello, and then nothing.
  for (auto& c : tlsStalled) ASSERT_TRUE(c.Send(std::string("\x16\x03\x01\x00\xf0\x01\x00", 7)));
  std::vector<std::unique_ptr<test::TlsClient>> dribblers;
  for (int i = 0; i < 200; ++i) {
    dribblers.push_back(std::make_unique<test::TlsClient>(kAPIPort));
    ASSERT_EQ(dribblers.back()->Handshake(), std::nullopt);
  }
  WitnessNodes witnesses(50, "5104");  // hex: the API looks up hex IDs only

  const std::string head = "GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(4000, 'p');
  std::size_t dribbled = 0;
  std::vector<Clock::duration> latencies;
  while (Clock::now() - start < std::min(meshCut, apiCut) - 3s) {
    // One byte a second from each dribbler: the head is never complete in time.
    for (auto& d : dribblers) d->Write(head.substr(dribbled % head.size(), 1));
    ++dribbled;
    const auto before = Clock::now();
    const auto reply = Get("/api/v1/relay/status");
    latencies.push_back(Clock::now() - before);
    ASSERT_TRUE(reply && reply->status == 200) << "API stopped answering during the flood";
    std::this_thread::sleep_for(1s - std::min<Clock::duration>(Clock::now() - before, 1s));
  }
  std::sort(latencies.begin(), latencies.end());
  EXPECT_LT(latencies.back(), 2s) << "slowest API answer during the flood";
  EXPECT_EQ(CountClosed(meshFlood), 0U) << "cut before the time-out";

  // All are cut soon after their time-out, counted from when each connection began.
  EXPECT_TRUE(test::WaitFor([&] { return CountClosed(meshFlood) == meshFlood.size(); },
                            Millis(meshCut + 15s - (Clock::now() - start))))
      << CountClosed(meshFlood) << " of " << meshFlood.size() << " mesh connections cut";
  // The mesh's time-out has passed: the API's comes as late again as it is longer.
  const auto apiLater = Millis(std::max(apiCut - meshCut, Clock::duration::zero()));
  EXPECT_TRUE(
      test::WaitFor([&] { return CountClosed(tlsStalled) == tlsStalled.size(); }, 10s + apiLater));
  std::size_t dribblersCut = 0;
  for (auto& d : dribblers) dribblersCut += d->WaitClosed(5s) ? 1U : 0U;
  EXPECT_EQ(dribblersCut, dribblers.size());
  EXPECT_GE(relay->Messages().size(), 5000U);

  witnesses.Stop();
  ExpectExactCounts(witnesses);
  EXPECT_EQ(Int(Stats(), "connected_nodes"), 50);
  ExpectCleanLog();
  StopInOrder();
}

// 500 nodes stream as fast as they can, 5000 more wait in their handshake and 200 API clients
// ask questions without pause: every answer is right and every byte sent is counted.
TEST_F(AbuseTest, FullMeshLoadWithAHandshakeFloodAndTwoHundredAPIClients) {
  ASSERT_NO_FATAL_FAILURE(StartRelay());
  auto meshFlood = Flood(kMeshPort, 5000);
  ASSERT_TRUE(test::WaitFor([&] { return relay->Messages().size() >= 5000; }, 20s));

  // The relay takes a node's whole first read as its ID: the gap keeps data out of it even
  // while 500 nodes arrive at once.
  const std::vector<std::string> args = {
      "--addr", "127.0.0.1:5355", "--nodes",         "500", "--duration", "12", "--quiet",
      "--size", "16384",          "--handshake-gap", "1000"};
  std::vector<std::string_view> views(args.begin(), args.end());
  const auto options = meshload::ParseArgs(views);
  ASSERT_TRUE(options.has_value()) << options.error().Message();
  meshload::Report report;
  std::jthread load([&] { report = meshload::RunLoad(*options); });
  ASSERT_TRUE(test::WaitFor([&] { return Int(Stats(), "connected_nodes") == 500; }, 10s));

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> answered{0};
  std::atomic<std::uint64_t> failures{0};
  std::mutex samplesMu;
  std::string failureSample;
  struct Slowest {
    std::atomic<Clock::rep> ticks{0};
    void Note(Clock::duration d) {
      auto seen = ticks.load();
      while (d.count() > seen && !ticks.compare_exchange_weak(seen, d.count())) {
      }
    }
  } slowest;
  const auto failed = [&](std::string what) {
    failures.fetch_add(1);
    const std::lock_guard lock(samplesMu);
    failureSample = std::move(what);
  };
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < 200; ++i) {
      clients.emplace_back([&, i] {
        const std::string target =
            std::array{"/api/v1/relay/stats", "/api/v1/relay/status", "/api/v1/relay/segments",
                       "/api/v1/relay/nodes"}[static_cast<std::size_t>(i % 4)];
        while (!stop.load()) {
          try {
            // Two cores serve 500 flat-out nodes and these 200 clients: answers may be slow,
            // but every one must come, within what the relay itself allows a handshake or an
            // answer.
            test::TlsClient client(
                kAPIPort, {},
                Millis(std::max(Defaults().API.ReadTimeout, Defaults().API.WriteTimeout)));
            const auto connectStart = Clock::now();
            if (auto error = client.Handshake()) {
              failed("handshake: " + *error);
              continue;
            }
            slowest.Note(Clock::now() - connectStart);
            // Several requests per connection, as a polling dashboard keeps its connection.
            for (int r = 0; r < 5 && !stop.load(); ++r) {
              const auto requestStart = Clock::now();
              const auto reply = client.Request("GET", target, {"Authorization: Bearer " + token});
              slowest.Note(Clock::now() - requestStart);
              boost::system::error_code ec;
              if (reply && reply->status == 200) (void)boost::json::parse(reply->body, ec);
              if (!reply || reply->status != 200 || ec) {
                failed(reply ? reply->raw.substr(0, 200) : "no answer");
                break;
              }
              answered.fetch_add(1);
            }
          } catch (const std::exception& e) {
            failed(e.what());
          }
        }
      });
    }
    load.join();
    stop = true;
  }
  EXPECT_EQ(failures.load(), 0U) << failureSample;
  EXPECT_GT(answered.load(), 200U);
  EXPECT_EQ(report.Errors, 0U) << ::testing::PrintToString(report.ErrorSamples);
  EXPECT_EQ(report.Connected, 500U);
  EXPECT_GT(report.Bytes, 0U);
  // Nothing lost: the flood sent nothing, so the relay counted exactly what the nodes wrote.
  EXPECT_EQ(SettledBytesReceived(), static_cast<std::int64_t>(report.Bytes));
  EXPECT_EQ(CountClosed(meshFlood), 0U);
  meshFlood.clear();
  EXPECT_TRUE(test::WaitFor([&] { return Int(Stats(), "connected_nodes") == 0; }, 10s));
  ::testing::Test::RecordProperty("api_answers", std::to_string(answered.load()));
  ::testing::Test::RecordProperty("mesh_bytes", std::to_string(report.Bytes));
  const auto slowestMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration(slowest.ticks.load()))
          .count();
  std::printf(
      "full load: %llu API answers (slowest handshake or answer %lld ms), %.1f MB from "
      "500 nodes in %.1f s\n",
      static_cast<unsigned long long>(answered.load()), static_cast<long long>(slowestMs),
      static_cast<double>(report.Bytes) / 1e6, report.Seconds);
  StopInOrder();
}

// Peers that vanish with a reset halfway through a frame or a request, random bytes on both
// ports, and heads and bodies over the limits: the relay answers what it must, forgets the
// dead peers, and counts the live ones exactly.
TEST_F(AbuseTest, ResetsGarbageAndOversizedInputs) {
  ASSERT_NO_FATAL_FAILURE(StartRelay());
  WitnessNodes witnesses(20, "11fe");
  std::mt19937 rng(12345);
  auto randomBytes = [&rng](std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
  };

  for (int round = 0; round < 4; ++round) {
    // Mesh peers that send their ID and part of a frame, then reset.
    std::vector<RawConn> mesh;
    for (int i = 0; i < 100; ++i) {
      mesh.emplace_back(kMeshPort);
      mesh.back().Send(fmt::format("rst{:01}{:04}", round, i));
    }
    std::this_thread::sleep_for(100ms);
    for (auto& c : mesh) c.Send(randomBytes(30000));
    for (auto& c : mesh) c.Reset();

    // API clients that reset in the middle of the TLS handshake or of a request.
    for (int i = 0; i < 50; ++i) {
      RawConn c(kAPIPort);
      c.Send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
      c.Reset();
    }
    for (int i = 0; i < 50; ++i) {
      test::TlsClient c(kAPIPort);
      ASSERT_EQ(c.Handshake(), std::nullopt);
      c.Write("GET /api/v1/relay/stats HTTP/1.1\r\nAuthorization: Bea");
    }  // the client goes without a close_notify: a truncated stream

    // Random bytes: as a mesh handshake and data, as TLS, and inside TLS as HTTP.
    for (int i = 0; i < 50; ++i) {
      RawConn m(kMeshPort);
      m.Send(randomBytes(1 + rng() % 300));
      RawConn a(kAPIPort);
      a.Send(randomBytes(1 + rng() % 3000));
    }
    for (int i = 0; i < 20; ++i) {
      test::TlsClient c(kAPIPort);
      ASSERT_EQ(c.Handshake(), std::nullopt);
      c.Write(randomBytes(2000) + "\r\n\r\n");
      const auto reply = c.ReadResponse();
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->status, 400);
    }
  }

  // Over the limits: a head of more than 64 KiB, a body of more than 1 MiB (sent in full).
  {
    test::TlsClient c(kAPIPort);
    ASSERT_EQ(c.Handshake(), std::nullopt);
    c.Write("GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'h') + "\r\n\r\n");
    const auto reply = c.ReadResponse();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 431);
  }
  for (int i = 0; i < 10; ++i) {
    test::TlsClient c(kAPIPort);
    ASSERT_EQ(c.Handshake(), std::nullopt);
    const std::size_t size = 8U << 20;
    c.Write(fmt::format("POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", size));
    const std::string chunk(std::size_t{64} * 1024, 'b');
    for (std::size_t sent = 0; sent < size && c.Write(chunk); sent += chunk.size()) {
    }
    const auto reply = c.ReadResponse();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 413);
  }

  // The dead peers are gone; the witnesses, all along streaming, are still there and exact.
  witnesses.Stop();
  EXPECT_TRUE(test::WaitFor(
      [&] { return Int(Stats(), "connected_nodes") == static_cast<std::int64_t>(20); }, 10s))
      << Int(Stats(), "connected_nodes");
  ExpectExactCounts(witnesses);
  const auto health = Get("/health");
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);
  ExpectCleanLog();
  StopInOrder();
}

std::size_t ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  return 0;
}

// HTTP/2 clients that flood: streams opened and reset at once, header blocks that never end,
// pings and settings whose acknowledgements are never read, windows that never open, random
// frames. Each such connection is closed, memory stays bounded, the log gets at most a line per
// connection, and the nodes and the well-behaved clients on both protocols are served throughout.
TEST_F(AbuseTest, HTTP2FloodsAreCutWhileOthersAreServed) {
  namespace h2 = test::h2;
  ASSERT_NO_FATAL_FAILURE(StartRelay());
  WitnessNodes witnesses(20, "12fe");
  const std::size_t rssBefore = ResidentKiB(relay->Pid());
  const std::string auth = "Bearer " + token;
  std::mt19937 rng(2026);
  auto randomBytes = [&rng](std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
  };

  std::atomic<bool> done = false;
  std::atomic<int> served = 0;
  std::atomic<int> failed = 0;
  std::thread wellBehaved([&] {
    while (!done) {
      try {
        h2::Client two(kAPIPort);
        const auto a = two.Get("/api/v1/relay/stats", {{"authorization", auth}});
        const auto b = Get("/api/v1/relay/stats");
        (a && a->status == 200 && b && b->status == 200 ? served : failed)++;
      } catch (const std::exception&) {
        ++failed;
      }
      std::this_thread::sleep_for(20ms);
    }
  });

  struct Flood {
    const char* name;
    std::function<std::string(int)> bytes;  // what the connection sends after its preface
  };
  const std::string cancel("\0\0\0\x8", 4);
  const std::vector<Flood> floods = {
      {"rapid_reset",
       [&](int) {
         std::string out;
         for (int i = 0; i < 2000; ++i) {
           out += h2::RequestFrame(2 * i + 1, h2::RequestFields("GET", "/api/v1/relay/nodes",
                                                                {{"authorization", auth}}));
           out += h2::EncodeFrame(h2::kRstStream, 0, 2 * i + 1, cancel);
         }
         return out;
       }},
      {"endless_header_block",
       [&](int) {
         std::string out = h2::EncodeFrame(h2::kHeaders, 0, 1,
                                           h2::HeaderBlock(h2::RequestFields("GET", "/health")));
         for (int i = 0; i < 5000; ++i) {
           out += h2::EncodeFrame(h2::kContinuation, 0, 1,
                                  h2::HeaderBlock({{"x-pad", std::string(100, 'p')}}));
         }
         return out;
       }},
      {"unread_pings",
       [&](int) {
         std::string out;
         for (int i = 0; i < 20000; ++i) out += h2::EncodeFrame(h2::kPing, 0, 0, "abcdefgh");
         return out;
       }},
      {"unread_settings",
       [&](int) {
         std::string out;
         for (int i = 0; i < 20000; ++i) out += h2::EncodeFrame(h2::kSettings, 0, 0, "");
         return out;
       }},
      {"random_frames", [&](int) { return randomBytes(20000); }},
  };
  for (const auto& flood : floods) {
    SCOPED_TRACE(flood.name);
    std::vector<std::unique_ptr<test::TlsClient>> conns;
    for (int i = 0; i < 20; ++i) {
      auto c = std::make_unique<test::TlsClient>(kAPIPort, test::TlsOffer{.alpn = {"h2"}});
      ASSERT_EQ(c->Handshake(), std::nullopt);
      c->Write(h2::Preface() + flood.bytes(i));  // the server may close before taking it all
      conns.push_back(std::move(c));
    }
    for (auto& c : conns) {
      h2::FrameReader frames(*c);
      EXPECT_TRUE(frames.WaitClosed(10s));
    }
  }

  // Answers the clients never let in: the write time-out frees them (not waited for here),
  // meanwhile they hold no more than their streams' answers.
  std::vector<std::unique_ptr<test::TlsClient>> stalled;
  for (int i = 0; i < 50; ++i) {
    auto c = std::make_unique<test::TlsClient>(kAPIPort, test::TlsOffer{.alpn = {"h2"}});
    ASSERT_EQ(c->Handshake(), std::nullopt);
    std::string out = h2::Preface({{h2::kSettingsInitialWindowSize, 0}});
    for (int s = 0; s < 100; ++s) {
      out += h2::RequestFrame(
          2 * s + 1, h2::RequestFields("GET", "/api/v1/relay/nodes", {{"authorization", auth}}));
    }
    c->Write(out);
    stalled.push_back(std::move(c));
  }
  std::this_thread::sleep_for(2s);
  const std::size_t rssDuring = ResidentKiB(relay->Pid());
  done = true;
  wellBehaved.join();

  std::printf(
      "http2 floods: 100 flooding connections closed, 50 stalled with 5000 streams; RSS %.1f MiB "
      "before, %.1f MiB with the stalled ones; %d well-behaved request pairs answered meanwhile\n",
      static_cast<double>(rssBefore) / 1024, static_cast<double>(rssDuring) / 1024, served.load());
  EXPECT_GT(served.load(), 10);
  EXPECT_EQ(failed.load(), 0);
  // 5000 streams held open by clients that read nothing: well under 64 MiB in all.
  EXPECT_LT(rssDuring, rssBefore + std::size_t{64} * 1024) << rssBefore << " KiB before";
  const auto lines = LinesAbout("api: HTTP/2 connection from");
  EXPECT_LE(static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n')), 100U);

  stalled.clear();
  witnesses.Stop();
  ExpectExactCounts(witnesses);
  ExpectCleanLog();
  StopInOrder();
}

// With its descriptors used up, the relay cannot accept: it must wait between attempts instead
// of spinning on the failing accept, and serve again once descriptors are free.
TEST_F(AbuseTest, DescriptorExhaustionBacksOffAndRecovers) {
  // The relay's own need grows with the cores, as each mesh thread's context and ring hold four
  // descriptors from the start: the limit leaves the same few dozen for connections on any host.
  const rlim_t kMaxFiles = 48 + rlim_t{4} * std::max(1U, std::thread::hardware_concurrency());
  ASSERT_NO_FATAL_FAILURE(StartRelay(kMaxFiles));
  const pid_t pid = relay->Pid();
  const auto idle = OpenDescriptors(pid);
  ASSERT_LT(idle, kMaxFiles - 10);

  std::vector<RawConn> hogs;
  for (rlim_t i = 0; i < kMaxFiles; ++i) hogs.emplace_back(kMeshPort);
  // The relay holds what it could accept; the rest wait in the backlog of both ports.
  ASSERT_TRUE(relay->WaitFor("relay: accept error: Too many open files", 10s));
  std::vector<RawConn> apiWaiting;
  for (int i = 0; i < 5; ++i) apiWaiting.emplace_back(kAPIPort);

  const auto cpuBefore = CpuTime(pid);
  const auto wallBefore = Clock::now();
  std::this_thread::sleep_for(5s);
  const auto cpu = CpuTime(pid) - cpuBefore;
  const std::chrono::duration<double> wall = Clock::now() - wallBefore;
  const auto share = cpu / wall;
  std::printf("descriptor exhaustion: %.3f s CPU in %.1f s (%.2f %% of a core)\n", cpu.count(),
              wall.count(), 100 * share);
  ::testing::Test::RecordProperty("starved_cpu_share_percent", std::to_string(100 * share));
  EXPECT_LT(share, 0.05) << "the relay spins while accept fails";
  EXPECT_GE(OpenDescriptors(pid), kMaxFiles - 1) << "the relay was not starved";

  // Free the descriptors: a new node registers and the API answers the waiting and new clients.
  hogs.clear();
  test::MeshClient node(kMeshPort);
  node.Send("afterfds");
  EXPECT_TRUE(relay->WaitFor("relay: node afterfds authenticated", 10s));
  const auto health = Get("/health");
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);
  apiWaiting.clear();
  StopInOrder();
}

// SIGTERM while 500 nodes stream and API clients poll: an orderly stop with exit status 0.
TEST_F(AbuseTest, TerminateUnderFullLoadStopsInOrder) {
  ASSERT_NO_FATAL_FAILURE(StartRelay());
  const std::vector<std::string> args = {"--addr", "127.0.0.1:5355", "--nodes", "500", "--duration",
                                         "30",     "--quiet"};
  std::vector<std::string_view> views(args.begin(), args.end());
  const auto options = meshload::ParseArgs(views);
  ASSERT_TRUE(options.has_value());
  std::atomic<bool> interrupt{false};
  meshload::Report report;
  std::jthread load([&] { report = meshload::RunLoad(*options, {.Interrupt = &interrupt}); });

  std::atomic<bool> stop{false};
  std::vector<std::jthread> clients;
  for (int i = 0; i < 20; ++i) {
    clients.emplace_back([&] {
      // Once the relay is gone, connecting fails: that ends nothing but this client's turn.
      while (!stop.load()) {
        try {
          (void)Get("/api/v1/relay/nodes");
        } catch (const std::exception&) {
          std::this_thread::sleep_for(10ms);
        }
      }
    });
  }
  ASSERT_TRUE(test::WaitFor([&] { return Int(Stats(), "connected_nodes") == 500; }, 20s));
  std::this_thread::sleep_for(2s);

  const auto before = Clock::now();
  relay->Signal(SIGTERM);
  const auto status = relay->WaitExit(Millis(Defaults().ShutdownGrace + 5s));
  const auto took = Clock::now() - before;
  stop = true;
  interrupt = true;
  clients.clear();
  load.join();

  EXPECT_EQ(status, 0);
  EXPECT_LT(took, Defaults().ShutdownGrace);
  std::printf(
      "SIGTERM under load: exit %d after %lld ms, %.1f MB streamed\n", status.value_or(-1),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
      static_cast<double>(report.Bytes) / 1e6);
  EXPECT_TRUE(relay->WaitFor("Received signal terminated, shutting down..."));
  EXPECT_TRUE(relay->WaitFor("relay: server stopped (served "));
  EXPECT_EQ(report.Connected, 500U);
  ExpectCleanLog();
}

}  // namespace
}  // namespace vrx
