// Bearer authentication and access control, driven with arbitrary header values through the real
// layers (security headers, then authentication, then access control). A request reaches the
// handler only with exactly the configured token; the role it carries is always a known one and
// the one that the credential's claim, the role header and the default give, in that order; a
// refusal is a 401 or a 403 with its exact body.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "api/middleware/rbac.h"
#include "api/pipeline.h"
#include "common.h"

namespace {

namespace api = vrx::api;
namespace mw = vrx::api::middleware;
using vrx::fuzz::Show;

constexpr std::string_view kUnauthorizedBody = "{\"error\":\"unauthorized\",\"code\":401}\n";
constexpr std::string_view kHexToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kClaimHeader = "eyJhbGciOiJub25lIn0";

constexpr std::array<std::string_view, 10> kMethods = {
    "GET", "HEAD", "OPTIONS", "POST", "PUT", "PATCH", "DELETE", "get", "delete", "Post"};
constexpr std::array<std::string_view, 19> kPaths = {"/health",
                                                     "/ui",
                                                     "/ui/",
                                                     "/ui/app.mjs",
                                                     "/uix",
                                                     "/health/",
                                                     "/api/v1/relay/status",
                                                     "/api/v1/relay/nodes/purge",
                                                     "/api/v1/relay/nodes/register",
                                                     "/api/v1/relay/nodes/abcd",
                                                     "/api/v1/relay/config",
                                                     "/api/v1/relay/metrics",
                                                     "/api/v1/accounts/1",
                                                     "/api/v1/admin",
                                                     "/api/v1/messages",
                                                     "/api/v1/incidents/3",
                                                     "/API/v1/admin",
                                                     "/",
                                                     ""};
constexpr std::array<std::string_view, 7> kHeaderNames = {
    "Authorization", "authorization", "AUTHORIZATION", "X-VRX-Role",
    "x-vrx-role",    "X-VRX-ROLE",    "X-Other"};
constexpr std::array<std::string_view, 7> kSchemes = {"Bearer",   "bearer",  "BEARER", "Basic",
                                                      "Bearer\t", "Bearer ", "Bearerx"};
constexpr std::array<std::string_view, 10> kRoles = {"viewer",
                                                     "operator",
                                                     "admin",
                                                     "Operator",
                                                     " admin ",
                                                     "\xc2\xa0"
                                                     "admin\xe3\x80\x80",
                                                     "\t\x0bViewer\xe2\x80\x8a",
                                                     "root",
                                                     "",
                                                     "admin\xc2"};

// The Unicode white space that role names may be wrapped in, as UTF-8.
constexpr std::array<std::string_view, 25> kSpaces = {
    "\t",           "\n",           "\x0b",         "\x0c",         "\r",           " ",
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
    "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
    "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
    "\xe3\x80\x80"};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int level(std::string_view role) {
  constexpr std::array<std::string_view, 3> kOrder = {"viewer", "operator", "admin"};
  for (std::size_t i = 0; i < kOrder.size(); ++i) {
    if (role == kOrder[i]) return static_cast<int>(i) + 1;
  }
  return 0;
}

// Trims the white space above from both ends and folds ASCII letters; a known role or nothing.
std::string roleNamed(std::string_view s) {
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    for (const auto space : kSpaces) {
      if (s.starts_with(space)) {
        s.remove_prefix(space.size());
        trimmed = true;
      }
      if (s.ends_with(space)) {
        s.remove_suffix(space.size());
        trimmed = true;
      }
    }
  }
  std::string named = lower(s);
  return level(named) > 0 ? named : std::string();
}

std::optional<std::string> unpaddedBase64URL(std::string_view in) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  if (in.size() % 4 == 1) return std::nullopt;
  std::vector<unsigned> sextets;
  for (const char c : in) {
    const auto at = kAlphabet.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    sextets.push_back(static_cast<unsigned>(at));
  }
  std::string out;
  for (std::size_t i = 0; i < sextets.size(); i += 4) {
    const std::size_t n = std::min<std::size_t>(4, sextets.size() - i);
    unsigned group = 0;
    for (std::size_t k = 0; k < 4; ++k) group = (group << 6U) | (k < n ? sextets[i + k] : 0U);
    // n sextets carry n*6 bits: whole bytes only, leftover bits dropped.
    for (std::size_t k = 0; k < n - 1; ++k) {
      out += static_cast<char>((group >> (16U - 8U * k)) & 0xFFU);
    }
  }
  return out;
}

