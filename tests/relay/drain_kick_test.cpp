// Drain, kick and what balancers are told of the relay's room.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "relay/capacity.h"
#include "support/relay_fixture.h"
#include "support/socket.h"
#include "support/wait.h"

namespace vrx::relay {
namespace {

using namespace std::chrono_literals;
using test::MeshClient;
using test::WaitFor;

// Every time-out is 10 seconds, longer than the waits written out in these tests (50 ms to 5 s),
// so a connection that closes was closed by the kick, the drain or the stop under test.
// CapacityTest passes a limit of 4, which makes each node a quarter of the room.
Options patientOptions(std::size_t maxNodes = Options{}.MaxConnectedNodes) {
  Options o;
  o.MaxConnectedNodes = maxNodes;
  o.HandshakeTimeout = 10s;
  o.HeartbeatTimeout = 10s;
  o.HeartbeatInterval = 10s;
  return o;
}

// Where `line` is in the log, or the end.
std::ptrdiff_t position(const std::vector<std::string>& messages, const std::string& line) {
  // An absent line gives messages.size(), which is greater than the position of any line that was
  // found. Callers therefore have to check against the size as well as compare two positions.
  return std::find(messages.begin(), messages.end(), line) - messages.begin();
}

class KickTest : public ::testing::TestWithParam<test::Engine> {
 protected:
  // The order of these members matters: the port's initialiser starts the relay, so the fixture
  // must be built before it.
  test::RelayFixture fx{patientOptions(), "mesh-alpha", 2, GetParam()};
  std::uint16_t port = fx.Start();
  Server& relay = fx.Relay();
};

TEST_P(KickTest, AKickedNodeIsRemovedAtOnceWithItsOwnCauseAndItsConnectionClosed) {
  MeshClient kicked = fx.Join("kicked01");
  MeshClient other = fx.Join("stays001");
  // The second argument ends up in the log as who kicked the node: "kicked by the test".
  ASSERT_TRUE(relay.Kick("kicked01", "the test"));
  // Gone as the kick returns, not when its connection notices.
  EXPECT_FALSE(relay.GetNode("kicked01").has_value());
  EXPECT_TRUE(kicked.WaitClosed());
  EXPECT_TRUE(other.StaysOpen(50ms));
  const auto messages = fx.Log().Messages();
  const auto kickLine = position(messages, "relay: node kicked01 kicked by the test");
  const auto removed = position(messages, "relay: node kicked01 disconnected");
  ASSERT_LT(kickLine, static_cast<std::ptrdiff_t>(messages.size()));
  // After the kick's line; another connection's thread may log between the two.
  EXPECT_GT(removed, kickLine);
  // A missing line would sit at messages.size() and pass the comparison above, so this bound
  // proves that the removal was really logged.
  EXPECT_LT(removed, static_cast<std::ptrdiff_t>(messages.size()));
  // The relay closed this connection itself, so its end must not be reported as a read failure.
  EXPECT_THAT(messages, ::testing::Not(::testing::Contains(
                            ::testing::StartsWith("relay: read error from kicked01"))));
  const Counters& counters = relay.GetCounters();
  // One removal is counted under one cause: the connection's own end, which follows the kick, must
  // add nothing under the other two.
  EXPECT_EQ(counters.Disconnects.Value(DisconnectCause::Kicked), 1U);
  EXPECT_EQ(counters.Disconnects.Value(DisconnectCause::EndOfStream), 0U);
  EXPECT_EQ(counters.Disconnects.Value(DisconnectCause::ReadError), 0U);
  EXPECT_EQ(relay.GetStats().ConnectedNodes, 1);
}

TEST_P(KickTest, AnUnknownNodeIsNotFoundAndNothingChanges) {
  MeshClient stays = fx.Join("stays001");
  const auto kicked = relay.Kick("missing1", "the test");
  ASSERT_FALSE(kicked);
  EXPECT_TRUE(kicked.error().Is(ErrNodeNotFound));
  EXPECT_TRUE(stays.StaysOpen(50ms));
  EXPECT_EQ(relay.GetCounters().Disconnects.Value(DisconnectCause::Kicked), 0U);
}

// The kicked connection ends after the node is back on a new one: its end must not take the new
// registration with it.
TEST_P(KickTest, AKickedNodeThatComesBackAtOnceStays) {
  MeshClient first = fx.Join("return01");
  ASSERT_TRUE(relay.Kick("return01", "the test"));
  // A registered ID is refused as a duplicate, so this join depends on Kick having removed the
  // first registration before it returned.
  MeshClient second = fx.Join("return01");
  // Waiting for the old connection to close comes first, so that its clean-up has its chance to do
  // harm while the checks below look at the new one.
  EXPECT_TRUE(first.WaitClosed());
  EXPECT_TRUE(second.StaysOpen(100ms));
  EXPECT_TRUE(relay.GetNode("return01").has_value());
  second.Send("frame");
  // "frame" is 5 bytes. The total shows that they arrived, and the node's own counter below shows
  // that they were credited to the new registration.
  EXPECT_TRUE(WaitFor([&] { return relay.GetStats().TotalBytesRecv == 5; }, 5s));
  EXPECT_EQ(relay.GetNode("return01")->BytesRecv, 5);
}

TEST_P(KickTest, DrainKeepsTheNodesAndRefusesNewOnesAsWhenFull) {
  MeshClient kept = fx.Join("kept0001");
  // The result tells whether the state changed, so repeating the same value returns false.
  EXPECT_TRUE(relay.SetDraining(true));
  EXPECT_FALSE(relay.SetDraining(true));  // already draining: nothing changes, nothing logged
  EXPECT_TRUE(relay.IsDraining());
  MeshClient refused(port);
  refused.Send("refused1");
  ASSERT_TRUE(
      fx.Log().WaitFor("relay: cannot add node refused1: relay: maximum connected nodes reached"));
  EXPECT_TRUE(refused.WaitClosed());
  EXPECT_TRUE(kept.StaysOpen(50ms));
  // One node is connected, far below the default limit, yet the refusal has the log text and the
  // outcome of a full relay.
  EXPECT_EQ(relay.GetCounters().Handshakes.Value(HandshakeOutcome::Full), 1U);

  EXPECT_TRUE(relay.SetDraining(false));
  EXPECT_FALSE(relay.SetDraining(false));
  MeshClient taken = fx.Join("taken001");
  EXPECT_EQ(relay.GetStats().ConnectedNodes, 2);
  const auto messages = fx.Log().Messages();
  // Two calls asked for draining but one line is expected; its "1 stay" is kept0001.
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "relay: draining: new nodes are refused, 1 stay"),
            1);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "relay: drain ended: new nodes are taken"),
            1);
}

