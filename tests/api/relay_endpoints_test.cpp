// The five relay endpoints against a relay whose nodes are registered through its real registry,
// and once over the whole stack: a real mesh node and a real HTTPS client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>
#include <string>

#include "api/json.h"
#include "api/relay_json.h"
#include "api/server.h"
#include "support/api_fixture.h"
#include "support/log_capture.h"
#include "support/pipeline_harness.h"
#include "support/wait.h"

namespace vrx::api {
namespace {

using namespace std::chrono_literals;

using test::NodeRecord;

class EndpointTest : public ::testing::Test {
 protected:
  ~EndpointTest() override { relay_.Stop(); }

  Response get(const std::string& path, const std::string& method = "GET") {
    return harness_.Serve(method, path, {{"Authorization", "Bearer tok"}});
  }

  test::LogCapture log_;
  test::PipelineHarness harness_{"tok"};
  relay::Server& relay_ = harness_.Relay();
};

TEST_F(EndpointTest, AnEmptyRelayGivesEmptyArraysNeverNull) {
  EXPECT_EQ(get("/api/v1/relay/nodes").Body, "{\"nodes\":[],\"total\":0}\n");
  EXPECT_EQ(get("/api/v1/relay/segments").Body, "{\"segments\":[],\"total\":0}\n");
  const Response status = get("/api/v1/relay/status");
  EXPECT_EQ(status.Status, 200);
  EXPECT_EQ(status.Header.Get("Content-Type"), "application/json");
  EXPECT_THAT(status.Body, ::testing::HasSubstr("\"connected_nodes\":0,"));
  EXPECT_THAT(status.Body, ::testing::HasSubstr("\"nodes_summary\":0,"));
  EXPECT_THAT(status.Body, ::testing::HasSubstr("\"running\":false,"));
}

TEST_F(EndpointTest, StatusHasTenMembersInByteOrderAndStartTimesDifferInForm) {
  ASSERT_TRUE(relay_.Start("127.0.0.1:0").has_value());
  ASSERT_TRUE(relay_.addNode(NodeRecord("aaaaaaaa")).has_value());
  ASSERT_TRUE(relay_.addNode(NodeRecord("bbbbbbbb")).has_value());
  relay_.accountFrame("aaaaaaaa", 100);

  const std::string status = get("/api/v1/relay/status").Body;
  const std::regex shape(
      R"re(\{"connected_nodes":2,"encryption":\{"layer1":"AES-256-GCM","layer2":"ChaCha20-Poly1305","pfs":true\},)re"
      R"re("forwarding":\{"total_bytes_recv":100,"total_bytes_sent":100,"total_frames_recv":1,"total_frames_sent":1\},)re"
      R"re("mesh_segments":1,"node_id":"relay001","nodes_summary":2,"running":true,)re"
      R"re("started_at":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)Z","uptime_seconds":\d+,"version":"0\.1\.0"\}\n)re");
  std::smatch statusMatch;
  ASSERT_TRUE(std::regex_match(status, statusMatch, shape)) << status;

  const std::string stats = get("/api/v1/relay/stats").Body;
  const std::regex statsShape(
      R"re(\{"node_id":"relay001","uptime_seconds":\d+,"connected_nodes":2,"total_bytes_sent":100,)re"
      R"re("total_bytes_recv":100,"total_frames_sent":1,"total_frames_recv":1,"mesh_segments":1,)re"
      R"re("started_at":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d{1,9})?(Z|[+-]\d\d:\d\d)"\}\n)re");
  std::smatch statsMatch;
  ASSERT_TRUE(std::regex_match(stats, statsMatch, statsShape)) << stats;
  // The same moment: whole seconds in UTC there, the writer's full form here.
  const auto startedAt = relay_.GetStats().StartedAt;
  EXPECT_EQ(statusMatch[1].str() + "Z", json::FormatUTCSeconds(startedAt.Wall));
  EXPECT_EQ(stats.substr(stats.find("started_at") + 13),
            json::Encode(startedAt).value().substr(1) + "}\n");
}

