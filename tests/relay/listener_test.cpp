// The mesh listener over real loopback sockets: handshake, data phase, limits and lifecycle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include "support/error_text.h"
#include "support/relay_fixture.h"
#include "support/sync.h"
#include "support/wait.h"

namespace vrx::relay {
namespace {

using namespace std::chrono_literals;
using test::MeshClient;
using test::WaitFor;

// Long enough that nothing times out while a test looks at a node.
Options patientOptions() {
  Options o;
  o.HandshakeTimeout = 10s;
  o.HeartbeatTimeout = 10s;
  o.HeartbeatInterval = 10s;
  return o;
}

struct HandshakeCase {
  const char* name;
  std::function<void(MeshClient&)> act;
  std::string expected;  // the log message, "{}" standing for the peer address
  HandshakeOutcome outcome;
  bool clientCloses = false;
  friend void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }
};

class HandshakeFailureTest
    : public ::testing::TestWithParam<std::tuple<HandshakeCase, test::Engine>> {
 protected:
  static const HandshakeCase& Case() { return std::get<0>(GetParam()); }
};

TEST_P(HandshakeFailureTest, RefusedWithoutRegistering) {
  test::RelayFixture fx(test::ShortOptions(), "mesh-alpha", 2,
                        std::get<1>(GetParam()));  // 300 ms handshake time-out
  fx.Start();
  MeshClient client(fx.Port());
  const std::string peer = client.LocalAddress();
  ASSERT_TRUE(fx.Log().WaitFor("relay: new connection from " + peer));
  Case().act(client);

  const std::string line = fmt::format(fmt::runtime(Case().expected), peer);
  ASSERT_TRUE(fx.Log().WaitFor(line)) << line;
  if (!Case().clientCloses) {
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_EQ(client.Received(), 0U);
  }
  EXPECT_EQ(fx.Relay().GetStats().ConnectedNodes, 0);
  EXPECT_EQ(fx.Log().Count("registered"), 0U);
  const auto& handshakes = fx.Relay().GetCounters().Handshakes;
  EXPECT_EQ(handshakes.Value(Case().outcome), 1U);
  EXPECT_EQ(handshakes.Value(HandshakeOutcome::Registered), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandshakeFailureTest,
    ::testing::Combine(
        ::testing::Values(HandshakeCase{"silent", [](MeshClient&) {},
                                        "relay: handshake read failed from {}: " +
                                            test::SystemText(boost::asio::error::timed_out),
                                        HandshakeOutcome::TimedOut},
                          HandshakeCase{"five_bytes", [](MeshClient& c) { c.Send("abcde"); },
                                        "relay: handshake too short from {} (5 bytes)",
                                        HandshakeOutcome::TooShort},
                          HandshakeCase{"closes_at_once", [](MeshClient& c) { c.Close(); },
                                        "relay: handshake read failed from {}: End of file",
                                        HandshakeOutcome::ReadError, true}),
        ::testing::ValuesIn(test::kEngines)),
    [](const auto& param) {
      return std::string(std::get<0>(param.param).name) + "_" +
             test::EngineName({std::get<1>(param.param), param.index});
    });

// Every test runs on each engine of the data phase.
class ListenerTest : public ::testing::TestWithParam<test::Engine> {
 protected:
  test::RelayFixture fx{patientOptions(), "mesh-alpha", 2, GetParam()};
  std::uint16_t port = fx.Start();
  Server& relay = fx.Relay();

  ConnectedNode node(const std::string& id) {
    auto n = relay.GetNode(id);
    if (!n) throw std::runtime_error("not registered");
    return *n;
  }
};

TEST_P(ListenerTest, RegistersTheNodeWithItsPeerAddress) {
  MeshClient client(port);
  const std::string peer = client.LocalAddress();
  client.Send("abcd1234");
  ASSERT_TRUE(fx.Log().WaitFor("relay: node abcd1234 authenticated from " + peer));

  const ConnectedNode n = node("abcd1234");
  EXPECT_EQ(n.RemoteAddr, peer);
  EXPECT_EQ(n.State, "active");
  EXPECT_EQ(n.Transport, "tcp");
  EXPECT_EQ(n.Name, "");
  EXPECT_EQ(n.MeshID, "");
  EXPECT_GE(n.LastSeen.Mono, n.ConnectedAt.Mono);
  EXPECT_FALSE(n.ConnectedAt.IsZero());
  const auto messages = fx.Log().Messages();
  EXPECT_THAT(messages, ::testing::ElementsAre(
                            ::testing::StartsWith("relay: listening for mesh connections on "),
                            "relay: new connection from " + peer,
                            "relay: node abcd1234 registered (total: 1)",
                            "relay: node abcd1234 authenticated from " + peer));
  ASSERT_EQ(relay.GetSegments().size(), 1U);
  EXPECT_EQ(relay.GetSegments()[0].MeshID, "mesh-alpha");
}

TEST_P(ListenerTest, BytesAfterTheIDInTheSameReadAreDropped) {
  MeshClient client(port);
  client.Send("abcd1234" + std::string(100, 'x'));
  ASSERT_TRUE(WaitFor([&] { return relay.GetNode("abcd1234").has_value(); }));
  client.Send(std::string(10, 'y'));
  ASSERT_TRUE(WaitFor([&] { return node("abcd1234").FramesRecv == 1; }));
  EXPECT_EQ(node("abcd1234").BytesRecv, 10);
  EXPECT_EQ(relay.GetStats().TotalBytesRecv, 10);
}

TEST_P(ListenerTest, AHandshakeReadTakes256BytesAndTheRestIsTheFirstFrame) {
  MeshClient client(port);
  std::string payload = "ID345678";
  for (int i = 0; payload.size() < 300; ++i) payload += static_cast<char>('a' + i % 26);
  client.Send(payload);
  ASSERT_TRUE(WaitFor([&] {
    const auto n = relay.GetNode("ID345678");
    return n && n->FramesRecv == 1;
  }));
  EXPECT_EQ(node("ID345678").BytesRecv, 44);
  EXPECT_EQ(relay.GetStats().TotalFramesRecv, 1);
}

TEST_P(ListenerTest, ALargeWriteIsReadInFramesOfAtMost65599Bytes) {
  MeshClient client(port);
  client.Send("bigwrite");
  ASSERT_TRUE(WaitFor([&] { return relay.GetNode("bigwrite").has_value(); }));
  client.Send(std::string(100000, 'z'));
  ASSERT_TRUE(WaitFor([&] { return node("bigwrite").BytesRecv == 100000; }));
  EXPECT_GE(node("bigwrite").FramesRecv, 2);
}

TEST_P(ListenerTest, RawBytesAreAnIDAsTheyAreAndAreEscapedInTheLog) {
  const std::string id("\x00\xff\n\r ab\x7f", 8);
  MeshClient client(port);
  client.Send(id);
  ASSERT_TRUE(WaitFor([&] { return relay.GetNode(id).has_value(); }));
  ASSERT_TRUE(fx.Log().WaitFor("authenticated"));
  EXPECT_EQ(fx.Log().Count("relay: node \\x00\\xFF\\x0A\\x0D ab\\x7F registered (total: 1)"), 1U);
  for (const auto& line : fx.Log().Lines()) {
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  }
}

TEST_P(ListenerTest, ASecondConnectionWithARegisteredIDIsClosed) {
  MeshClient first = fx.Join("dupe0001");
  MeshClient second(port);
  second.Send("dupe0001");
  ASSERT_TRUE(fx.Log().WaitFor("relay: cannot add node dupe0001: relay: node already connected"));
  EXPECT_TRUE(second.WaitClosed());
  EXPECT_EQ(second.Received(), 0U);

  first.Send("still here");
  ASSERT_TRUE(WaitFor([&] { return node("dupe0001").BytesRecv == 10; }));
  EXPECT_EQ(relay.GetStats().ConnectedNodes, 1);
  EXPECT_EQ(fx.Log().Count("disconnected"), 0U);
  EXPECT_EQ(relay.GetCounters().Handshakes.Value(HandshakeOutcome::DuplicateID), 1U);
  EXPECT_EQ(relay.GetCounters().Handshakes.Value(HandshakeOutcome::Registered), 1U);
}

TEST_P(ListenerTest, The501stNodeIsRefused) {
  std::vector<MeshClient> nodes;
  for (int i = 0; i < static_cast<int>(Options{}.MaxConnectedNodes); ++i) {
    nodes.emplace_back(port);
    nodes.back().Send(fmt::format("N{:07d}", i));
  }
  ASSERT_TRUE(WaitFor([&] { return relay.GetStats().ConnectedNodes == 500; }, 20s));
  MeshClient extra(port);
  extra.Send("N-extra!");
  ASSERT_TRUE(
      fx.Log().WaitFor("relay: cannot add node N-extra!: relay: maximum connected nodes reached"));
  EXPECT_TRUE(extra.WaitClosed());
  EXPECT_EQ(relay.GetStats().ConnectedNodes, 500);
  EXPECT_TRUE(nodes.front().StaysOpen(50ms));
  EXPECT_EQ(relay.GetCounters().Handshakes.Value(HandshakeOutcome::Full), 1U);
  EXPECT_EQ(relay.GetCounters().Handshakes.Value(HandshakeOutcome::Registered), 500U);
}

TEST_P(ListenerTest, ANodeThatClosesIsRemoved) {
  MeshClient client = fx.Join("closing1");
  client.Close();
  ASSERT_TRUE(fx.Log().WaitFor("relay: node closing1 disconnected"));
  EXPECT_FALSE(relay.GetNode("closing1").has_value());
  const auto messages = fx.Log().Messages();
  const auto readError =
      std::find(messages.begin(), messages.end(), "relay: read error from closing1: End of file");
  const auto removed =
      std::find(messages.begin(), messages.end(), "relay: node closing1 disconnected");
  ASSERT_NE(readError, messages.end());
  EXPECT_LT(readError, removed);
  EXPECT_EQ(relay.GetCounters().Disconnects.Value(DisconnectCause::EndOfStream), 1U);
}

class ListenerSilenceTest : public ::testing::TestWithParam<test::Engine> {};

TEST_P(ListenerSilenceTest, ASilentNodeIsDroppedAtTheReadDeadline) {
  auto options = test::ShortOptions();
  options.HeartbeatInterval = 1h;  // only the read deadline may act here
  test::RelayFixture fx(options, "mesh-alpha", 2, GetParam());
  fx.Start();
  MeshClient client = fx.Join("silent01");
  client.Send("one frame");  // a frame moves the deadline; then silence
  ASSERT_TRUE(fx.Log().WaitFor("relay: read error from silent01: " +
                               test::SystemText(boost::asio::error::timed_out)));
  ASSERT_TRUE(WaitFor([&] { return !fx.Relay().GetNode("silent01").has_value(); }));
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_EQ(client.Received(), 0U);
  EXPECT_EQ(fx.Relay().GetStats().TotalBytesRecv, 9);
  const auto& disconnects = fx.Relay().GetCounters().Disconnects;
  EXPECT_EQ(disconnects.Value(DisconnectCause::Stale), 1U);
  EXPECT_EQ(disconnects.Value(DisconnectCause::ReadError), 0U);
}

TEST_P(ListenerTest, FramesAreCreditedAcrossTheSegment) {
  MeshClient a = fx.Join("nodeAAAA");
  MeshClient b = fx.Join("nodeBBBB");
  MeshClient c = fx.Join("nodeCCCC");
  a.Send(std::string(100, 'a'));
  ASSERT_TRUE(WaitFor([&] { return relay.GetStats().TotalFramesRecv == 1; }));
  EXPECT_EQ(node("nodeBBBB").BytesSent, 100);
  EXPECT_EQ(node("nodeCCCC").FramesSent, 1);
  EXPECT_EQ(node("nodeAAAA").BytesSent, 0);
  EXPECT_EQ(relay.GetStats().TotalBytesSent, 200);
  EXPECT_EQ(relay.GetStats().TotalFramesSent, 2);
}

TEST_P(ListenerTest, StartAndStopAreIdempotentAndRestartable) {
  ASSERT_TRUE(relay.Start("127.0.0.1:0").has_value());
  EXPECT_EQ(fx.Log().Count("relay: listening"), 1U);
  EXPECT_EQ(relay.ListenEndpoint()->port(), port);

  std::vector<MeshClient> nodes;
  for (const char* id : {"stop0001", "stop0002", "stop0003"}) nodes.push_back(fx.Join(id));
  nodes[0].Send("last");  // a frame in flight at the stop is counted or not, never half
  relay.Stop();
  relay.Stop();
  EXPECT_EQ(fx.Log().Count("relay: server stopped (served 3 nodes)"), 1U);
  EXPECT_EQ(fx.Log().Count("relay: server stopped"), 1U);
  EXPECT_FALSE(relay.IsRunning());
  // Every connection ends, silent ones too, without waiting for a frame: the stop is complete
  // once the relay's tasks are.
  EXPECT_TRUE(
      test::RunSync(fx.Io().get_executor(), relay.Wait(std::chrono::steady_clock::now() + 5s)));
  EXPECT_EQ(relay.GetStats().ConnectedNodes, 0);
  EXPECT_EQ(relay.GetSegments().size(), 0U);
  EXPECT_THROW(MeshClient{port}, std::runtime_error);
  for (auto& n : nodes) EXPECT_TRUE(n.WaitClosed());
  EXPECT_LE(relay.GetStats().TotalFramesRecv, 1);
  EXPECT_EQ(fx.Log().Count("read error"), 0U);
  EXPECT_EQ(fx.Log().Count("accept error"), 0U);
  EXPECT_EQ(fx.Log().Count(" disconnected"), 3U);
  EXPECT_EQ(relay.GetCounters().Disconnects.Value(DisconnectCause::Shutdown), 3U);
  EXPECT_EQ(relay.GetCounters().AcceptErrors.Value(), 0U);
  const auto framesBefore = relay.GetStats().TotalFramesRecv;

  // Same port again at once; totals carry over.
  const std::string again = fmt::format("127.0.0.1:{}", port);
  ASSERT_TRUE(relay.Start(again).has_value());
  EXPECT_TRUE(relay.IsRunning());
  MeshClient later = fx.Join("later001");
  EXPECT_EQ(relay.GetStats().TotalFramesRecv, framesBefore);
}

TEST_P(ListenerTest, AnAddressInUseFailsAndLeavesTheRelayStopped) {
  test::RelayFixture other(patientOptions(), "mesh-alpha", 2, GetParam());
  const std::string taken = fmt::format("127.0.0.1:{}", port);
  const auto r = other.Relay().Start(taken);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "relay: listen failed on " + taken + ": " +
                                     test::SystemText(boost::asio::error::address_in_use));
  EXPECT_FALSE(other.Relay().IsRunning());
  EXPECT_FALSE(other.Relay().ListenEndpoint().has_value());

  const auto bad = other.Relay().Start("127.0.0.1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("relay: listen failed on 127.0.0.1: "));
}

TEST_P(ListenerTest, StopEndsAConnectionStillInItsHandshakeQuietly) {
  MeshClient pending(port);  // connected, no handshake yet
  ASSERT_TRUE(fx.Log().WaitFor("relay: new connection from " + pending.LocalAddress()));
  relay.Stop();
  EXPECT_TRUE(
      test::RunSync(fx.Io().get_executor(), relay.Wait(std::chrono::steady_clock::now() + 5s)));
  EXPECT_TRUE(pending.WaitClosed());
  EXPECT_EQ(fx.Log().Count("handshake"), 0U);
  std::uint64_t handshakes = 0;
  for (int i = 0; i < static_cast<int>(HandshakeOutcome::Count); ++i) {
    handshakes += relay.GetCounters().Handshakes.Value(static_cast<HandshakeOutcome>(i));
  }
  EXPECT_EQ(handshakes, 0U);
}

// With no descriptors left, accept fails at once every time it is tried; the accept task must
// back off instead of spinning, and pick up again once descriptors are free.
TEST_P(ListenerTest, AcceptFailuresBackOffAndRecover) {
#if defined(VRX_UBSAN)
  GTEST_SKIP() << "UBSan's dynamic type checks read /proc and fail without a free descriptor";
#elif defined(_WIN32)
  GTEST_SKIP() << "Windows has no descriptor limit to take away";
#else
  // Everything the test touches while descriptors are gone is taken beforehand: the sanitizer's
  // checks of the fixture's members would need descriptors of their own.
  const auto relayPort = port;
  auto& log = fx.Log();
  Server& theRelay = relay;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  MeshClient client;  // its descriptor is made while there are still some
  rlimit none = saved;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};

  client.Connect(relayPort);  // the kernel completes it; it waits in the backlog for an accept
  (void)WaitFor([] { return false; }, 600ms);
  const auto errors = log.Count("relay: accept error: Too many open files");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  // 5+10+20+40+80+160+320 ms: at most about 8 attempts in 600 ms; a spinning loop makes thousands.
  EXPECT_GE(errors, 1U);
  EXPECT_LE(errors, 9U);
  ASSERT_TRUE(log.WaitFor("relay: new connection from " + client.LocalAddress(), 1, 5s));
  client.Send("recover1");
  EXPECT_TRUE(WaitFor([&] { return theRelay.GetNode("recover1").has_value(); }));
  EXPECT_EQ(theRelay.GetCounters().AcceptErrors.Value(),
            log.Count("relay: accept error: Too many open files"));
#endif
}

// Contexts that nothing has used yet, each run by a thread of its own, as the relay spreads its
// connections over them.
class ConnectionContexts {
 public:
  explicit ConnectionContexts(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
      work_.push_back(boost::asio::make_work_guard(*contexts_.back()));
      threads_.emplace_back([&io = *contexts_.back()] { io.run(); });
    }
  }
  ~ConnectionContexts() {
    work_.clear();
    for (auto& t : threads_) t.join();
  }
  ConnectionContexts(const ConnectionContexts&) = delete;
  ConnectionContexts& operator=(const ConnectionContexts&) = delete;

