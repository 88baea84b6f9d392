#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "api/middleware/rbac.h"

namespace vrx::api {

/// The API token and the credentials of the roles below admin, replaceable while requests are
/// being judged against them.
class TokenStore {
 public:
  explicit TokenStore(std::string token) : token_(std::move(token)) {}
  TokenStore(const TokenStore&) = delete;
  TokenStore& operator=(const TokenStore&) = delete;
  ~TokenStore();

  /// From now on `token` is the one that matches; the old one is wiped from memory.
  void Set(std::string token);
  /// Whether `given` is the token, compared in time that does not depend on where they differ.
  [[nodiscard]] bool Matches(std::string_view given) const;
  /// From now on `credential` gives at most `role` ("viewer" or "operator"); nothing: no
  /// credential for it. The old one is wiped from memory.
  void SetRoleCredential(const middleware::Role& role, std::optional<std::string> credential);
  /// The highest role `given` may have: "admin" for the token, the role of a role credential,
  /// empty when it is neither. Every stored credential is compared, in the same time.
  [[nodiscard]] middleware::Role Authenticate(std::string_view given) const;

 private:
  mutable std::shared_mutex mu_;
  std::string token_;                               // guarded by mu_
  std::map<middleware::Role, std::string> byRole_;  // guarded by mu_
};

/// The whole pipeline in front of `routed`: security headers, bearer authentication against
/// `token`, then access control by `policies`.
Handler NewPipeline(std::shared_ptr<const TokenStore> token,
                    std::vector<middleware::EndpointPolicy> policies, Handler routed);

/// Outermost layer: the four security headers on every answer the pipeline gives.
Handler securityHeaders(Handler next);

/// Bearer authentication: every request needs "Authorization: Bearer <token>" but those to
/// exactly "/health" and those that a row of `policies` opens to anyone.
Handler authMiddleware(std::shared_ptr<const TokenStore> token,
                       std::vector<middleware::EndpointPolicy> policies, Handler next);

}  // namespace vrx::api
