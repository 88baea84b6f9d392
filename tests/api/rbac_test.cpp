// Access control: the policy table, where the role comes from, and the 403 answers, run through
// the real pipeline without sockets.
#include "api/middleware/rbac.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/pipeline_harness.h"

namespace vrx::api::middleware {
namespace {

// `claimsJSON` in unpadded base64url.
std::string payload(const std::string& claimsJSON) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : claimsJSON) {
    acc = (acc << 8U) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> static_cast<unsigned>(bits)) & 0x3FU];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << static_cast<unsigned>(6 - bits)) & 0x3FU];
  return out;
}

// "header.payload.signature" carrying `claimsJSON`.
std::string credential(const std::string& claimsJSON) {
  return "eyJhbGciOiJub25lIn0." + payload(claimsJSON) + ".c2ln";
}

struct PolicyCase {
  std::string method;
  std::string path;
  std::string required;
};

TEST(FindRequiredRoleTest, EveryRowAndTheMethodDefault) {
  const auto policies = DefaultPolicies();
  ASSERT_EQ(policies.size(), 9U);
  const PolicyCase cases[] = {
      {"POST", "/api/v1/relay/nodes/purge", "admin"},  // row 1 beats row 6
      {"DELETE", "/api/v1/relay/nodes/purge/all", "admin"},
      {"delete", "/api/v1/relay/nodes/purge", "admin"},  // row methods ignore case
      {"GET", "/api/v1/relay/nodes/purge", "viewer"},    // no row lists GET
      {"PUT", "/api/v1/relay/nodes/purge", "operator"},  // row 6 only
      {"GET", "/api/v1/relay/config", "admin"},
      {"GET", "/api/v1/relay/configuration", "admin"},  // prefixes ignore segments
      {"GET", "/api/v1/accounts/7", "admin"},
      {"GET", "/api/v1/admin", "admin"},
      {"GET", "/api/v1/admin/", "admin"},
      {"GET", "/api/v1/adminx", "admin"},
      {"GET", "/API/v1/admin", "viewer"},                      // case-sensitive prefixes
      {"GET", "/api/v1/admi", "viewer"},                       // shorter than the prefix
      {"POST", "/api/v1/relay/nodes/register", "operator"},    // row 5
      {"DELETE", "/api/v1/relay/nodes/register", "operator"},  // row 6
      {"PATCH", "/api/v1/relay/nodes/abcd", "operator"},
      {"POST", "/api/v1/relay/nodes/abcd", "operator"},  // default for POST
      {"POST", "/api/v1/messages", "operator"},
      {"POST", "/api/v1/incidents/1", "operator"},
      {"GET", "/api/v1/relay/status", "viewer"},
      {"HEAD", "/api/v1/relay/status", "viewer"},
      {"GET", "/api/v1/relay/metrics", "viewer"},     // the metrics row
      {"get", "/api/v1/relay/metrics", "viewer"},     // row methods ignore case
      {"POST", "/api/v1/relay/metrics", "operator"},  // not listed: the default
      {"OPTIONS", "/anything", "viewer"},
      {"get", "/api/v1/relay/status", "operator"},  // default set is case-sensitive
      {"POST", "/api/v1/relay/status", "operator"},
      {"BREW", "/", "operator"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(findRequiredRole(c.method, c.path, policies), c.required)
        << c.method << " " << c.path;
  }
  // Of two rows with prefixes of one length, the earlier stays.
  const std::vector<EndpointPolicy> tie = {
      {"/a", {}, "operator"}, {"/b", {}, "viewer"}, {"/a", {}, "admin"}};
  EXPECT_EQ(findRequiredRole("GET", "/a/x", tie), "operator");
}

TEST(FindRequiredRoleTest, TheStatusPageRowsOpenThePageAndNothingBesideIt) {
  auto policies = DefaultPolicies();
  for (auto& row : StatusPagePolicies()) policies.push_back(std::move(row));
  const std::string anyone(kAnyone);
  const PolicyCase cases[] = {
      {"GET", "/ui", anyone},          // the exact row
      {"HEAD", "/ui", anyone},
      {"GET", "/ui/", anyone},         // the subtree row
      {"HEAD", "/ui/app.mjs", anyone},
      {"get", "/ui/", anyone},         // row methods ignore case
      {"GET", "/uix", "viewer"},       // the exact row is no prefix
      {"GET", "/ui.html", "viewer"},
      {"GET", "/u", "viewer"},
      {"POST", "/ui/", "operator"},    // only reading is open
      {"DELETE", "/ui", "operator"},
      {"GET", "/api/v1/relay/nodes", "viewer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(findRequiredRole(c.method, c.path, policies), c.required)
        << c.method << " " << c.path;
    EXPECT_EQ(isOpenToAnyone(c.method, c.path, policies), c.required == anyone)
        << c.method << " " << c.path;
  }
  // Nobody can claim to be anyone: it is no role a caller may hold.
  EXPECT_FALSE(isValidRole(kAnyone));
}

struct ClaimCase {
  const char* name;
  std::string token;
  std::string role;
  friend void PrintTo(const ClaimCase& c, std::ostream* os) { *os << c.name; }
};

class RoleClaimTest : public ::testing::TestWithParam<ClaimCase> {};

TEST_P(RoleClaimTest, Extracts) {
  EXPECT_EQ(extractRoleFromJWT(GetParam().token), GetParam().role);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RoleClaimTest,
    ::testing::Values(ClaimCase{"operator", credential(R"({"role":"operator"})"), "operator"},
                      ClaimCase{"case_and_spaces",
                                credential(R"({"sub":"x","role":"  Operator\t"})"), "operator"},
                      ClaimCase{"unicode_spaces",
                                credential("{\"role\":\"\xc2\xa0"
                                           "admin\xe3\x80\x80\"}"),
                                "admin"},
                      ClaimCase{"unknown_role", credential(R"({"role":"root"})"), ""},
                      ClaimCase{"number", credential(R"({"role":3})"), ""},
                      ClaimCase{"missing", credential(R"({"sub":"x"})"), ""},
                      ClaimCase{"null", credential("null"), ""},
                      ClaimCase{"array", credential(R"(["role","admin"])"), ""},
                      ClaimCase{"not_json", credential("role=admin"), ""},
                      ClaimCase{"trailing_garbage", credential(R"({"role":"admin"}x)"), ""},
                      ClaimCase{"unpadded_control", "a." + payload(R"({"role":"admin"})") + ".c",
                                "admin"},
                      ClaimCase{"padded", "a." + payload(R"({"role":"admin"})") + "==.c", ""},
                      ClaimCase{"padding_inside",
                                "a." + payload(R"({"role":"admin"})").insert(4, "=") + ".c", ""},
                      ClaimCase{"standard_alphabet", "a.eyJyb2xlIjoiYWRtaW4ifQ+/.c", ""},
                      ClaimCase{"two_parts", "a.eyJyb2xlIjoiYWRtaW4ifQ", ""},
                      ClaimCase{"four_parts", credential(R"({"role":"admin"})") + ".d", ""},
                      ClaimCase{"bad_utf8_elsewhere",
                                credential("{\"x\":\"\xff\",\"role\":\"viewer\"}"), "viewer"},
                      ClaimCase{"hex_token", std::string(64, 'a'), ""}),
    [](const auto& param) { return param.param.name; });

struct SourceCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string role;
  friend void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }
};

