// Replacing the API token and the certificate while requests and handshakes are under way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/api_fixture.h"
#include "support/wait.h"

namespace vrx::api {
namespace {

using namespace std::chrono_literals;

TEST(ReloadTest, RequestsAndHandshakesGoOnWhileTokenAndCertificateAreReplaced) {
  test::APIFixture fx;
  const auto port = fx.Start();
  const std::string fresh(48, 'n');
  const std::string oldAuth = std::string("Authorization: Bearer ") + test::kTestToken;
  const std::string newAuth = "Authorization: Bearer " + fresh;

  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::atomic<int> unexpected{0};
  // Every answer is one of the two that a token in use or just replaced gets.
  std::thread client([&] {
    while (!stop) {
      test::TlsClient c(port);
      if (c.Handshake()) {
        ++unexpected;
        continue;
      }
      const auto reply = c.Request("GET", "/api/v1/relay/status", {newAuth});
      if (!reply || (reply->status != 200 && reply->status != 401)) {
        ++unexpected;
      } else {
        ++answered;
      }
    }
  });
  int reloads = 0;
  int failures = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((answered < 10 || reloads < 10) && std::chrono::steady_clock::now() < deadline) {
    const bool good = reloads % 2 == 0;
    const auto done = fx.API().Reload(good ? Result<std::string>(fresh)
                                           : Result<std::string>(Fail(Errorf("gone"))));
    ++reloads;
    failures += good ? 0 : 1;
    EXPECT_EQ(done.Token, good);
    EXPECT_TRUE(done.Certificate);
  }
  stop = true;
  client.join();
  EXPECT_EQ(unexpected, 0);
  EXPECT_GE(answered, 10);

  // The last good token is the one in use; the first is refused.
  test::TlsClient c(port);
  ASSERT_FALSE(c.Handshake());
  EXPECT_EQ(c.Request("GET", "/api/v1/relay/status", {newAuth})->status, 200);
  EXPECT_EQ(c.Request("GET", "/api/v1/relay/status", {oldAuth})->status, 401);
  EXPECT_EQ(fx.Log().Count("api: reload kept the API token: gone"),
            static_cast<std::size_t>(failures));
  const std::string text = fx.API().GetMetrics().Render(fx.Relay().Relay());
  EXPECT_THAT(text, ::testing::HasSubstr(fmt::format("vrx_relay_reloads_total {}\n", reloads)));
  EXPECT_THAT(text, ::testing::HasSubstr(fmt::format(
                        "vrx_relay_reload_failures_total{{file=\"api_token\"}} {}\n", failures)));
  EXPECT_THAT(text, ::testing::HasSubstr(
                        "vrx_relay_reload_failures_total{file=\"tls_certificate\"} 0\n"));
}

}  // namespace
}  // namespace vrx::api
