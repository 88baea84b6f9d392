#include "support/api_fixture.h"

#include <stdexcept>

#include "support/sync.h"

namespace vrx::test {

config::HTTPSettings ShortAPIOptions() {
  config::HTTPSettings o;
  o.ReadTimeout = std::chrono::milliseconds(500);
  o.WriteTimeout = std::chrono::milliseconds(500);
  o.IdleTimeout = std::chrono::milliseconds(500);
  return o;
}

APIFixture::APIFixture(config::HTTPSettings options, bool statusPage,
                       std::chrono::milliseconds historyInterval) {
  api_ = api::NewServer(relay_.Io().get_executor(),
                        api::ServerConfig{.ListenAddr = "127.0.0.1:0",
                                          .Token = kTestToken,
                                          .RelayServer = relay_.RelayPtr(),
                                          .CertFile = CertFile(),
                                          .KeyFile = KeyFile(),
                                          .StatusPage = statusPage,
                                          .HistoryInterval = historyInterval},
                        options);
}

APIFixture::~APIFixture() {
  (void)Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
}

std::uint16_t APIFixture::Start() {
  if (auto started = api_->Start(); !started) {
    throw std::runtime_error("API did not start: " + started.error().Message());
  }
  if (!api_->ListenEndpoint()) throw std::runtime_error("API did not start");
  port_ = api_->ListenEndpoint()->port();
  return port_;
}

Result<void> APIFixture::Shutdown(std::chrono::steady_clock::time_point deadline) {
  return RunSync(relay_.Io().get_executor(), api_->Shutdown(deadline));
}

std::unique_ptr<TlsClient> APIFixture::Connect(const TlsOffer& offer) {
  auto client = std::make_unique<TlsClient>(port_, offer);
  if (auto failed = client->Handshake()) throw std::runtime_error("handshake: " + *failed);
  return client;
}

}  // namespace vrx::test
