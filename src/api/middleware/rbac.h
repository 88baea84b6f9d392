#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"

namespace vrx::api::middleware {

/// A role name; "viewer" < "operator" < "admin", anything else ranks below them all.
using Role = std::string;

/// The type of the keys this layer stores in a request's context.
using contextKey = ContextKey;

/// The key under which a permitted request carries its caller's role ("vrx-role").
extern const contextKey RoleKey;
/// The key under which authentication puts the highest role a role credential allows; absent
/// for the API token.
extern const contextKey CredentialRoleKey;

/// The role of rows open to every caller, with a token or without.
inline constexpr std::string_view kAnyone = "anyone";

/// One row of the access table: requests whose path starts with `PathPrefix` (is `PathPrefix`,
/// when `Exact`) and whose method is in `Methods` (any method when empty) need at least `MinRole`.
struct EndpointPolicy {
  std::string PathPrefix;
  std::vector<std::string> Methods;
  Role MinRole;
  bool Exact = false;
};

/// The rows the API enforces: the eight of its access policy and the metrics row, which states
/// outright what the method default would give.
std::vector<EndpointPolicy> DefaultPolicies();

/// The status page's rows: its files are open to anyone for GET and HEAD, as "/health" is; the
/// data it shows still comes through the token and the rows above.
std::vector<EndpointPolicy> StatusPagePolicies();

/// The readiness check's row: open to anyone, as "/health" is.
std::vector<EndpointPolicy> ReadinessPolicies();

/// Refuses with 403 every request (but exactly "/health" and rows open to `kAnyone`) whose caller
/// (at most the role under `CredentialRoleKey`) ranks below what the policies ask for; passes the
/// others on with the caller's role under `RoleKey`.
Handler rbacMiddleware(std::vector<EndpointPolicy> policies, Handler next);

/// The longest matching prefix wins (the earlier row on a tie); without a match, "viewer" for
/// exactly "GET", "HEAD" and "OPTIONS" and "operator" for every other method.
Role findRequiredRole(std::string_view method, std::string_view path,
                      const std::vector<EndpointPolicy>& policies);

/// Whether the row that governs this request lets anyone through, with a token or without.
bool isOpenToAnyone(std::string_view method, std::string_view path,
                    const std::vector<EndpointPolicy>& policies);

/// Whether `method` is in `methods`, ignoring letter case.
bool containsMethod(const std::vector<std::string>& methods, std::string_view method);

int roleLevel(std::string_view role);
bool isValidRole(std::string_view role);

/// The caller's role: the claim of a three-part bearer credential, else a valid "X-VRX-Role"
/// header, else "admin"; empty without a bearer credential.
Role extractRole(const Request& req);

/// The "role" claim of a credential "header.payload.signature" whose payload is unpadded
/// base64url JSON; empty when there is no valid claim. Nothing is verified: whoever holds the
/// API token is trusted, and the token itself is checked before this layer.
Role extractRoleFromJWT(std::string_view token);

}  // namespace vrx::api::middleware