  [[nodiscard]] std::vector<boost::asio::any_io_executor> Executors() const {
    std::vector<boost::asio::any_io_executor> out;
    for (const auto& io : contexts_) out.emplace_back(io->get_executor());
    return out;
  }

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// Once the relay has started, a connection needs no descriptor but its own, on whichever context
// it lands: a context that made its reactor for its first connection would need three more just
// when none are left, and fail inside the accept loop.
TEST(ListenerContextsTest, AConnectionThatTakesTheLastDescriptorIsServed) {
#if defined(VRX_UBSAN)
  GTEST_SKIP() << "UBSan's dynamic type checks read /proc and fail without a free descriptor";
#elif defined(_WIN32)
  GTEST_SKIP() << "Windows has no descriptor limit to take away";
#else
  const ConnectionContexts contexts(4);  // outlives the relay, whose connections ran on them
  Options options = patientOptions();
  options.ConnectionExecutors = contexts.Executors();
  test::RelayFixture fx(options);
  const auto relayPort = fx.Start();
  Server& theRelay = fx.Relay();
  MeshClient first;  // both descriptors are made while there are some
  MeshClient second;

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The lowest free descriptor is the one left below the new limit: the accepted socket's.
  const int lowestFree = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit one = saved;
  one.rlim_cur = static_cast<rlim_t>(lowestFree) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &one), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};

  first.Connect(relayPort);
  first.Send("lastfd01");
  const bool firstServed =
      WaitFor([&] { return theRelay.GetNode("lastfd01").has_value(); }, std::chrono::seconds(5));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(firstServed);

  // And the accept loop goes on, onto the next context. (While the limit held, the loop's next
  // accept failed for want of a descriptor, as accept does with none left, and was tried again.)
  second.Connect(relayPort);
  second.Send("lastfd02");
  EXPECT_TRUE(WaitFor([&] { return theRelay.GetNode("lastfd02").has_value(); }));

  // Every task gone before the contexts they ran on are.
  theRelay.Stop();
  EXPECT_TRUE(
      test::RunSync(fx.Io().get_executor(), theRelay.Wait(std::chrono::steady_clock::now() + 10s)));
#endif
}

INSTANTIATE_TEST_SUITE_P(Engines, ListenerTest, ::testing::ValuesIn(test::kEngines),
                         test::EngineName);
INSTANTIATE_TEST_SUITE_P(Engines, ListenerSilenceTest, ::testing::ValuesIn(test::kEngines),
                         test::EngineName);

}  // namespace
}  // namespace vrx::relay
