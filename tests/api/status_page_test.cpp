// The status page's files as the API serves them, over both protocols: open without a token,
// each with its type, tag and policy, and nothing of the relay's data opened with them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "api/status_page.h"
#include "support/api_fixture.h"
#include "support/h2_client.h"
#include "support/tls_client.h"

namespace vrx::api {
namespace {

namespace h2 = test::h2;

const std::string kBearer = std::string("Bearer ") + test::kTestToken;

struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  [[nodiscard]] std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// One request on a fresh connection of the protocol under test.
std::optional<Answer> fetch(std::uint16_t port, const std::string& protocol,
                            const std::string& method, const std::string& target,
                            const Fields& fields = {}) {
  Answer out;
  if (protocol == "h2") {
    h2::Client client(port, {"h2"});
    h2::Fields headers(fields.begin(), fields.end());
    const auto replies = client.Send({h2::Request{.method = method, .path = target,
                                                  .headers = headers}});
    if (!replies || replies->size() != 1) return std::nullopt;
    const auto& reply = replies->front();
    out.status = reply.status;
    for (const auto& [n, v] : reply.headers) out.headers.emplace_back(lower(n), v);
    out.body = reply.body;
    return out;
  }
  test::TlsClient client(port, test::TlsOffer{.alpn = {"http/1.1"}});
  if (client.Handshake()) return std::nullopt;
  std::vector<std::string> extra;
  for (const auto& [n, v] : fields) extra.push_back(fmt::format("{}: {}", n, v));
  const auto reply = client.Request(method, target, extra);
  if (!reply) return std::nullopt;
  out.status = reply->status;
  for (const auto& [n, v] : reply->headers) out.headers.emplace_back(lower(n), v);
  out.body = reply->body;
  return out;
}

std::string_view index() {
  for (const auto& f : EmbeddedStatusPage()) {
    if (f.Name == "index.html") return f.Bytes;
  }
  return {};
}

class StatusPageTest : public ::testing::TestWithParam<std::string> {
 protected:
  StatusPageTest() : port_(fx_.Start()) {}
  std::optional<Answer> get(const std::string& target, const Fields& fields = {},
                            const std::string& method = "GET") {
    return fetch(port_, GetParam(), method, target, fields);
  }