// The role claim of "header.payload.signature".
std::string claimedRole(std::string_view credential) {
  const auto first = credential.find('.');
  const auto last = credential.rfind('.');
  if (first == std::string_view::npos || first == last ||
      credential.substr(first + 1, last - first - 1).find('.') != std::string_view::npos) {
    return {};
  }
  const auto payload = unpaddedBase64URL(credential.substr(first + 1, last - first - 1));
  if (!payload) return {};
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  const auto claims = boost::json::parse(*payload, ec, {}, options);
  if (ec || !claims.is_object()) return {};
  const auto* role = claims.as_object().if_contains("role");
  if (role == nullptr || !role->is_string()) return {};
  return roleNamed(std::string_view(role->as_string()));
}

std::optional<std::string_view> firstHeader(
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (lower(n) == name) return v;
  }
  return std::nullopt;
}

// The credential after "Bearer " (any letter case, the first blank ending the scheme).
std::optional<std::string_view> bearerCredential(std::optional<std::string_view> auth) {
  if (!auth) return std::nullopt;
  const auto blank = auth->find(' ');
  if (blank == std::string_view::npos || lower(auth->substr(0, blank)) != "bearer") {
    return std::nullopt;
  }
  return auth->substr(blank + 1);
}

std::string expectedRole(const std::vector<std::pair<std::string, std::string>>& headers) {
  const auto credential = bearerCredential(firstHeader(headers, "authorization"));
  if (!credential) return {};
  if (auto claim = claimedRole(*credential); !claim.empty()) return claim;
  if (const auto header = firstHeader(headers, "x-vrx-role")) {
    if (auto named = roleNamed(*header); !named.empty()) return named;
  }
  return "admin";
}

// The table as the server builds it, with the status page's rows.
const std::vector<mw::EndpointPolicy>& servedPolicies() {
  static const auto policies = [] {
    auto rows = mw::DefaultPolicies();
    for (auto& row : mw::StatusPagePolicies()) rows.push_back(std::move(row));
    return rows;
  }();
  return policies;
}

std::string requiredRole(std::string_view method, std::string_view path) {
  const mw::EndpointPolicy* best = nullptr;
  for (const auto& row : servedPolicies()) {
    if (row.Exact ? path != row.PathPrefix
                  : path.substr(0, row.PathPrefix.size()) != row.PathPrefix) {
      continue;
    }
    bool listed = row.Methods.empty();
    for (const auto& m : row.Methods) listed = listed || lower(m) == lower(method);
    if (!listed) continue;
    if (best == nullptr || row.PathPrefix.size() > best->PathPrefix.size()) best = &row;
  }
  if (best != nullptr) return best->MinRole;
  return method == "GET" || method == "HEAD" || method == "OPTIONS" ? "viewer" : "operator";
}

std::string pick(FuzzedDataProvider& in, std::span<const std::string_view> choices) {
  return std::string(choices[in.ConsumeIntegralInRange<std::size_t>(0, choices.size() - 1)]);
}

std::string credentialWithClaims(FuzzedDataProvider& in) {
  return std::string(kClaimHeader) + "." + vrx::fuzz::Base64URL(in.ConsumeRandomLengthString(96)) +
         ".c2ln";
}

std::string makeToken(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
      return std::string(kHexToken);
    case 1:
      return credentialWithClaims(in);
    default: {
      std::string token = in.ConsumeRandomLengthString(80);
      return token.empty() ? "t" : token;
    }
  }
}

std::string makeValue(FuzzedDataProvider& in, const std::string& token) {
  switch (in.ConsumeIntegralInRange(0, 6)) {
    case 0:
      return pick(in, kSchemes) + " " + token;
    case 1: {  // the token, slightly wrong
      std::string value = "Bearer " + token;
      const auto at = in.ConsumeIntegralInRange<std::size_t>(0, value.size());
      switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:
          value.resize(at);
          break;
        case 1:
          value.insert(at, 1, in.ConsumeIntegral<char>());
          break;
        case 2:
          if (at < value.size()) value[at] = in.ConsumeIntegral<char>();
          break;
        default:
          value += in.ConsumeRandomLengthString(8);
      }
      return value;
    }
    case 2:
      return pick(in, kRoles);
    case 3:
      return "Bearer " + credentialWithClaims(in);
    case 4:
      return pick(in, kSchemes) + " " + in.ConsumeRandomLengthString(64);
    default:
      return in.ConsumeRandomLengthString(64);
  }
}

