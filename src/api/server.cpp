#include "api/server.h"

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include "api/https_server.h"
#include "api/json.h"
#include "api/middleware/rbac.h"
#include "api/pipeline.h"
#include "api/router.h"
#include "api/tls_cert.h"
#include "api/write_json.h"
#include "common/log.h"

namespace vrx::api {

namespace asio = boost::asio;
namespace ssl = asio::ssl;

namespace {

// TLS 1.2 suites: forward secret AEAD only. With the ECDSA certificate only the two ECDSA ones
// can complete; the RSA ones stay listed for a certificate of that kind.
constexpr const char* kTLS12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";
constexpr const char* kTLS13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";

Result<std::shared_ptr<ssl::context>> makeTLSSettings() {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* ctx = tls->native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kTLS12Ciphers) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, kTLS13Suites) != 1) {
    return Fail(Errorf("tls: cannot apply the protocol and cipher settings"));
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  return tls;
}

}  // namespace

std::unique_ptr<Server> NewServer(asio::any_io_executor executor, ServerConfig config,
                                  Options options) {
  return std::make_unique<Server>(std::move(executor), std::move(config), options);
}

Server::Server(asio::any_io_executor executor, ServerConfig config, Options options)
    : executor_(std::move(executor)),
      listenAddr_(std::move(config.ListenAddr)),
      token_(std::move(config.Token)),
      relayServer_(std::move(config.RelayServer)),
      certFile_(std::move(config.CertFile)),
      keyFile_(std::move(config.KeyFile)),
      options_(options) {
  auto router = std::make_shared<Router>();
  const auto bind = [this](void (Server::*handler)(Response&, const Request&) const) {
    return [this, handler](Response& res, const Request& req) { (this->*handler)(res, req); };
  };
  router->Handle("/api/v1/relay/status", bind(&Server::handleRelayStatus));
  router->Handle("/api/v1/relay/nodes", bind(&Server::handleRelayNodes));
  router->Handle("/api/v1/relay/nodes/", bind(&Server::handleRelayNodeByID));
  router->Handle("/api/v1/relay/stats", bind(&Server::handleRelayStats));
  router->Handle("/api/v1/relay/segments", bind(&Server::handleRelaySegments));
  router->Handle("/health", bind(&Server::handleHealth));

  Handler routed = [router](Response& res, const Request& req) { router->Serve(res, req); };
  pipeline_ = securityHeaders(authMiddleware(
      token_, middleware::rbacMiddleware(middleware::DefaultPolicies(), std::move(routed))));
  https_ = std::make_shared<HttpsServer>(executor_, pipeline_, options_);
}

Server::~Server() = default;

Result<void> Server::ensureTLSCert() const { return api::ensureTLSCert(certFile_, keyFile_); }

Result<void> Server::Start() {
  if (auto cert = ensureTLSCert(); !cert) {
    return Fail(cert.error().Wrap("api: TLS certificate error: "));
  }
  auto tls = makeTLSSettings();
  if (!tls) return Fail(tls.error().Wrap("api: server error: "));
  const auto listening = [](std::string_view shown) {
    log::Printf("api: relay API listening on {} (TLS)", shown);
  };
  if (auto served =
          https_->ListenAndServeTLS(listenAddr_, std::move(*tls), certFile_, keyFile_, listening);
      !served) {
    return Fail(served.error().Wrap("api: server error: "));
  }
  return {};
}

Result<void> Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  return https_->Shutdown(deadline);
}

asio::awaitable<Result<void>> Server::ShutdownAsync(
    std::chrono::steady_clock::time_point deadline) {
  return https_->ShutdownAsync(deadline);
}

std::optional<asio::ip::tcp::endpoint> Server::ListenEndpoint() const {
  return https_->ListenEndpoint();
}

ConnectionCounts Server::Connections() const { return https_->Connections(); }

void Server::handleHealth(Response& res, const Request& req) const {
  if (req.Method != "GET") {
    writeError(res, R"({"error":"method not allowed"})", 405);
    return;
  }
  res.Header.Set("Content-Type", "application/json");
  const std::map<std::string, std::string> body{
      {"status", relayServer_->IsRunning() ? "healthy" : "degraded"},
      {"timestamp", json::FormatUTCSeconds(std::chrono::system_clock::now())},
  };
  writeJSON(res, 200, body);
}

}  // namespace vrx::api
