#include "api/pipeline.h"

#include <openssl/crypto.h>

#include <mutex>

#include "api/middleware/rbac.h"
#include "common/log.h"

namespace vrx::api {

namespace {

constexpr std::string_view kUnauthorized = R"({"error":"unauthorized","code":401})";

}  // namespace

namespace {

bool sameSecret(std::string_view given, const std::string& secret) {
  return given.size() == secret.size() &&
         CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

}  // namespace

TokenStore::~TokenStore() {
  OPENSSL_cleanse(token_.data(), token_.size());
  for (auto& [role, credential] : byRole_) OPENSSL_cleanse(credential.data(), credential.size());
}

void TokenStore::SetRoleCredential(const middleware::Role& role,
                                   std::optional<std::string> credential) {
  const std::unique_lock lock(mu_);
  if (const auto it = byRole_.find(role); it != byRole_.end()) {
    OPENSSL_cleanse(it->second.data(), it->second.size());
    byRole_.erase(it);
  }
  if (credential) byRole_.emplace(role, std::move(*credential));
}

middleware::Role TokenStore::Authenticate(std::string_view given) const {
  const std::shared_lock lock(mu_);
  middleware::Role found;
  // Every secret is compared, so the time does not tell which one matched.
  if (sameSecret(given, token_)) found = "admin";
  for (const auto& [role, credential] : byRole_) {
    if (sameSecret(given, credential) && found.empty()) found = role;
  }
  return found;
}

void TokenStore::Set(std::string token) {
  const std::unique_lock lock(mu_);
  OPENSSL_cleanse(token_.data(), token_.size());
  token_ = std::move(token);
}

// Equal lengths are compared in time independent of where the bytes differ, so the answer time
// tells an attacker nothing about how much of a guess was right.
bool TokenStore::Matches(std::string_view given) const {
  const std::shared_lock lock(mu_);
  return sameSecret(given, token_);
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
    if (const auto credential = BearerCredential(req)) {
      const middleware::Role allowed = token->Authenticate(*credential);
      if (allowed == "admin") {
        next(res, req);
        return;
      }
      if (!allowed.empty()) {
        // The access check lowers whatever role the request names to this.
        Request limited = req;
        limited.Context[&middleware::CredentialRoleKey] = allowed;
        next(res, limited);
        return;
      }
    }
    log::Printf("api: unauthorized request from {} to {} (invalid token)", req.RemoteAddr,
                req.Path);
    writeError(res, kUnauthorized, 401);
  };
}

}  // namespace vrx::api
