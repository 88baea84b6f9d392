#pragma once

#include <string>

#include "api/http.h"

namespace vrx::api {

/// Outermost layer: the four security headers on every answer the pipeline gives.
Handler securityHeaders(Handler next);

/// Bearer authentication: every path but exactly "/health" needs "Authorization: Bearer <token>".
Handler authMiddleware(std::string token, Handler next);

}  // namespace vrx::api
