// The request pipeline without sockets: security headers, bearer authentication and the router.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "api/router.h"
#include "support/log_capture.h"
#include "support/pipeline_harness.h"

namespace vrx::api {
namespace {

constexpr const char* kToken = "secret-token-0123456789abcdef";
constexpr const char* kUnauthorized = "{\"error\":\"unauthorized\",\"code\":401}\n";
constexpr const char* kNotFound = "404 page not found\n";

struct PipelineCase {
  const char* name;
  std::string method;
  std::string path;
  std::vector<std::string> authorization;  // each an Authorization field, in order
  int status;
  std::string body;  // empty: not checked here
  std::string log;   // expected log message suffix; empty: nothing logged
  std::string location = "";
  std::string rawQuery = "";
  friend void PrintTo(const PipelineCase& c, std::ostream* os) { *os << c.name; }
};

class PipelineTest : public ::testing::TestWithParam<PipelineCase> {
 protected:
  Response serve(const std::string& method, const std::string& path,
                 const std::vector<std::string>& authorization, const std::string& rawQuery = "") {
    test::PipelineHarness::HeaderList headers;
    for (const auto& a : authorization) headers.emplace_back("Authorization", a);
    return harness_.Serve(method, path, headers, rawQuery);
  }

  test::LogCapture log_;
  test::PipelineHarness harness_{kToken};
};

const std::string bearer = std::string("Bearer ") + kToken;

TEST_P(PipelineTest, Answers) {
  const auto& c = GetParam();
  const Response res = serve(c.method, c.path, c.authorization, c.rawQuery);
  EXPECT_EQ(res.Status, c.status);
  if (!c.body.empty()) {
    EXPECT_EQ(res.Body, c.body);
  }
  // Every answer of the pipeline carries the security headers.
  EXPECT_EQ(res.Header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.Header.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(res.Header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(res.Header.Get("Strict-Transport-Security"), "max-age=31536000; includeSubDomains");
  if (c.status == 401 || c.status == 404 || c.status == 405) {
    EXPECT_EQ(res.Header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.Header.Fields().size(), 5U);  // no challenge, nothing else
  }
  if (!c.location.empty()) {
    EXPECT_EQ(res.Header.Get("Location"), c.location);
  }
  const auto messages = log_.Messages();
  if (c.log.empty()) {
    EXPECT_THAT(messages, ::testing::IsEmpty());
  } else {
    ASSERT_EQ(messages.size(), 1U);
    EXPECT_EQ(messages[0], "api: unauthorized request from 127.0.0.1:5555 to " + c.log);
  }
  for (const auto& m : messages) EXPECT_EQ(m.find(kToken), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PipelineTest,
    ::testing::Values(
        PipelineCase{"health_needs_no_token", "GET", "/health", {}, 200, "", ""},
        PipelineCase{"health_with_token", "GET", "/health", {bearer}, 200, "", ""},
        PipelineCase{
            "health_post", "POST", "/health", {}, 405, "{\"error\":\"method not allowed\"}\n", ""},
        PipelineCase{
            "health_head", "HEAD", "/health", {}, 405, "{\"error\":\"method not allowed\"}\n", ""},
        PipelineCase{"health_lower_case_method", "get", "/health", {}, 405, "", ""},
        PipelineCase{"health_trailing_slash",
                     "GET",
                     "/health/",
                     {},
                     401,
                     kUnauthorized,
                     "/health/ (no auth header)"},
        PipelineCase{"health_other_case",
                     "GET",
                     "/HEALTH",
                     {},
                     401,
                     kUnauthorized,
                     "/HEALTH (no auth header)"},
        PipelineCase{"no_header",
                     "GET",
                     "/api/v1/relay/status",
                     {},
                     401,
                     kUnauthorized,
                     "/api/v1/relay/status (no auth header)"},
        PipelineCase{"empty_header",
                     "GET",
                     "/api/v1/relay/status",
                     {""},
                     401,
                     kUnauthorized,
                     "/api/v1/relay/status (no auth header)"},
        PipelineCase{"first_header_counts",
                     "GET",
                     "/api/v1/relay/status",
                     {"", bearer},
                     401,
                     kUnauthorized,
                     "/api/v1/relay/status (no auth header)"},
        PipelineCase{"scheme_any_case",
                     "GET",
                     "/nowhere",
                     {std::string("bEARER ") + kToken},
                     404,
                     kNotFound,
                     ""},
        PipelineCase{"two_blanks",
                     "GET",
                     "/nowhere",
                     {std::string("Bearer  ") + kToken},
                     401,
                     kUnauthorized,
                     "/nowhere (invalid token)"},
        PipelineCase{"trailing_blank",
                     "GET",
                     "/nowhere",
                     {bearer + " "},
                     401,
                     kUnauthorized,
                     "/nowhere (invalid token)"},
        PipelineCase{"basic_scheme",
                     "GET",
                     "/nowhere",
                     {std::string("Basic ") + kToken},
                     401,
                     kUnauthorized,
                     "/nowhere (invalid token)"},
        PipelineCase{"scheme_only",
                     "GET",
                     "/nowhere",
                     {"Bearer"},
                     401,
                     kUnauthorized,
                     "/nowhere (invalid token)"},
        PipelineCase{"wrong_token",
                     "GET",
                     "/nowhere",
                     {"Bearer secret-token-0123456789abcdeX"},
                     401,
                     kUnauthorized,
                     "/nowhere (invalid token)"},
        PipelineCase{"token_prefix",
                     "GET",
                     "/nowhere",
                     {"Bearer secret-token"},
                     401,
                     kUnauthorized,
                     "/nowhere (invalid token)"},
        PipelineCase{"unmatched_path", "GET", "/api/v1/unknown", {bearer}, 404, kNotFound, ""},
        PipelineCase{"unclean_redirects_with_query",
                     "GET",
                     "//api/v1/relay/status",
                     {bearer},
                     301,
                     "",
                     "",
                     "/api/v1/relay/status?a=1&b=%20",
                     "a=1&b=%20"},
        PipelineCase{"dot_segments_redirect",
                     "GET",
                     "/api/v1/relay/./nodes/../stats",
                     {bearer},
                     301,
                     "",
                     "",
                     "/api/v1/relay/stats"},
        PipelineCase{
            "redirect_keeps_trailing_slash", "GET", "/api//v1/", {bearer}, 301, "", "", "/api/v1/"},
        PipelineCase{"redirect_escapes_path", "GET", "/a b//c", {bearer}, 301, "", "", "/a%20b/c"},
        PipelineCase{"unclean_without_token",
                     "GET",
                     "//api/v1/relay/status",
                     {},
                     401,
                     kUnauthorized,
                     "//api/v1/relay/status (no auth header)"}),
    [](const auto& param) { return param.param.name; });

TEST_F(PipelineTest, HealthReportsTheRelayStateAndTheTimeInUTC) {
  const std::regex body(
      R"re(^\{"status":"(healthy|degraded)","timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\}\n$)re");
  Response res = serve("GET", "/health", {});
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Header.Get("Content-Type"), "application/json");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(res.Body, m, body)) << res.Body;
  EXPECT_EQ(m[1], "degraded");

  ASSERT_TRUE(harness_.Relay().Start("127.0.0.1:0").has_value());
  res = serve("GET", "/health", {});
  ASSERT_TRUE(std::regex_match(res.Body, m, body)) << res.Body;
  EXPECT_EQ(m[1], "healthy");
  harness_.Relay().Stop();
}

struct CleanCase {
  const char* in;
  const char* out;
};

TEST(CleanPathTest, Table) {
  const CleanCase cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"a/b", "/a/b"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../a", "/a"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/..", "/"},
      {"/a/b/../../..", "/"},
      {"/.../a", "/.../a"},
      {"/a..b/c", "/a..b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << "in: " << c.in;
}

}  // namespace
}  // namespace vrx::api
