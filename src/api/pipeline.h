#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "api/http.h"

namespace vrx::api {

/// The API token, replaceable while requests are being judged against it.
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

 private:
  mutable std::shared_mutex mu_;
  std::string token_;  // guarded by mu_
};

/// The whole pipeline in front of `routed`: security headers, bearer authentication against
/// `token`, then access control by the default policies.
Handler NewPipeline(std::shared_ptr<const TokenStore> token, Handler routed);

/// Outermost layer: the four security headers on every answer the pipeline gives.
Handler securityHeaders(Handler next);

/// Bearer authentication: every path but exactly "/health" needs "Authorization: Bearer <token>".
Handler authMiddleware(std::shared_ptr<const TokenStore> token, Handler next);

}  // namespace vrx::api
