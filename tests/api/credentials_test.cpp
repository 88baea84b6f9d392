// Credentials of the roles below admin: a request with one has at most that role, whatever it
// names, and the role rules apply below it; the API token keeps every rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/server.h"
#include "support/log_capture.h"
#include "support/pipeline_harness.h"
#include "support/relay_fixture.h"

namespace vrx::api {
namespace {

using test::NodeRecord;

const std::string kToken(40, 't');
const std::string kViewer(40, 'v');
const std::string kOperator(40, 'o');
// Shaped like a JWT whose claim is "admin": {"role":"admin"}.
const std::string kViewerClaimingAdmin = "eyJhbGciOiJub25lIn0.eyJyb2xlIjoiYWRtaW4ifQ.c2lnbmF0dXJl";

class CredentialTest : public ::testing::Test {
 protected:
  CredentialTest() { EXPECT_TRUE(relay_.addNode(NodeRecord("abcd0001"))); }
  ~CredentialTest() override { relay_.Stop(); }

  int status(const std::string& method, const std::string& path, const std::string& credential,
             const std::string& role = "") {
    test::PipelineHarness::HeaderList headers{{"Authorization", "Bearer " + credential}};
    if (!role.empty()) headers.emplace_back("X-VRX-Role", role);
    return harness_.Serve(method, path, headers).Status;
  }

  test::LogCapture log_;
  test::PipelineHarness harness_{kToken, {{"viewer", kViewer}, {"operator", kOperator}}};
  relay::Server& relay_ = harness_.Relay();
};

const char* const kReadPaths[] = {
    "/api/v1/relay/status", "/api/v1/relay/nodes",    "/api/v1/relay/nodes/abcd0001",
    "/api/v1/relay/stats",  "/api/v1/relay/segments", "/api/v1/relay/metrics",
};

TEST_F(CredentialTest, AViewerReadsEverythingAndChangesNothingWhateverItClaims) {
  // The plain one, and then one whose own claim says admin.
  for (const std::string& credential : {kViewer, kViewerClaimingAdmin}) {
    EXPECT_TRUE(
        harness_.API().ReloadRoleCredential("viewer", std::optional<std::string>(credential)));
    for (const char* role : {"", "admin", "operator", "viewer"}) {
      for (const char* path : kReadPaths) {
        SCOPED_TRACE(std::string(path) + " naming " + role);
        EXPECT_EQ(status("GET", path, credential, role), 200);
      }
      SCOPED_TRACE(std::string("writes naming ") + role);
      EXPECT_EQ(status("POST", "/api/v1/relay/status", credential, role), 403);
      EXPECT_EQ(status("DELETE", "/api/v1/relay/nodes/abcd0001", credential, role), 403);
      EXPECT_EQ(status("PUT", "/api/v1/admin/drain", credential, role), 403);
      EXPECT_EQ(status("GET", "/api/v1/admin/drain", credential, role), 403);
    }
  }
  EXPECT_TRUE(relay_.GetNode("abcd0001").has_value());
  EXPECT_FALSE(relay_.IsDraining());
  EXPECT_TRUE(log_.WaitFor(
      "api: RBAC denied DELETE /api/v1/relay/nodes/abcd0001 from 127.0.0.1:5555 (role=viewer, "
      "required=operator)"));
}

TEST_F(CredentialTest, AnOperatorIsCappedAndTheRulesApplyBelowIt) {
  struct Case {
    const char* method;
    const char* path;
    const char* role;
    int status;
  };
  const Case cases[] = {
      {"GET", "/api/v1/relay/status", "", 200},
      {"PUT", "/api/v1/admin/drain", "", 403},                    // admin only
      {"PUT", "/api/v1/admin/drain", "admin", 403},               // naming admin does not raise it
      {"DELETE", "/api/v1/relay/nodes/abcd0001", "viewer", 403},  // lowered by the header
      {"DELETE", "/api/v1/relay/nodes/purge", "", 403},           // admin row
      {"DELETE", "/api/v1/relay/nodes/abcd0001", "", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " naming " + c.role);
    EXPECT_EQ(status(c.method, c.path, kOperator, c.role), c.status);
  }
  EXPECT_FALSE(relay_.GetNode("abcd0001").has_value());
}

TEST_F(CredentialTest, TheTokenKeepsEveryRule) {
  EXPECT_EQ(status("PUT", "/api/v1/admin/drain", kToken), 200);
  EXPECT_EQ(status("DELETE", "/api/v1/admin/drain", kToken, "viewer"), 403);
  EXPECT_EQ(status("DELETE", "/api/v1/admin/drain", kToken, "admin"), 200);
  EXPECT_FALSE(relay_.IsDraining());
}

TEST_F(CredentialTest, AReloadTakesAChangedOrRemovedCredentialAndKeepsAnUnreadableOne) {
  const std::string changed(48, 'w');
  EXPECT_TRUE(harness_.API().ReloadRoleCredential("viewer", std::optional<std::string>(changed)));
  EXPECT_EQ(status("GET", "/api/v1/relay/status", kViewer), 401);
  EXPECT_EQ(status("GET", "/api/v1/relay/status", changed), 200);
  EXPECT_EQ(status("POST", "/api/v1/relay/status", changed), 403);

  const Result<std::optional<std::string>> unreadable = Fail(Errorf("config: broken"));
  EXPECT_FALSE(harness_.API().ReloadRoleCredential("viewer", unreadable));
  EXPECT_TRUE(log_.WaitFor("api: reload kept the viewer credential: config: broken"));
  EXPECT_EQ(status("GET", "/api/v1/relay/status", changed), 200);

  EXPECT_TRUE(harness_.API().ReloadRoleCredential("viewer", std::optional<std::string>()));
  EXPECT_EQ(status("GET", "/api/v1/relay/status", changed), 401);
  EXPECT_EQ(status("GET", "/api/v1/relay/status", kOperator), 200);  // the other role's stays
  for (const auto& line : log_.Messages()) {
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr(changed)));
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr(kOperator)));
  }
}

}  // namespace
}  // namespace vrx::api