class RoleSourceTest : public ::testing::TestWithParam<SourceCase> {};

TEST_P(RoleSourceTest, ClaimThenHeaderThenAdmin) {
  Request req;
  for (const auto& [name, value] : GetParam().headers) req.Header.Add(name, value);
  EXPECT_EQ(extractRole(req), GetParam().role);
}

const std::string kClaimOperator = "Bearer " + credential(R"({"role":"Operator"})");

INSTANTIATE_TEST_SUITE_P(
    Cases, RoleSourceTest,
    ::testing::Values(
        SourceCase{"claim_beats_header",
                   {{"Authorization", kClaimOperator}, {"X-VRX-Role", "viewer"}},
                   "operator"},
        SourceCase{
            "header", {{"Authorization", "Bearer tok"}, {"X-VRX-Role", " Viewer "}}, "viewer"},
        // Unicode's lower case, not ASCII's: the dotted capital I lowers to "i"; a dotless
        // small i, or a letter outside ASCII elsewhere, leaves no role name.
        SourceCase{"header_dotted_capital_i",
                   {{"Authorization", "Bearer tok"}, {"X-VRX-Role", "V\u0130EWER"}},
                   "viewer"},
        SourceCase{"claim_dotted_capital_i",
                   {{"Authorization", "Bearer " + credential("{\"role\":\"Adm\u0130n\"}")}},
                   "admin"},
        SourceCase{"header_dotless_small_i",
                   {{"Authorization", "Bearer tok"}, {"X-VRX-Role", "v\u0131ewer"}},
                   "admin"},
        SourceCase{"header_fullwidth_letters",
                   {{"Authorization", "Bearer tok"}, {"X-VRX-Role", "\uFF36IEWER"}},
                   "admin"},
        SourceCase{
            "unknown_header", {{"Authorization", "Bearer tok"}, {"X-VRX-Role", "root"}}, "admin"},
        SourceCase{"empty_header", {{"Authorization", "Bearer tok"}, {"X-VRX-Role", ""}}, "admin"},
        SourceCase{"first_header_counts",
                   {{"Authorization", "Bearer tok"}, {"X-VRX-Role", ""}, {"X-VRX-Role", "viewer"}},
                   "admin"},
        SourceCase{"useless_claim_falls_through",
                   {{"Authorization", "Bearer " + credential(R"({"role":7})")},
                    {"X-VRX-Role", "operator"}},
                   "operator"},
        SourceCase{"default", {{"Authorization", "bEaReR tok"}}, "admin"},
        SourceCase{"no_credential", {}, ""},
        SourceCase{"empty_credential", {{"Authorization", ""}}, ""},
        SourceCase{"other_scheme", {{"Authorization", "Basic tok"}}, ""},
        SourceCase{"scheme_only", {{"Authorization", "Bearer"}}, ""}),
    [](const auto& param) { return param.param.name; });