  test::APIFixture fx_;
  std::uint16_t port_;
};

TEST_P(StatusPageTest, EveryFileIsServedWithoutATokenWithItsTypeTagAndPolicy) {
  ASSERT_FALSE(index().empty()) << "the page has no index.html";
  struct Type {
    std::string_view extension;
    std::string_view type;
  };
  const std::vector<Type> types = {{".html", "text/html; charset=utf-8"},
                                   {".css", "text/css; charset=utf-8"},
                                   {".mjs", "text/javascript; charset=utf-8"},
                                   {".svg", "image/svg+xml"}};
  std::vector<std::string> tags;
  for (const auto& file : EmbeddedStatusPage()) {
    SCOPED_TRACE(std::string(file.Name));
    const auto answer = get("/ui/" + std::string(file.Name));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, file.Bytes);
    const auto type = std::find_if(types.begin(), types.end(),
                                   [&](const Type& t) { return file.Name.ends_with(t.extension); });
    ASSERT_NE(type, types.end()) << "a file of a type the page does not serve";
    EXPECT_EQ(answer->Header("content-type"), std::string(type->type));
    EXPECT_EQ(answer->Header("content-security-policy"), std::string(kStatusPagePolicy));
    EXPECT_EQ(answer->Header("x-content-type-options"), "nosniff");
    EXPECT_EQ(answer->Header("x-frame-options"), "DENY");
    EXPECT_EQ(answer->Header("referrer-policy"), "no-referrer");
    EXPECT_EQ(answer->Header("cache-control"), "no-cache");
    const auto tag = answer->Header("etag");
    ASSERT_TRUE(tag.has_value());
    EXPECT_EQ(tag->size(), 34U);
    EXPECT_TRUE(tag->starts_with('"') && tag->ends_with('"'));
    tags.push_back(*tag);
  }
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(std::adjacent_find(tags.begin(), tags.end()), tags.end()) << "two files, one tag";
}

TEST_P(StatusPageTest, PathsAndMethods) {
  struct Case {
    std::string method;
    std::string target;
    bool token;
    int status;
    std::optional<std::string> location;
  };
  const std::vector<Case> cases = {
      {"GET", "/ui", false, 301, "/ui/"},
      {"GET", "/ui?from=bookmark", false, 301, "/ui/?from=bookmark"},
      {"GET", "/ui/", false, 200, std::nullopt},
      {"GET", "/ui/index.html", false, 200, std::nullopt},
      {"GET", "/ui/nothing-here.js", false, 404, std::nullopt},
      {"GET", "/ui/sub/index.html", false, 404, std::nullopt},
      // Only the page is open: a neighbour of its paths still needs the token.
      {"GET", "/uix", false, 401, std::nullopt},
      {"GET", "/ui.html", false, 401, std::nullopt},
      {"POST", "/ui/", false, 401, std::nullopt},
      {"POST", "/ui/", true, 405, std::nullopt},
      {"DELETE", "/ui/index.html", true, 405, std::nullopt},
      // A path that leaves the page is sent to its clean form, where the token is asked for.
      {"GET", "/ui/../api/v1/relay/nodes", false, 301, "/api/v1/relay/nodes"},
      {"GET", "/ui/%2e%2e/api/v1/relay/status", false, 301, "/api/v1/relay/status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Fields fields;
    if (c.token) fields.emplace_back("authorization", kBearer);
    const auto answer = get(c.target, fields, c.method);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->Header("location"), c.location);
    if (c.status == 200) {
      EXPECT_EQ(answer->body, index());
    }
    if (c.status == 405) {
      EXPECT_EQ(answer->Header("allow"), "GET, HEAD");
    }
  }
}

TEST_P(StatusPageTest, HeadGivesTheHeadersOfGetWithoutTheBody) {
  const auto got = get("/ui/");
  const auto head = get("/ui/", {}, "HEAD");
  ASSERT_TRUE(got.has_value() && head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  EXPECT_EQ(head->Header("content-length"), std::to_string(index().size()));
  for (const char* name : {"content-type", "etag", "cache-control", "content-security-policy"}) {
    EXPECT_EQ(head->Header(name), got->Header(name)) << name;
  }
}

TEST_P(StatusPageTest, ConditionalRequestsAreAnsweredAgainstTheTag) {
  const auto first = get("/ui/");
  ASSERT_TRUE(first.has_value());
  const std::string tag = first->Header("etag").value_or("");
  ASSERT_FALSE(tag.empty());
  struct Case {
    std::string ifNoneMatch;
    int status;
  };
  for (const Case& c : {Case{tag, 304}, Case{"W/" + tag, 304}, Case{"\"other\", " + tag, 304},
                        Case{"*", 304}, Case{"\"other\"", 200}, Case{tag.substr(1), 200}}) {
    SCOPED_TRACE(c.ifNoneMatch);
    const auto answer = get("/ui/", {{"if-none-match", c.ifNoneMatch}});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->Header("etag"), tag);
    if (c.status == 304) {
      EXPECT_TRUE(answer->body.empty());
      // A length here would have to be the file's; none is given.
      EXPECT_FALSE(answer->Header("content-length").has_value());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, StatusPageTest, ::testing::Values("http/1.1", "h2"),
                         [](const auto& param) { return param.param == "h2" ? "h2" : "http11"; });

// Turned off, the page's paths answer as any unknown path: the token first, then 404.
TEST(StatusPageOffTest, ItsPathsAnswerAsUnknownPaths) {
  test::APIFixture fx(test::ShortAPIOptions(), false);
  const auto port = fx.Start();
  for (const std::string target : {"/ui", "/ui/", "/ui/index.html"}) {
    SCOPED_TRACE(target);
    const auto open = fetch(port, "http/1.1", "GET", target);
    const auto withToken = fetch(port, "http/1.1", "GET", target, {{"authorization", kBearer}});
    const auto unknown =
        fetch(port, "http/1.1", "GET", "/nothing-here", {{"authorization", kBearer}});
    ASSERT_TRUE(open && withToken && unknown);
    EXPECT_EQ(open->status, 401);
    EXPECT_EQ(withToken->status, 404);
    EXPECT_EQ(withToken->body, unknown->body);
  }
}

}  // namespace
}  // namespace vrx::api
