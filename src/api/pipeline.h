#pragma once

#include <string>

#include "api/http.h"

namespace vrx::api {

/// The whole pipeline in front of `routed`: security headers, bearer authentication against
/// `token`, then access control by the default policies.
Handler NewPipeline(std::string token, Handler routed);

/// Outermost layer: the four security headers on every answer the pipeline gives.
Handler securityHeaders(Handler next);

/// Bearer authentication: every path but exactly "/health" needs "Authorization: Bearer <token>".
Handler authMiddleware(std::string token, Handler next);

}  // namespace vrx::api