// Requests through the whole pipeline, with the API token as credential.
class RBACPipelineTest : public ::testing::Test {
 protected:
  void makeServer(const std::string& token) {
    token_ = token;
    harness_ = std::make_unique<test::PipelineHarness>(token);
  }

  Response serve(const std::string& method, const std::string& path, const std::string& role) {
    test::PipelineHarness::HeaderList headers = {{"Authorization", "Bearer " + token_}};
    if (!role.empty()) headers.emplace_back("X-VRX-Role", role);
    return harness_->Serve(method, path, headers, "", "10.0.0.9:4242");
  }

  test::LogCapture log_;
  std::unique_ptr<test::PipelineHarness> harness_;
  std::string token_;
};

struct AccessCase {
  std::string method;
  std::string path;
  std::string role;  // X-VRX-Role; empty: none (admin)
  int status;
  std::string required;  // for 403s
};

TEST_F(RBACPipelineTest, TheTableDecidesBeforeTheRouter) {
  makeServer(std::string(64, 'f'));
  const AccessCase cases[] = {
      {"GET", "/api/v1/relay/status", "viewer", 200, ""},
      {"GET", "/api/v1/relay/nodes", "viewer", 200, ""},
      {"GET", "/api/v1/relay/nodes/abcd", "viewer", 404, ""},
      {"GET", "/api/v1/relay/stats", "viewer", 200, ""},
      {"GET", "/api/v1/relay/segments", "viewer", 200, ""},
      {"HEAD", "/api/v1/relay/status", "viewer", 405, ""},
      {"OPTIONS", "/api/v1/relay/stats", "viewer", 405, ""},
      {"POST", "/api/v1/relay/status", "viewer", 403, "operator"},
      {"get", "/api/v1/relay/status", "viewer", 403, "operator"},
      {"get", "/api/v1/relay/status", "operator", 405, ""},
      {"DELETE", "/api/v1/relay/nodes/abcd", "viewer", 403, "operator"},
      {"delete", "/api/v1/relay/nodes/abcd", "viewer", 403, "operator"},
      {"PUT", "/api/v1/relay/nodes/abcd", "operator", 405, ""},
      {"POST", "/api/v1/relay/nodes/purge", "operator", 403, "admin"},
      {"DELETE", "/api/v1/relay/nodes/purge", "operator", 403, "admin"},
      {"GET", "/api/v1/relay/nodes/purge", "viewer", 400, ""},
      {"POST", "/api/v1/relay/nodes/register", "operator", 405, ""},
      {"GET", "/api/v1/admin/users", "operator", 403, "admin"},
      {"GET", "/api/v1/admin/users", "", 404, ""},
      {"GET", "/API/v1/admin", "viewer", 404, ""},
      {"POST", "/nowhere", "viewer", 403, "operator"},
      {"POST", "/nowhere", "admin", 404, ""},
      {"GET", "/health/", "viewer", 404, ""},
      {"POST", "/health", "viewer", 405, ""},  // exempt: no role is even read
      {"GET", "/ui/", "viewer", 200, ""},
      {"POST", "/ui/", "viewer", 403, "operator"},
      {"POST", "/ui/", "operator", 405, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " as " + (c.role.empty() ? "(default)" : c.role));
    log_.Clear();
    const Response res = serve(c.method, c.path, c.role);
    EXPECT_EQ(res.Status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(res.Body, R"({"error":"forbidden","required_role":")" + c.required + "\"}\n");
      EXPECT_EQ(res.Header.Get("Content-Type"), "application/json");
      EXPECT_EQ(res.Header.Get("X-Frame-Options"), "DENY");
      EXPECT_THAT(log_.Messages(),
                  ::testing::ElementsAre("api: RBAC denied " + c.method + " " + c.path +
                                         " from 10.0.0.9:4242 (role=" + c.role +
                                         ", required=" + c.required + ")"));
    } else {
      EXPECT_EQ(log_.Count("RBAC"), 0U);
    }
  }
}

