// The readiness check, the drain and the kick of one node, through the whole pipeline, and a kick
// over the whole stack.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "api/server.h"
#include "support/api_fixture.h"
#include "support/log_capture.h"
#include "support/pipeline_harness.h"
#include "support/wait.h"

namespace vrx::api {
namespace {

using namespace std::chrono_literals;
using test::NodeRecord;

class CapacityEndpointTest : public ::testing::Test {
 protected:
  ~CapacityEndpointTest() override { relay_.Stop(); }

  Response serve(const std::string& method, const std::string& path, const std::string& role = "",
                 bool token = true) {
    test::PipelineHarness::HeaderList headers;
    if (token) headers.emplace_back("Authorization", "Bearer tok");
    if (!role.empty()) headers.emplace_back("X-VRX-Role", role);
    return harness_.Serve(method, path, headers);
  }

  test::LogCapture log_;
  test::PipelineHarness harness_{"tok"};
  relay::Server& relay_ = harness_.Relay();
};

std::string readyBody(const std::string& status) {
  return R"(\{"status":")" + status + R"(","timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\}\n)";
}

TEST_F(CapacityEndpointTest, ReadinessFollowsTheRoomWithoutAToken) {
  struct Step {
    const char* what;
    std::function<void()> change;
    int status;
    const char* state;
  };
  const std::vector<Step> steps = {
      {"not started", [] {}, 503, "stopping"},
      {"started, empty", [&] { ASSERT_TRUE(relay_.Start("127.0.0.1:0")); }, 200, "ready"},
      {"full",
       [&] {
         for (std::size_t i = 0; i < relay_.MaxNodes(); ++i) {
           ASSERT_TRUE(relay_.addNode(NodeRecord(fmt::format("n{:07d}", i))));
         }
       },
       503, "full"},
      {"one place free", [&] { relay_.removeNode("n0000000"); }, 200, "ready"},
      {"draining", [&] { relay_.SetDraining(true); }, 503, "draining"},
      {"drain ended", [&] { relay_.SetDraining(false); }, 200, "ready"},
      {"stopping", [&] { relay_.Stop(); }, 503, "stopping"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    const Response res = serve("GET", "/ready", "", false);
    EXPECT_EQ(res.Status, step.status);
    EXPECT_EQ(res.Header.Get("Content-Type"), "application/json");
    EXPECT_EQ(res.Header.Get("Cache-Control"), "no-store");
    EXPECT_TRUE(std::regex_match(res.Body, std::regex(readyBody(step.state)))) << res.Body;
    // /health keeps its meaning: the relay runs or not, whatever its room.
    EXPECT_EQ(serve("GET", "/health", "", false).Status, 200);
  }
}

TEST_F(CapacityEndpointTest, OnlyExactlyReadyIsOpenAndOnlyGETIsAnswered) {
  EXPECT_EQ(serve("POST", "/ready", "", false).Status, 405);
  EXPECT_EQ(serve("HEAD", "/ready", "", false).Status, 405);
  EXPECT_EQ(serve("GET", "/ready/", "", false).Status, 401);
  EXPECT_EQ(serve("GET", "/READY", "", false).Status, 401);
  EXPECT_EQ(serve("GET", "/ready", "viewer").Status, 503);  // a token changes nothing
}

TEST_F(CapacityEndpointTest, AnAdminPutsTheRelayInDrainAndTakesItOut) {
  ASSERT_TRUE(relay_.addNode(NodeRecord("abcd0001")));
  const auto state = [](bool draining) {
    return fmt::format("{{\"connected_nodes\":1,\"draining\":{},\"max_nodes\":500}}\n", draining);
  };
  EXPECT_EQ(serve("GET", "/api/v1/admin/drain").Body, state(false));
  Response res = serve("PUT", "/api/v1/admin/drain");
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Body, state(true));
  EXPECT_TRUE(relay_.IsDraining());
  EXPECT_EQ(serve("PUT", "/api/v1/admin/drain").Body, state(true));  // again: no change
  EXPECT_EQ(serve("GET", "/api/v1/admin/drain", "admin").Body, state(true));
  res = serve("DELETE", "/api/v1/admin/drain");
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Body, state(false));
  EXPECT_FALSE(relay_.IsDraining());
  EXPECT_EQ(serve("POST", "/api/v1/admin/drain").Status, 405);
  EXPECT_TRUE(relay_.GetNode("abcd0001").has_value());
}

