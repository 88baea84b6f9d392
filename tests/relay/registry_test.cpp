// The registry, the segment map, the queries and the hooks, driven without sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <tuple>
#include <vector>

#include "support/relay_fixture.h"
#include "support/wait.h"

namespace vrx::relay {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

ConnectedNode makeNode(std::string id, std::string meshID = "") {
  ConnectedNode n;
  n.NodeID = std::move(id);
  n.MeshID = std::move(meshID);
  n.RemoteAddr = "127.0.0.1:40000";
  n.State = std::string(StateActive);
  n.ConnectedAt = Now();
  n.LastSeen = n.ConnectedAt;
  n.Transport = "tcp";
  return n;
}

std::string nodeName(int i) { return fmt::format("n{:07d}", i); }

class RegistryTest : public ::testing::Test {
 protected:
  test::RelayFixture fx;
  Server& relay = fx.Relay();
};

TEST_F(RegistryTest, AFreshRelayIsEmpty) {
  EXPECT_THAT(relay.GetNodes(), IsEmpty());
  EXPECT_THAT(relay.GetSegments(), IsEmpty());
  const RelayStats s = relay.GetStats();
  EXPECT_EQ(s.NodeID, relay.NodeID());
  EXPECT_EQ(s.ConnectedNodes, 0);
  EXPECT_EQ(s.MeshSegments, 0);
  EXPECT_EQ(s.TotalBytesSent + s.TotalBytesRecv + s.TotalFramesSent + s.TotalFramesRecv, 0);
  EXPECT_EQ(s.Uptime, 0);
  EXPECT_TRUE(s.StartedAt.IsZero());
  EXPECT_FALSE(relay.IsRunning());
  EXPECT_EQ(relay.Name(), "VRX-Relay");
  EXPECT_EQ(relay.MeshID(), "mesh-alpha");
}

TEST(NewServerTest, GeneratesDistinctHexIDsAndKeepsAGivenOne) {
  boost::asio::io_context io;
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    auto s = NewServer(io.get_executor(), ServerConfig{});
    ASSERT_TRUE(s.has_value());
    const std::string& id = (*s)->NodeID();
    EXPECT_EQ(id.size(), 8U);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 20U);

  const std::string odd("\x00\xffZ z", 5);
  auto given =
      NewServer(io.get_executor(), ServerConfig{.NodeID = odd, .Name = "n", .MeshID = "m"});
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ((*given)->NodeID(), odd);
  EXPECT_EQ((*given)->Name(), "n");
  EXPECT_EQ((*given)->MeshID(), "m");
}

TEST_F(RegistryTest, TheLimitComesFirstAndFreesUpOnRemoval) {
  for (int i = 0; i < static_cast<int>(Options{}.MaxConnectedNodes); ++i) {
    ASSERT_TRUE(relay.addNode(makeNode(nodeName(i))).has_value()) << i;
  }
  const auto extra = relay.addNode(makeNode("n-extra!"));
  ASSERT_FALSE(extra.has_value());
  EXPECT_TRUE(extra.error().Is(ErrMaxNodesReached));
  EXPECT_EQ(extra.error().Message(), "relay: maximum connected nodes reached");

  // Full beats duplicate.
  const auto dup = relay.addNode(makeNode(nodeName(7)));
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().Is(ErrMaxNodesReached));

  relay.removeNode(nodeName(0));
  EXPECT_TRUE(relay.addNode(makeNode("n-extra!")).has_value());
  EXPECT_EQ(relay.GetStats().ConnectedNodes, 500);
  EXPECT_EQ(fx.Log().Count("registered (total: 500)"), 2U);
}

TEST_F(RegistryTest, ADuplicateIsRefusedAndTheFirstStaysAsItWas) {
  ASSERT_TRUE(relay.addNode(makeNode("aaaaaaaa")).has_value());
  ASSERT_TRUE(relay.addNode(makeNode("bbbbbbbb")).has_value());
  relay.accountFrame("aaaaaaaa", 10);
  relay.accountFrame("bbbbbbbb", 7);
  const ConnectedNode before = *relay.GetNode("aaaaaaaa");

  ConnectedNode intruder = makeNode("aaaaaaaa", "other-mesh");
  intruder.RemoteAddr = "10.0.0.1:1";
  const auto r = relay.addNode(intruder);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrNodeAlreadyExists));
  EXPECT_EQ(r.error().Message(), "relay: node already connected");

  const ConnectedNode after = *relay.GetNode("aaaaaaaa");
  EXPECT_EQ(after.RemoteAddr, before.RemoteAddr);
  EXPECT_EQ(after.BytesRecv, 10);
  EXPECT_EQ(after.BytesSent, 7);
  EXPECT_EQ(after.FramesSent, 1);
  ASSERT_EQ(relay.GetSegments().size(), 1U);
  EXPECT_EQ(relay.GetSegments()[0].MeshID, "mesh-alpha");
}