TEST_F(RBACPipelineTest, AClaimInTheTokenItselfDecides) {
  // An operator who made the token file hold a three-part credential gets its claim as role.
  makeServer(credential(R"({"role":"viewer"})"));
  EXPECT_EQ(serve("GET", "/api/v1/relay/status", "admin").Status, 200);
  const Response refused = serve("POST", "/api/v1/relay/status", "admin");
  EXPECT_EQ(refused.Status, 403);
  EXPECT_EQ(refused.Body, "{\"error\":\"forbidden\",\"required_role\":\"operator\"}\n");
}

TEST(RBACMiddlewareTest, NoRoleIsRefusedAndAPermittedRequestCarriesItsRole) {
  test::LogCapture log;
  std::optional<std::string> seen;
  const Handler next = [&](Response& res, const Request& req) {
    seen = req.Value(RoleKey).value_or("<none>");
    res.Status = 204;
  };
  const Handler layer = rbacMiddleware(DefaultPolicies(), next);

  Request anonymous;
  anonymous.Method = "GET";
  anonymous.Path = "/api/v1/admin";
  anonymous.RemoteAddr = "127.0.0.1:1";
  Response res;
  layer(res, anonymous);
  EXPECT_EQ(res.Status, 403);
  EXPECT_EQ(res.Body, "{\"error\":\"forbidden\",\"required_role\":\"viewer\"}\n");
  EXPECT_THAT(log.Messages(), ::testing::ElementsAre(
                                  "api: RBAC denied GET /api/v1/admin from 127.0.0.1:1 (no role)"));
  EXPECT_FALSE(seen.has_value());

  Request health = anonymous;
  health.Path = "/health";
  layer(res, health);
  EXPECT_EQ(seen, "<none>");  // passed on, with nothing attached

  Request viewer = anonymous;
  viewer.Path = "/api/v1/relay/stats";
  viewer.Header.Add("Authorization", "Bearer t");
  viewer.Header.Add("X-VRX-Role", "VIEWER");
  layer(res, viewer);
  EXPECT_EQ(seen, "viewer");
  // The key is the layer's own: no other key, whatever its name, finds the value.
  const ContextKey impostor{"vrx-role"};
  Request copy = viewer;
  copy.Context[&RoleKey] = "viewer";
  EXPECT_FALSE(copy.Value(impostor).has_value());
}

}  // namespace
}  // namespace vrx::api::middleware