INSTANTIATE_TEST_SUITE_P(Engines, KickTest, ::testing::ValuesIn(test::kEngines), test::EngineName);

// The agent's whole answer: everything it writes until it closes.
std::string agentAnswer(std::uint16_t port) {
  const test::SocketHandle s = test::NewTcpSocket();
  test::SetSocketTimeouts(s, 5s);
  std::string out;
  if (test::ConnectLoopback(s, port)) {
    char buf[64];
    // The answer may come in pieces, so reading goes on until the agent closes or the 5 second
    // time-out ends the wait. A failed connect leaves the text empty, which matches none of the
    // expected answers.
    for (long n; (n = test::ReceiveSome(s, buf, sizeof buf)) > 0;) {
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  test::CloseSocket(s);
  return out;
}

// The first fields set the relay up; state and answer are what it must then report.
struct CapacityCase {
  const char* name;
  int nodes;  // of 4
  bool draining;
  bool stopped;
  Readiness state;
  const char* answer;
};

class CapacityTest : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(CapacityTest, TheAgentAndTheReadinessStateTellTheRoomLeft) {
  const CapacityCase& c = GetParam();
  test::RelayFixture fx{patientOptions(4)};
  fx.Start();
  Server& relay = fx.Relay();
  // Nodes go in before the drain and the stop, since a draining relay refuses new ones. They are
  // added without a connection, so no connection's end removes them and the count checked below
  // still holds after Stop.
  for (int i = 0; i < c.nodes; ++i)
    ASSERT_TRUE(relay.addNode(test::NodeRecord(fmt::format("n{}", i))));
  relay.SetDraining(c.draining);
  if (c.stopped) relay.Stop();

  // The agent is started after the relay may have stopped: it has to answer "stopped" then, not
  // fall silent. Port 0 lets the system choose a free port, which ListenEndpoint then tells.
  CapacityAgent agent(fx.Io().get_executor(), fx.RelayPtr());
  ASSERT_TRUE(agent.Start("127.0.0.1:0"));
  const Capacity capacity = GetCapacity(relay);
  EXPECT_EQ(capacity.State, c.state);
  EXPECT_EQ(capacity.ConnectedNodes, c.nodes);
  EXPECT_EQ(capacity.MaxNodes, 4);
  // Twice: each connection gets the answer of its moment and is closed.
  EXPECT_EQ(agentAnswer(agent.ListenEndpoint().port()), c.answer);
  EXPECT_EQ(agentAnswer(agent.ListenEndpoint().port()), c.answer);
  agent.Stop();
}

// The percentage is the share of free places: 3 nodes of 4 leave 25%. Where several states hold at
// once, stopping wins over draining and draining over full, which the two combined cases pin down.
INSTANTIATE_TEST_SUITE_P(
    States, CapacityTest,
    ::testing::Values(
        CapacityCase{"Empty", 0, false, false, Readiness::Ready, "up ready 100%\n"},
        CapacityCase{"HalfFull", 2, false, false, Readiness::Ready, "up ready 50%\n"},
        CapacityCase{"OnePlaceLeft", 3, false, false, Readiness::Ready, "up ready 25%\n"},
        CapacityCase{"Full", 4, false, false, Readiness::Full, "drain\n"},
        CapacityCase{"Draining", 1, true, false, Readiness::Draining, "drain\n"},
        CapacityCase{"DrainingAndFull", 4, true, false, Readiness::Draining, "drain\n"},
        CapacityCase{"Stopping", 1, false, true, Readiness::Stopping, "stopped\n"},
        CapacityCase{"StoppingWhileDraining", 0, true, true, Readiness::Stopping, "stopped\n"}),
    [](const auto& param) { return std::string(param.param.name); });

// The share is rounded up. One free place of 500 is 0.2% and becomes 1%, where rounding down or to
// the nearest would give 0%; 499 free are 99.8% and become 100%.
TEST(AgentAnswerTest, ALastFreePlaceIsNeverAZeroWeight) {
  EXPECT_EQ(AgentAnswer({.State = Readiness::Ready, .ConnectedNodes = 499, .MaxNodes = 500}),
            "up ready 1%\n");
  EXPECT_EQ(AgentAnswer({.State = Readiness::Ready, .ConnectedNodes = 250, .MaxNodes = 500}),
            "up ready 50%\n");
  EXPECT_EQ(AgentAnswer({.State = Readiness::Ready, .ConnectedNodes = 1, .MaxNodes = 500}),
            "up ready 100%\n");
}

TEST(CapacityAgentTest, AnAddressInUseIsAnError) {
  test::RelayFixture fx{patientOptions(4)};
  fx.Start();
  CapacityAgent first(fx.Io().get_executor(), fx.RelayPtr());
  ASSERT_TRUE(first.Start("127.0.0.1:0"));
  CapacityAgent second(fx.Io().get_executor(), fx.RelayPtr());
  // The first agent is still listening, so its port is certain to be taken.
  const auto started = second.Start(fmt::format("127.0.0.1:{}", first.ListenEndpoint().port()));
  ASSERT_FALSE(started);
  // Only the start is compared, because the port differs from run to run.
  EXPECT_THAT(started.error().Message(),
              ::testing::StartsWith("relay: capacity agent cannot listen on 127.0.0.1:"));
  EXPECT_TRUE(fx.Log().WaitFor("relay: capacity agent listening on 127.0.0.1:" +
                               std::to_string(first.ListenEndpoint().port())));
}

}  // namespace
}  // namespace vrx::relay
