#include "api/server.h"

#include <boost/asio/strand.hpp>

#include "api/handlers.h"
#include "api/pipeline.h"
#include "api/routes.h"
#include "api/status_page.h"
#include "api/tls_cert.h"
#include "api/tls_policy.h"
#include "common/log.h"

namespace vrx::api {

namespace asio = boost::asio;

std::unique_ptr<Server> NewServer(asio::any_io_executor executor, ServerConfig config,
                                  config::HTTPSettings settings) {
  return std::make_unique<Server>(std::move(executor), std::move(config), settings);
}

Server::Server(asio::any_io_executor executor, ServerConfig config, config::HTTPSettings settings)
    : listenAddr_(std::move(config.ListenAddr)),
      certFile_(std::move(config.CertFile)),
      keyFile_(std::move(config.KeyFile)),
      token_(std::make_shared<TokenStore>(std::move(config.Token))),
      metrics_(std::make_shared<Metrics>(RouteLabels(config.StatusPage))),
      history_(std::make_shared<History>(config.HistoryInterval)),
      relay_(config.RelayServer),
      executor_(executor),
      statusPage_(config.StatusPage) {
  for (auto& [role, credential] : config.RoleCredentials) {
    token_->SetRoleCredential(role, std::move(credential));
  }
  auto router = std::make_shared<const Router>(
      Routes(std::make_shared<const Handlers>(std::move(config.RelayServer), metrics_, history_),
             config.StatusPage));
  auto policies = middleware::DefaultPolicies();
  for (auto& row : middleware::ReadinessPolicies()) policies.push_back(std::move(row));
  if (config.StatusPage) {
    for (auto& row : middleware::StatusPagePolicies()) policies.push_back(std::move(row));
  }
  auto pipeline =
      NewPipeline(token_, std::move(policies),
                  [router](Response& res, const Request& req) { router->Serve(res, req); });
  // Timed around the whole pipeline, so refusals by authentication and access control count
  // under the route their path leads to.
  pipeline_ = [pipeline = std::move(pipeline), router, metrics = metrics_](Response& res,
                                                                           const Request& req) {
    const auto start = std::chrono::steady_clock::now();
    pipeline(res, req);
    metrics->ObserveRequest(router->Match(req.Path), res.Status,
                            std::chrono::steady_clock::now() - start);
  };
  https_ = std::make_shared<HttpsServer>(
      std::move(executor), pipeline_, settings,
      HttpsServer::Events{.TLSHandshakeFailed = [m = metrics_] { m->TLSHandshakeFailures.Add(); },
                          .AcceptFailed = [m = metrics_] { m->AcceptErrors.Add(); },
                          .ConnectionRefused = [m = metrics_] { m->ConnectionsRefused.Add(); },
                          .KeyPairLoaded =
                              [m = metrics_](SSL_CTX* ctx) {
                                if (const auto expiry = CertificateExpiry(ctx)) {
                                  m->SetCertificateExpiry(*expiry);
                                }
                              }});
}

Server::~Server() { sampling_.Cancel(); }

Result<void> Server::Start() {
  if (auto cert = ensureTLSCert(certFile_, keyFile_); !cert) {
    return Fail(cert.error().Wrap("api: TLS certificate error: "));
  }
  auto tls = NewTLSPolicy();
  if (!tls) return Fail(tls.error().Wrap("api: server error: "));
  const auto listening = [](std::string_view shown) {
    log::Printf("api: relay API listening on {} (TLS)", shown);
  };
  if (auto served =
          https_->ListenAndServeTLS(listenAddr_, std::move(*tls), certFile_, keyFile_, listening);
      !served) {
    return Fail(served.error().Wrap("api: server error: "));
  }
  // The history begins when the API can be asked for it. The sampler keeps only what it owns,
  // so a server that goes without a shutdown leaves nothing behind for it to touch.
  // On a strand: the executor may be run by several threads, and the task's cancellation is
  // posted to where it runs.
  sampling_.Spawn(asio::make_strand(executor_),
                  SampleHistory(history_, [relay = relay_, metrics = metrics_] {
                    return ReadSample(*relay, *metrics, vrx::Now());
                  }));
  return {};
}

Server::Reloaded Server::Reload(const Result<std::string>& token) {
  metrics_->Reloads.Add();
  Reloaded out;
  if (token) {
    token_->Set(*token);
    out.Token = true;
  } else {
    metrics_->ReloadFailures.Add(ReloadFile::APIToken);
    log::Printf("api: reload kept the API token: {}", token.error());
  }
  auto tls = NewTLSPolicy();
  Result<void> loaded = tls ? https_->UseKeyPair(std::move(*tls), certFile_, keyFile_)
                            : Result<void>(Fail(tls.error()));
  if (loaded) {
    out.Certificate = true;
  } else {
    metrics_->ReloadFailures.Add(ReloadFile::TLSCertificate);
    log::Printf("api: reload kept the TLS certificate: {}", loaded.error());
  }
  return out;
}

bool Server::ReloadRoleCredential(const std::string& role,
                                  const Result<std::optional<std::string>>& credential) {
  if (!credential) {
    log::Printf("api: reload kept the {} credential: {}", role, credential.error());
    return false;
  }
  token_->SetRoleCredential(role, *credential);
  return true;
}

asio::awaitable<Error> Server::Failure() {
  co_return (co_await https_->Failure()).Wrap("api: server error: ");
}

asio::awaitable<Result<void>> Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  sampling_.Cancel();
  co_return co_await https_->Shutdown(deadline);
}

std::optional<asio::ip::tcp::endpoint> Server::ListenEndpoint() const {
  return https_->ListenEndpoint();
}

std::optional<std::string> Server::StatusPageURL() const {
  const auto bound = ListenEndpoint();
  if (!statusPage_ || !bound) return std::nullopt;
  asio::ip::address host = bound->address();
  if (host.is_unspecified()) {
    host = host.is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                        : asio::ip::address(asio::ip::address_v4::loopback());
  }
  const std::string shown = host.is_v6() ? "[" + host.to_string() + "]" : host.to_string();
  return "https://" + shown + ":" + std::to_string(bound->port()) + std::string(kStatusPagePath);
}

ConnectionCounts Server::Connections() const { return https_->Connections(); }

}  // namespace vrx::api