TEST_F(RegistryTest, SegmentsFollowMembership) {
  ASSERT_TRUE(relay.addNode(makeNode("aaaaaaaa")).has_value());
  ASSERT_TRUE(relay.addNode(makeNode("bbbbbbbb")).has_value());
  ASSERT_TRUE(relay.addNode(makeNode("cccccccc", "mesh-beta")).has_value());

  auto segments = relay.GetSegments();
  ASSERT_EQ(segments.size(), 2U);
  std::sort(segments.begin(), segments.end(),
            [](const auto& a, const auto& b) { return a.MeshID < b.MeshID; });
  EXPECT_EQ(segments[0].MeshID, "mesh-alpha");
  EXPECT_THAT(segments[0].NodeIDs, UnorderedElementsAre("aaaaaaaa", "bbbbbbbb"));
  EXPECT_EQ(segments[0].Count, 2);
  EXPECT_EQ(segments[1].MeshID, "mesh-beta");
  EXPECT_THAT(segments[1].NodeIDs, ElementsAre("cccccccc"));
  EXPECT_EQ(relay.GetStats().MeshSegments, 2);

  relay.removeNode("aaaaaaaa");
  relay.removeNode("cccccccc");
  segments = relay.GetSegments();
  ASSERT_EQ(segments.size(), 1U);
  EXPECT_EQ(segments[0].Count, 1);
  relay.removeNode("bbbbbbbb");
  EXPECT_THAT(relay.GetSegments(), IsEmpty());
  EXPECT_EQ(relay.GetStats().MeshSegments, 0);
}

TEST_F(RegistryTest, LookupsAreByteExact) {
  ASSERT_TRUE(relay.addNode(makeNode("abcdEF12")).has_value());
  EXPECT_TRUE(relay.GetNode("abcdEF12").has_value());
  for (const std::string other : {"abcdef12", "ABCDEF12", "abcdEF1", "abcdEF12 "}) {
    const auto r = relay.GetNode(other);
    ASSERT_FALSE(r.has_value()) << other;
    EXPECT_TRUE(r.error().Is(ErrNodeNotFound));
    EXPECT_EQ(r.error().Message(), "relay: node not found");
  }
}

TEST_F(RegistryTest, QueriesReturnSnapshots) {
  ASSERT_TRUE(relay.addNode(makeNode("aaaaaaaa")).has_value());
  ASSERT_TRUE(relay.addNode(makeNode("bbbbbbbb")).has_value());
  const ConnectedNode one = *relay.GetNode("aaaaaaaa");
  const auto all = relay.GetNodes();
  const auto segments = relay.GetSegments();
  relay.accountFrame("bbbbbbbb", 50);
  relay.accountFrame("aaaaaaaa", 20);
  relay.removeNode("bbbbbbbb");

  EXPECT_EQ(one.BytesSent, 0);
  EXPECT_EQ(one.BytesRecv, 0);
  EXPECT_EQ(all.size(), 2U);
  for (const auto& n : all) EXPECT_EQ(n.BytesSent + n.BytesRecv, 0);
  EXPECT_EQ(segments.at(0).Count, 2);
  EXPECT_EQ(relay.GetNode("aaaaaaaa")->BytesSent, 50);
}

// Every member of a record, to compare two copies by.
auto allMembers(const ConnectedNode& n) {
  return std::tuple(n.NodeID, n.Name, n.MeshID, n.RemoteAddr, n.State, n.ConnectedAt.Wall,
                    n.ConnectedAt.Mono, n.LastSeen.Wall, n.LastSeen.Mono, n.BytesSent, n.BytesRecv,
                    n.FramesSent, n.FramesRecv, n.Transport);
}