TEST_F(CapacityEndpointTest, DrainNeedsAnAdmin) {
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    for (const char* role : {"viewer", "operator"}) {
      SCOPED_TRACE(std::string(method) + " as " + role);
      const Response res = serve(method, "/api/v1/admin/drain", role);
      EXPECT_EQ(res.Status, 403);
      EXPECT_EQ(res.Body, "{\"error\":\"forbidden\",\"required_role\":\"admin\"}\n");
    }
    EXPECT_EQ(serve(method, "/api/v1/admin/drain", "", false).Status, 401);
  }
  EXPECT_FALSE(relay_.IsDraining());
}

TEST_F(CapacityEndpointTest, DeleteKicksOneNode) {
  ASSERT_TRUE(relay_.addNode(NodeRecord("abcd0001")));
  ASSERT_TRUE(relay_.addNode(NodeRecord("abcd0002")));
  Response res = serve("DELETE", "/api/v1/relay/nodes/abcd0001", "operator");
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Body, "{\"node_id\":\"abcd0001\",\"status\":\"kicked\"}\n");
  EXPECT_EQ(serve("GET", "/api/v1/relay/nodes/abcd0001").Status, 404);
  EXPECT_TRUE(relay_.GetNode("abcd0002").has_value());
  EXPECT_TRUE(log_.WaitFor("relay: node abcd0001 kicked by API request from 127.0.0.1:5555"));
  EXPECT_EQ(relay_.GetCounters().Disconnects.Value(relay::DisconnectCause::Kicked), 1U);
  EXPECT_THAT(serve("GET", "/api/v1/relay/metrics").Body,
              ::testing::HasSubstr("vrx_relay_disconnects_total{cause=\"kicked\"} 1\n"));

  struct Case {
    const char* path;
    const char* role;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"/api/v1/relay/nodes/abcd0001", "", 404, "{\"error\":\"node not found\"}\n"},
      {"/api/v1/relay/nodes/zz", "", 400, "{\"error\":\"invalid node_id format\"}\n"},
      {"/api/v1/relay/nodes/", "", 400, "{\"error\":\"node_id required\"}\n"},
      {"/api/v1/relay/nodes/abcd0002", "viewer", 403,
       "{\"error\":\"forbidden\",\"required_role\":\"operator\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " as " + c.role);
    res = serve("DELETE", c.path, c.role);
    EXPECT_EQ(res.Status, c.status);
    EXPECT_EQ(res.Body, c.body);
  }
  EXPECT_TRUE(relay_.GetNode("abcd0002").has_value());
  EXPECT_EQ(relay_.GetCounters().Disconnects.Value(relay::DisconnectCause::Kicked), 1U);
}

TEST(KickOverTheWireTest, AKickedNodesConnectionIsClosedAndItMayComeBack) {
  test::APIFixture fx;
  fx.Relay().Start();
  fx.Start();
  test::MeshClient node = fx.Relay().Join("feed0001");
  auto client = fx.Connect();
  const std::string auth = std::string("Authorization: Bearer ") + test::kTestToken;
  const auto kicked = client->Request("DELETE", "/api/v1/relay/nodes/feed0001", {auth});
  ASSERT_TRUE(kicked.has_value());
  EXPECT_EQ(kicked->status, 200);
  EXPECT_TRUE(node.WaitClosed());
  test::MeshClient back = fx.Relay().Join("feed0001");
  EXPECT_TRUE(back.StaysOpen(50ms));
  const auto one = client->Request("GET", "/api/v1/relay/nodes/feed0001", {auth});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->status, 200);
}

}  // namespace
}  // namespace vrx::api
