#include "api/pipeline.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>

#include "common/log.h"

namespace vrx::api {

namespace {

constexpr std::string_view kUnauthorized = R"({"error":"unauthorized","code":401})";

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Equal lengths are compared in time independent of where the bytes differ, so the answer time
// tells an attacker nothing about how much of a guess was right.
bool tokenMatches(std::string_view given, std::string_view token) {
  return given.size() == token.size() &&
         CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

}  // namespace

Handler securityHeaders(Handler next) {
  return [next = std::move(next)](Response& res, const Request& req) {
    res.Header.Set("X-Content-Type-Options", "nosniff");
    res.Header.Set("X-Frame-Options", "DENY");
    res.Header.Set("Cache-Control", "no-store");
    res.Header.Set("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
    next(res, req);
  };
}

Handler authMiddleware(std::string token, Handler next) {
  return [token = std::move(token), next = std::move(next)](Response& res, const Request& req) {
    if (req.Path == "/health") {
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
    const auto blank = auth->find(' ');
    if (blank != std::string_view::npos && equalsIgnoringCase(auth->substr(0, blank), "Bearer") &&
        tokenMatches(auth->substr(blank + 1), token)) {
      next(res, req);
      return;
    }
    log::Printf("api: unauthorized request from {} to {} (invalid token)", req.RemoteAddr,
                req.Path);
    writeError(res, kUnauthorized, 401);
  };
}

}  // namespace vrx::api