TEST_F(EndpointTest, NodesAreListedWithRawIDsEscaped) {
  const std::string raw(
      "\xff\x80"
      "ab\xc3\xa9z<",
      8);
  ASSERT_TRUE(relay_.addNode(NodeRecord(raw)).has_value());
  const std::string body = get("/api/v1/relay/nodes").Body;
  EXPECT_THAT(body,
              ::testing::StartsWith(
                  "{\"nodes\":[{\"node_id\":\"\\ufffd\\ufffdab\xc3\xa9z\\u003c\",\"name\":\"\","
                  "\"mesh_id\":\"\",\"remote_addr\":\"127.0.0.1:50000\",\"state\":\"active\","
                  "\"connected_at\":\""));
  EXPECT_THAT(body, ::testing::EndsWith(
                        "\"bytes_sent\":0,\"bytes_recv\":0,\"frames_sent\":0,\"frames_recv\":0,"
                        "\"transport\":\"tcp\"}],\"total\":1}\n"));
  EXPECT_EQ(get("/api/v1/relay/segments").Body,
            "{\"segments\":[{\"mesh_id\":\"mesh-alpha\",\"node_ids\":["
            "\"\\ufffd\\ufffdab\xc3\xa9z\\u003c\"],"
            "\"count\":1}],\"total\":1}\n");
}

