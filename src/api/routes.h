#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/handlers.h"
#include "api/router.h"

namespace vrx::api {

/// The route table: every path the API answers, and the handler behind it; the status page's
/// paths only when `statusPage`.
Router Routes(const std::shared_ptr<const Handlers>& handlers, bool statusPage);

/// How the metrics name each route of `Routes`, in the router's order: its pattern, with the
/// subtrees written as templates.
std::vector<std::string> RouteLabels(bool statusPage);

}  // namespace vrx::api
