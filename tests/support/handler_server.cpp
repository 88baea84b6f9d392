#include "support/handler_server.h"

#include <stdexcept>

#include "api/tls_cert.h"
#include "api/tls_policy.h"
#include "support/sync.h"

namespace vrx::test {

HandlerServer::HandlerServer(api::Handler handler, config::HTTPSettings options)
    : work_(io_.get_executor()), thread_([this] { io_.run(); }) {
  server_ = std::make_shared<api::HttpsServer>(io_.get_executor(), std::move(handler), options);
  const auto cert = dir_ / "cert.pem";
  const auto key = dir_ / "key.pem";
  auto tls = api::NewTLSPolicy();
  const bool started = api::ensureTLSCert(cert, key).has_value() && tls.has_value() &&
                       server_->ListenAndServeTLS("127.0.0.1:0", *tls, cert, key).has_value();
  if (started) port_ = server_->ListenEndpoint()->port();
  if (!started || port_ == 0) {
    work_.reset();
    thread_.join();
    throw std::runtime_error("the HTTPS server did not start");
  }
}

HandlerServer::~HandlerServer() {
  (void)Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  work_.reset();
  thread_.join();
}

Result<void> HandlerServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  return RunSync(io_.get_executor(), server_->Shutdown(deadline));
}

}  // namespace vrx::test
