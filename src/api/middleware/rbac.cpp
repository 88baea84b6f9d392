#include "api/middleware/rbac.h"

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cctype>
#include <map>
#include <optional>

#include "api/write_json.h"
#include "common/log.h"
#include "common/text.h"
#include "common/utf8.h"

namespace vrx::api::middleware {

namespace {

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Unicode's simple lower-case mapping, for comparing with role names. Role names are ASCII, and
// outside ASCII only two capitals lower to an ASCII letter: U+0130 (dotted I) to "i" and U+212A
// (Kelvin sign) to "k". Every other character lowers to a non-ASCII one, so a text holding it is
// no role name either way and is left as it is.
std::string lowerForRoleName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8::SequenceLength(s, i);
    if (len <= 1) {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
      ++i;
      continue;
    }
    switch (utf8::Decode(s, i, len)) {
      case 0x0130:
        out += 'i';
        break;
      case 0x212A:
        out += 'k';
        break;
      default:
        out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

// White space at either end removed (Unicode's, not just ASCII's), the rest in lower case.
std::string normalizeRole(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t len = utf8::SequenceLength(s, begin);
    if (len == 0 || !isUnicodeSpace(utf8::Decode(s, begin, len))) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0U) == 0x80U) --start;
    const std::size_t len = utf8::SequenceLength(s, start);
    if (len != end - start || !isUnicodeSpace(utf8::Decode(s, start, len))) break;
    end = start;
  }
  return lowerForRoleName(s.substr(begin, end - begin));
}

// Unpadded base64url (RFC 4648, section 5): an "=" or any other byte outside the alphabet fails.
std::optional<std::string> decodeBase64URL(std::string_view in) {
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : in) {
    std::uint32_t v = 0;
    if (c >= 'A' && c <= 'Z') {
      v = static_cast<std::uint32_t>(c - 'A');
    } else if (c >= 'a' && c <= 'z') {
      v = static_cast<std::uint32_t>(c - 'a' + 26);
    } else if (c >= '0' && c <= '9') {
      v = static_cast<std::uint32_t>(c - '0' + 52);
    } else if (c == '-') {
      v = 62;
    } else if (c == '_') {
      v = 63;
    } else {
      return std::nullopt;
    }
    acc = (acc << 6U) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> static_cast<unsigned>(bits)) & 0xFFU);
    }
  }
  return out;
}

}  // namespace

const contextKey RoleKey{"vrx-role"};
const contextKey CredentialRoleKey{"vrx-credential-role"};

std::vector<EndpointPolicy> DefaultPolicies() {
  return {
      {"/api/v1/relay/nodes/purge", {"POST", "DELETE"}, "admin"},
      {"/api/v1/relay/config", {}, "admin"},
      {"/api/v1/accounts", {}, "admin"},
      {"/api/v1/admin", {}, "admin"},
      {"/api/v1/relay/nodes/register", {"POST"}, "operator"},
      {"/api/v1/relay/nodes/", {"PUT", "PATCH", "DELETE"}, "operator"},
      {"/api/v1/relay/metrics", {"GET"}, "viewer"},
      {"/api/v1/messages", {"POST"}, "operator"},
      {"/api/v1/incidents", {"POST", "PUT", "PATCH", "DELETE"}, "operator"},
  };
}

std::vector<EndpointPolicy> StatusPagePolicies() {
  return {
      {"/ui", {"GET", "HEAD"}, std::string(kAnyone), true},
      {"/ui/", {"GET", "HEAD"}, std::string(kAnyone)},
  };
}

std::vector<EndpointPolicy> ReadinessPolicies() {
  return {{std::string(kReadyPath), {}, std::string(kAnyone), true}};
}

int roleLevel(std::string_view role) {
  if (role == "viewer") return 1;
  if (role == "operator") return 2;
  if (role == "admin") return 3;
  return 0;
}

bool isValidRole(std::string_view role) { return roleLevel(role) > 0; }

bool containsMethod(const std::vector<std::string>& methods, std::string_view method) {
  return std::any_of(methods.begin(), methods.end(),
                     [&](const std::string& m) { return EqualFold(m, method); });
}

Role findRequiredRole(std::string_view method, std::string_view path,
                      const std::vector<EndpointPolicy>& policies) {
  const EndpointPolicy* best = nullptr;
  std::size_t bestLength = 0;
  for (const auto& row : policies) {
    if (row.Exact ? path != row.PathPrefix : !path.starts_with(row.PathPrefix)) continue;
    if (!row.Methods.empty() && !containsMethod(row.Methods, method)) continue;
    if (row.PathPrefix.size() > bestLength) {
      best = &row;
      bestLength = row.PathPrefix.size();
    }
  }
  if (best != nullptr) return best->MinRole;
  if (method == "GET" || method == "HEAD" || method == "OPTIONS") return "viewer";
  return "operator";
}

bool isOpenToAnyone(std::string_view method, std::string_view path,
                    const std::vector<EndpointPolicy>& policies) {
  return findRequiredRole(method, path, policies) == kAnyone;
}

Role extractRoleFromJWT(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return {};
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return {};
  }
  const auto payload = decodeBase64URL(token.substr(first + 1, second - first - 1));
  if (!payload) return {};
  boost::system::error_code ec;
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;  // a bad byte elsewhere in the claims spoils nothing
  const boost::json::value claims = boost::json::parse(*payload, ec, {}, options);
  if (ec || !claims.is_object()) return {};
  const auto* role = claims.as_object().if_contains("role");
  if (role == nullptr || !role->is_string()) return {};
  Role normalized = normalizeRole(std::string_view(role->as_string()));
  return isValidRole(normalized) ? normalized : Role{};
}

Role extractRole(const Request& req) {
  const auto credential = BearerCredential(req);
  if (!credential) return {};
  if (Role claim = extractRoleFromJWT(*credential); !claim.empty()) return claim;
  if (const auto header = req.Header.Get("X-VRX-Role"); header && !header->empty()) {
    Role named = normalizeRole(*header);
    if (isValidRole(named)) return named;
  }
  return "admin";
}

Handler rbacMiddleware(std::vector<EndpointPolicy> policies, Handler next) {
  return [policies = std::move(policies), next = std::move(next)](Response& res,
                                                                  const Request& req) {
    // One look at the table: whether the path is open, and else what it needs.
    const Role required = findRequiredRole(req.Method, req.Path, policies);
    if (req.Path == kPublicPath || required == kAnyone) {
      next(res, req);
      return;
    }
    Role role = extractRole(req);
    // A role credential caps whatever the claim or header says; the rules apply below it.
    if (const auto cap = req.Value(CredentialRoleKey);
        cap && !role.empty() && roleLevel(role) > roleLevel(*cap)) {
      role = std::string(*cap);
    }
    if (role.empty()) {
      log::Printf("api: RBAC denied {} {} from {} (no role)", req.Method, req.Path, req.RemoteAddr);
      writeJSON(
          res, 403,
          std::map<std::string, std::string>{{"error", "forbidden"}, {"required_role", "viewer"}});
      return;
    }
    if (roleLevel(role) < roleLevel(required)) {
      log::Printf("api: RBAC denied {} {} from {} (role={}, required={})", req.Method, req.Path,
                  req.RemoteAddr, role, required);
      writeJSON(
          res, 403,
          std::map<std::string, std::string>{{"error", "forbidden"}, {"required_role", required}});
      return;
    }
    Request permitted = req;
    permitted.Context[&RoleKey] = role;
    next(res, permitted);
  };
}

}  // namespace vrx::api::middleware
