#include "api/pipeline.h"

#include <openssl/crypto.h>

#include <mutex>

#include "api/middleware/rbac.h"
#include "common/log.h"

namespace vrx::api {

namespace {

constexpr std::string_view kUnauthorized = R"({"error":"unauthorized","code":401})";

}  // namespace

TokenStore::~TokenStore() { OPENSSL_cleanse(token_.data(), token_.size()); }

void TokenStore::Set(std::string token) {
  const std::unique_lock lock(mu_);
  OPENSSL_cleanse(token_.data(), token_.size());
  token_ = std::move(token);
}

// Equal lengths are compared in time independent of where the bytes differ, so the answer time
// tells an attacker nothing about how much of a guess was right.
bool TokenStore::Matches(std::string_view given) const {
  const std::shared_lock lock(mu_);
  return given.size() == token_.size() &&
         CRYPTO_memcmp(given.data(), token_.data(), token_.size()) == 0;
}

Handler NewPipeline(std::shared_ptr<const TokenStore> token,
                    std::vector<middleware::EndpointPolicy> policies, Handler routed) {
  auto checked = middleware::rbacMiddleware(policies, std::move(routed));
  return securityHeaders(authMiddleware(std::move(token), std::move(policies), std::move(checked)));
}

Handler securityHeaders(Handler next) {
  return [next = std::move(next)](Response& res, const Request& req) {
    res.Header.Set("X-Content-Type-Options", "nosniff");
    res.Header.Set("X-Frame-Options", "DENY");
    res.Header.Set("Cache-Control", "no-store");
    res.Header.Set("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
    next(res, req);
  };
}

Handler authMiddleware(std::shared_ptr<const TokenStore> token,
                       std::vector<middleware::EndpointPolicy> policies, Handler next) {
  return [token = std::move(token), policies = std::move(policies), next = std::move(next)](
             Response& res, const Request& req) {
    if (req.Path == kPublicPath || middleware::isOpenToAnyone(req.Method, req.Path, policies)) {
      next(res, req);
      return;
    }
    const auto auth = req.Header.Get("Authorization");
    if (!auth || auth->empty()) {
      log::Printf("api: unauthorized request from {} to {} (no auth header)", req.RemoteAddr,
                  req.Path);
      writeError(res, kUnauthorized, 401);
      return;
    }
    if (const auto credential = BearerCredential(req); credential && token->Matches(*credential)) {
      next(res, req);
      return;
    }
    log::Printf("api: unauthorized request from {} to {} (invalid token)", req.RemoteAddr,
                req.Path);
    writeError(res, kUnauthorized, 401);
  };
}

}  // namespace vrx::api
