#include "support/api_fixture.h"

#include <stdexcept>

#include "support/wait.h"

namespace vrx::test {

config::HTTPSettings ShortAPIOptions() {
  config::HTTPSettings o;
  o.ReadTimeout = std::chrono::milliseconds(500);
  o.WriteTimeout = std::chrono::milliseconds(500);
  o.IdleTimeout = std::chrono::milliseconds(500);
  return o;
}

APIFixture::APIFixture(config::HTTPSettings options) {
  api_ = api::NewServer(relay_.Io().get_executor(),
                        api::ServerConfig{.ListenAddr = "127.0.0.1:0",
                                          .Token = kTestToken,
                                          .RelayServer = relay_.RelayPtr(),
                                          .CertFile = CertFile(),
                                          .KeyFile = KeyFile()},
                        options);
}

APIFixture::~APIFixture() {
  (void)api_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  if (starter_.joinable()) starter_.join();
}

std::uint16_t APIFixture::Start() {
  starter_ = std::thread([this] {
    auto r = api_->Start();
    const std::lock_guard lock(mu_);
    started_ = std::move(r);
  });
  const bool listening = WaitFor([&] { return api_->ListenEndpoint() || StartReturned(); });
  if (!listening || !api_->ListenEndpoint()) throw std::runtime_error("API did not start");
  port_ = api_->ListenEndpoint()->port();
  return port_;
}

bool APIFixture::StartReturned() const {
  const std::lock_guard lock(mu_);
  return started_.has_value();
}

Result<void> APIFixture::WaitStarted(std::chrono::milliseconds timeout) {
  if (!WaitFor([&] { return StartReturned(); }, timeout)) {
    return Fail(Errorf("Start did not return"));
  }
  const std::lock_guard lock(mu_);
  return *started_;
}

std::unique_ptr<TlsClient> APIFixture::Connect(const TlsOffer& offer) {
  auto client = std::make_unique<TlsClient>(port_, offer);
  if (auto failed = client->Handshake()) throw std::runtime_error("handshake: " + *failed);
  return client;
}

}  // namespace vrx::test