// The node list copies the registry over the records of an earlier request's list: each answer
// is the registry of its moment, whatever the list before it held.
TEST_F(EndpointTest, EachNodeListIsTheRegistryOfItsMoment) {
  relay::ConnectedNode named = NodeRecord("aaaaaaaa");
  named.Name = "a node with a name longer than any short string";
  named.MeshID = "a mesh with a name longer than any short string";
  struct Step {
    const char* name;
    std::function<void()> change;
    std::set<std::string> ids;  // listed after the change
  };
  const Step steps[] = {
      {"three",
       [&] {
         ASSERT_TRUE(relay_.addNode(named).has_value());
         ASSERT_TRUE(relay_.addNode(NodeRecord("bbbbbbbb")).has_value());
         ASSERT_TRUE(relay_.addNode(NodeRecord("cccccccc")).has_value());
       },
       {"aaaaaaaa", "bbbbbbbb", "cccccccc"}},
      {"the_named_one_gone", [&] { relay_.removeNode("aaaaaaaa"); }, {"bbbbbbbb", "cccccccc"}},
      {"counted", [&] { relay_.accountFrame("bbbbbbbb", 40); }, {"bbbbbbbb", "cccccccc"}},
      {"one_more",
       [&] { ASSERT_TRUE(relay_.addNode(NodeRecord("dddddddd")).has_value()); },
       {"bbbbbbbb", "cccccccc", "dddddddd"}},
      {"none",
       [&] {
         for (const char* id : {"bbbbbbbb", "cccccccc", "dddddddd"}) relay_.removeNode(id);
       },
       {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const Response res = get("/api/v1/relay/nodes");
    // A fresh copy in the same order, as nothing changed in between.
    const auto nodes = relay_.GetNodes();
    std::set<std::string> ids;
    for (const auto& n : nodes) ids.insert(n.NodeID);
    EXPECT_EQ(ids, step.ids);
    EXPECT_EQ(res.Status, 200);
    EXPECT_EQ(res.Body,
              fmt::format("{{\"nodes\":{},\"total\":{}}}\n", *json::Encode(nodes), nodes.size()));
  }
}

struct ByIDCase {
  std::string path;
  int status;
  std::string body;  // for errors; for 200 the node ID that must appear
};

TEST_F(EndpointTest, NodeByIDPathRules) {
  const std::string id32(32, 'a');
  for (const char* id : {"abcd1234", "ABCDEF01"})
    ASSERT_TRUE(relay_.addNode(NodeRecord(id)).has_value());
  ASSERT_TRUE(relay_.addNode(NodeRecord(id32)).has_value());
  ASSERT_TRUE(relay_.addNode(NodeRecord("zz-node!")).has_value());
  const std::string required = "{\"error\":\"node_id required\"}\n";
  const std::string invalid = "{\"error\":\"invalid node_id format\"}\n";
  const std::string missing = "{\"error\":\"node not found\"}\n";
  const ByIDCase cases[] = {
      {"/api/v1/relay/nodes/abcd1234", 200, "abcd1234"},
      {"/api/v1/relay/nodes/abcd1234/", 200, "abcd1234"},
      {"/api/v1/relay/nodes/extra/parts/abcd1234", 200, "abcd1234"},
      {"/api/v1/relay/nodes/ABCDEF01", 200, "ABCDEF01"},
      {"/api/v1/relay/nodes/" + id32, 200, id32},
      {"/api/v1/relay/nodes/ABCD1234", 404, missing},
      {"/api/v1/relay/nodes/abcdef01", 404, missing},
      {"/api/v1/relay/nodes/0", 404, missing},
      {"/api/v1/relay/nodes/", 400, required},
      {"/api/v1/relay/nodes/" + id32 + "a", 400, invalid},
      {"/api/v1/relay/nodes/abcdefg1", 400, invalid},
      {"/api/v1/relay/nodes/zz-node!", 400, invalid},
      {"/api/v1/relay/nodes/ab\xc3\xa9", 400, invalid},
      {"/api/v1/relay/nodes/ab cd", 400, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Response res = get(c.path);
    EXPECT_EQ(res.Status, c.status);
    if (c.status == 200) {
      EXPECT_THAT(res.Body, ::testing::StartsWith("{\"node_id\":\"" + c.body + "\","));
      EXPECT_EQ(res.Header.Get("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(res.Body, c.body);
      EXPECT_EQ(res.Header.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // The unclean forms never reach the handler: the router sends them to the clean path first.
  EXPECT_EQ(get("/api/v1/relay/nodes//").Status, 301);
  // Listed all the same, though its ID cannot be asked for.
  EXPECT_THAT(get("/api/v1/relay/nodes").Body, ::testing::HasSubstr("\"zz-node!\""));
}

TEST_F(EndpointTest, OnlyGETIsAnswered) {
  for (const char* path : {"/api/v1/relay/status", "/api/v1/relay/nodes", "/api/v1/relay/nodes/zz",
                           "/api/v1/relay/stats", "/api/v1/relay/segments"}) {
    for (const char* method : {"HEAD", "OPTIONS", "POST", "get", "DELETE"}) {
      // DELETE on a node kicks it (capacity_endpoints_test).
      if (std::string_view(method) == "DELETE" && std::string_view(path).ends_with("/zz")) continue;
      SCOPED_TRACE(std::string(method) + " " + path);
      const Response res = get(path, method);
      EXPECT_EQ(res.Status, 405);
      EXPECT_EQ(res.Body, "{\"error\":\"method not allowed\"}\n");
    }
  }
}

TEST(RelayEndpointsOverTheWireTest, ARealNodeShowsUpForARealClient) {
  test::APIFixture fx;
  fx.Relay().Start();
  fx.Start();
  test::MeshClient node = fx.Relay().Join("feed0001");
  node.Send(std::string(300, 'x'));
  ASSERT_TRUE(test::WaitFor([&] { return fx.Relay().Relay().GetStats().TotalBytesRecv == 300; }));

  auto client = fx.Connect();
  const std::string auth = std::string("Authorization: Bearer ") + test::kTestToken;
  const auto nodes = client->Request("GET", "/api/v1/relay/nodes", {auth});
  ASSERT_TRUE(nodes.has_value());
  EXPECT_EQ(nodes->status, 200);
  EXPECT_THAT(nodes->body, ::testing::HasSubstr("\"node_id\":\"feed0001\""));
  EXPECT_THAT(nodes->body, ::testing::HasSubstr("\"remote_addr\":\"" + node.LocalAddress() + "\""));
  EXPECT_THAT(nodes->body, ::testing::HasSubstr("\"bytes_recv\":300,"));

  const auto one = client->Request("GET", "/api/v1/relay/nodes/feed0001", {auth});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->status, 200);

  const auto stats = client->Request("GET", "/api/v1/relay/stats", {auth});
  ASSERT_TRUE(stats.has_value());
  EXPECT_THAT(stats->body, ::testing::HasSubstr("\"connected_nodes\":1,"));
  EXPECT_THAT(stats->body, ::testing::HasSubstr("\"total_bytes_recv\":300,"));

  const auto segments = client->Request("GET", "/api/v1/relay/segments", {auth});
  ASSERT_TRUE(segments.has_value());
  EXPECT_EQ(segments->body,
            "{\"segments\":[{\"mesh_id\":\"mesh-alpha\",\"node_ids\":[\"feed0001\"],\"count\":1}],"
            "\"total\":1}\n");

  const auto viewer =
      client->Request("DELETE", "/api/v1/relay/nodes/feed0001", {auth, "X-VRX-Role: viewer"});
  ASSERT_TRUE(viewer.has_value());
  EXPECT_EQ(viewer->status, 403);
  EXPECT_EQ(viewer->body, "{\"error\":\"forbidden\",\"required_role\":\"operator\"}\n");
}

}  // namespace
}  // namespace vrx::api