// A list that a caller copies the registry into again and again holds what a fresh copy holds,
// whatever it held before: no records, fewer or more than registered, longer strings.
TEST_F(RegistryTest, AReusedListHoldsWhatAFreshCopyHolds) {
  ConnectedNode stale = makeNode(std::string(40, 'x'), std::string(64, 'm'));
  stale.Name = std::string(100, 'n');
  stale.RemoteAddr = "[2001:db8::1]:65535";
  stale.BytesSent = stale.BytesRecv = stale.FramesSent = stale.FramesRecv = 99;
  struct Case {
    const char* name;
    std::vector<ConnectedNode> before;
  };
  const Case cases[] = {
      {"empty", {}},
      {"fewer", {stale}},
      {"as_many", {stale, stale, stale}},
      {"more", std::vector<ConnectedNode>(7, stale)},
  };
  ConnectedNode named = makeNode("aaaaaaaa", "mesh-alpha");
  named.Name = "a node with a name longer than any short string";
  ASSERT_TRUE(relay.addNode(named).has_value());
  ASSERT_TRUE(relay.addNode(makeNode("bbbbbbbb", "mesh-alpha")).has_value());
  ASSERT_TRUE(relay.addNode(makeNode("cccccccc")).has_value());
  relay.accountFrame("aaaaaaaa", 70);
  relay.accountFrame("cccccccc", 30);

  const auto fresh = relay.GetNodes();
  ASSERT_EQ(fresh.size(), 3U);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = c.before;
    relay.GetNodes(list);
    ASSERT_EQ(list.size(), fresh.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(allMembers(list[i]), allMembers(fresh[i])) << "record " << i;
    }
  }
}

TEST_F(RegistryTest, RemovingAnUnknownIDIsSilent) {
  std::atomic<int> hooks{0};
  relay.OnNodeDisconnect([&](const std::string&) { ++hooks; });
  relay.removeNode("nobody!!");
  ASSERT_TRUE(relay.addNode(makeNode("aaaaaaaa")).has_value());
  relay.removeNode("aaaaaaaa");
  relay.removeNode("aaaaaaaa");
  ASSERT_TRUE(test::WaitFor([&] { return hooks.load() == 1; }));
  EXPECT_EQ(fx.Log().Count("relay: node aaaaaaaa disconnected"), 1U);
  EXPECT_EQ(fx.Log().Count("nobody"), 0U);
  EXPECT_EQ(hooks.load(), 1);
}

TEST_F(RegistryTest, HooksRunOnceEachOffTheLock) {
  std::mutex mu;
  std::vector<std::string> events;
  // Each hook queries the relay: under the relay's lock that would deadlock.
  relay.OnNodeConnect([&](const ConnectedNode& n) {
    const auto count = relay.GetStats().ConnectedNodes;
    const std::lock_guard lock(mu);
    events.push_back(
        fmt::format("connect {} {} {} {}", n.NodeID, n.RemoteAddr, n.MeshID, count >= 0));
  });
  relay.OnNodeDisconnect([&](const std::string& id) {
    (void)relay.GetNodes();
    const std::lock_guard lock(mu);
    events.push_back("disconnect " + id);
  });
  ASSERT_TRUE(relay.addNode(makeNode("aaaaaaaa", "m1")).has_value());
  ASSERT_TRUE(relay.addNode(makeNode("aaaaaaaa")).error().Is(ErrNodeAlreadyExists));
  relay.removeNode("aaaaaaaa");
  ASSERT_TRUE(test::WaitFor([&] {
    const std::lock_guard lock(mu);
    return events.size() >= 2;
  }));
  // A hook set to none is off from then on.
  relay.OnNodeConnect({});
  relay.OnNodeDisconnect({});
  ASSERT_TRUE(relay.addNode(makeNode("bbbbbbbb")).has_value());
  relay.removeNode("bbbbbbbb");
  ASSERT_TRUE(fx.Log().WaitFor("relay: node bbbbbbbb disconnected"));

  const std::lock_guard lock(mu);
  EXPECT_THAT(events, UnorderedElementsAre("connect aaaaaaaa 127.0.0.1:40000 m1 true",
                                           "disconnect aaaaaaaa"));
}

TEST(UptimeTest, CountsWholeSecondsFromTheLatestStart) {
  test::FakeClock clock;
  auto options = test::ShortOptions();
  options.Clock = clock.Function();
  test::RelayFixture fx(options);
  fx.Start();
  const TimePoint started = clock.Get();
  EXPECT_EQ(fx.Relay().GetStats().StartedAt, started);
  clock.Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(fx.Relay().GetStats().Uptime, 0);
  clock.Advance(std::chrono::milliseconds(58'901));
  EXPECT_EQ(fx.Relay().GetStats().Uptime, 59);

  fx.Relay().Stop();
  clock.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(fx.Relay().Start("127.0.0.1:0").has_value());
  clock.Advance(std::chrono::milliseconds(2500));
  EXPECT_EQ(fx.Relay().GetStats().Uptime, 2);
}

}  // namespace
}  // namespace vrx::relay