void checkRequest(FuzzedDataProvider& in) {
  const std::string token = makeToken(in);
  // Half the time the token arrives by a reload over an earlier one, which must then match nothing.
  const std::string previous = token + "-old";
  auto store = std::make_shared<api::TokenStore>(in.ConsumeBool() ? previous : token);
  store->Set(token);
  api::Request req;
  req.Method = in.ConsumeBool() ? pick(in, kMethods) : in.ConsumeRandomLengthString(10);
  req.Path = in.ConsumeBool() ? pick(in, kPaths) : in.ConsumeRandomLengthString(40);
  req.RemoteAddr = "192.0.2.1:4242";
  std::vector<std::pair<std::string, std::string>> headers;
  const int count = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < count; ++i) {
    std::string name = pick(in, kHeaderNames);
    std::string value = makeValue(in, in.ConsumeIntegralInRange(0, 7) == 0 ? previous : token);
    req.Header.Add(name, value);
    headers.emplace_back(std::move(name), std::move(value));
  }

  bool reached = false;
  std::optional<std::string> carried;
  const api::Handler inner = [&](api::Response& res, const api::Request& r) {
    reached = true;
    if (const auto role = r.Value(mw::RoleKey)) carried = std::string(*role);
    res.Status = 299;
  };
  const api::Handler pipeline = api::securityHeaders(
      api::authMiddleware(store, servedPolicies(), mw::rbacMiddleware(servedPolicies(), inner)));
  api::Response res;
  pipeline(res, req);

  const std::string context = "token " + Show(token) + " " + Show(req.Method) + " " +
                              Show(req.Path) + " status " + std::to_string(res.Status);
  FUZZ_CHECK(res.Header.Get("X-Content-Type-Options") == "nosniff" &&
                 res.Header.Get("X-Frame-Options") == "DENY" &&
                 res.Header.Get("Cache-Control") == "no-store" &&
                 res.Header.Get("Strict-Transport-Security").has_value(),
             context);

  const std::string role = expectedRole(headers);
  FUZZ_CHECK(mw::extractRole(req) == role,
             context + " role " + Show(mw::extractRole(req)) + " expected " + Show(role));

  // Open paths pass with no token and no role, whatever the headers say.
  if (req.Path == "/health" || requiredRole(req.Method, req.Path) == mw::kAnyone) {
    FUZZ_CHECK(reached && !carried, context);
    return;
  }
  const auto credential = bearerCredential(firstHeader(headers, "authorization"));
  if (!credential || *credential != token) {
    FUZZ_CHECK(!reached && res.Status == 401 && res.Body == kUnauthorizedBody, context);
    return;
  }
  FUZZ_CHECK(level(role) > 0, context + " role " + Show(role));
  const std::string required = requiredRole(req.Method, req.Path);
  if (level(role) < level(required)) {
    FUZZ_CHECK(!reached && res.Status == 403 &&
                   res.Body == "{\"error\":\"forbidden\",\"required_role\":\"" + required + "\"}\n",
               context + " body " + Show(res.Body));
  } else {
    FUZZ_CHECK(
        reached && res.Status == 299 && carried == role,
        context + " carried " + Show(carried.value_or("<none>")) + " expected " + Show(role));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    // A credential on its own: whatever the bytes, a known role or none.
    const std::string credential = in.ConsumeRemainingBytesAsString();
    const mw::Role role = mw::extractRoleFromJWT(credential);
    FUZZ_CHECK(role.empty() || mw::isValidRole(role), Show(credential) + " -> " + Show(role));
    FUZZ_CHECK(role == claimedRole(credential), Show(credential) + " -> " + Show(role) +
                                                    " expected " + Show(claimedRole(credential)));
    return 0;
  }
  checkRequest(in);
  return 0;
}
