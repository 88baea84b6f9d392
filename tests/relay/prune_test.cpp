// The stale-node check: the exact boundary, the periodic task, and pruned nodes whose
// connections go on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/relay_fixture.h"
#include "support/wait.h"

namespace vrx::relay {
namespace {

using namespace std::chrono_literals;
using test::WaitFor;

ConnectedNode nodeSeenAt(std::string id, TimePoint at) {
  ConnectedNode n;
  n.NodeID = std::move(id);
  n.State = "active";
  n.ConnectedAt = n.LastSeen = at;
  return n;
}

class PruneTest : public ::testing::TestWithParam<test::Engine> {};

TEST_P(PruneTest, StaleMeansStrictlyMoreThanTheTimeout) {
  test::FakeClock clock;
  Options options;  // the real 45 s timeout, on a clock that moves only when told
  options.Clock = clock.Function();
  test::RelayFixture fx(options, "mesh-alpha", 2, GetParam());
  Server& relay = fx.Relay();
  std::atomic<int> disconnects{0};
  relay.OnNodeDisconnect([&](const std::string&) { ++disconnects; });

  ASSERT_TRUE(relay.addNode(nodeSeenAt("old00001", clock.Get())).has_value());
  clock.Advance(1s);
  ASSERT_TRUE(relay.addNode(nodeSeenAt("new00001", clock.Get())).has_value());

  clock.Advance(44s);  // old00001 was seen exactly 45 s ago
  relay.pruneStaleNodes();
  EXPECT_EQ(relay.GetStats().ConnectedNodes, 2);

  clock.Advance(1ns);
  relay.pruneStaleNodes();
  EXPECT_FALSE(relay.GetNode("old00001").has_value());
  EXPECT_TRUE(relay.GetNode("new00001").has_value());
  EXPECT_THAT(fx.Log().Messages(), ::testing::ElementsAre(::testing::HasSubstr("registered"),
                                                          ::testing::HasSubstr("registered"),
                                                          "relay: node old00001 disconnected",
                                                          "relay: pruned stale node old00001"));
  EXPECT_TRUE(WaitFor([&] { return disconnects.load() == 1; }));
}

TEST_P(PruneTest, TheCheckRunsPeriodicallyAndNotAfterStop) {
  // Checks every 100 ms, stale after 400 ms.
  test::RelayFixture fx(test::ShortOptions(), "mesh-alpha", 2, GetParam());
  Server& relay = fx.Relay();
  fx.Start();
  const TimePoint past{Now().Wall - 1s, Now().Mono - 1s};
  ASSERT_TRUE(relay.addNode(nodeSeenAt("stale001", past)).has_value());
  ASSERT_TRUE(WaitFor([&] { return !relay.GetNode("stale001").has_value(); }, 2s));

  relay.Stop();
  ASSERT_TRUE(relay.addNode(nodeSeenAt("stale002", past)).has_value());
  EXPECT_FALSE(WaitFor([&] { return !relay.GetNode("stale002").has_value(); }, 500ms));
}

TEST_P(PruneTest, APrunedNodeKeepsItsConnectionAndCountsOnlyTowardTheTotals) {
  test::FakeClock clock;
  Options options;
  options.Clock = clock.Function();
  options.HeartbeatInterval = 1h;  // the test runs the check itself
  test::RelayFixture fx(options, "mesh-alpha", 2, GetParam());
  Server& relay = fx.Relay();
  fx.Start();
  test::MeshClient pruned = fx.Join("pruned01");
  test::MeshClient peer = fx.Join("peer0001");

  clock.Advance(46s);
  relay.pruneStaleNodes();
  ASSERT_EQ(relay.GetStats().ConnectedNodes, 0);
  EXPECT_EQ(fx.Log().Count("relay: pruned stale node"), 2U);

  test::MeshClient fresh = fx.Join("fresh001");
  pruned.Send(std::string(30, 'p'));
  ASSERT_TRUE(WaitFor([&] { return relay.GetStats().TotalBytesRecv == 30; }));
  EXPECT_TRUE(pruned.StaysOpen(50ms));
  EXPECT_EQ(relay.GetNode("fresh001")->BytesSent, 0);
  EXPECT_EQ(relay.GetStats().TotalBytesSent, 0);
  EXPECT_FALSE(relay.GetNode("pruned01").has_value());

  // Its end removes nothing: no node is registered under its ID any more.
  pruned.Close();
  ASSERT_TRUE(fx.Log().WaitFor("relay: read error from pruned01"));
  EXPECT_EQ(fx.Log().Count("relay: node pruned01 disconnected"), 1U);
  EXPECT_TRUE(relay.GetNode("fresh001").has_value());
  // Counted once, by the check that removed it.
  const auto& disconnects = relay.GetCounters().Disconnects;
  EXPECT_EQ(disconnects.Value(DisconnectCause::Stale), 2U);
  EXPECT_EQ(disconnects.Value(DisconnectCause::EndOfStream), 0U);
}

INSTANTIATE_TEST_SUITE_P(Engines, PruneTest, ::testing::ValuesIn(test::kEngines), test::EngineName);

}  // namespace
}  // namespace vrx::relay
