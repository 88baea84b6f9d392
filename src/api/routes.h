#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/handlers.h"
#include "api/router.h"

namespace vrx::api {

/// The route table: every path the API answers, and the handler behind it.
Router Routes(const std::shared_ptr<const Handlers>& handlers);

/// How the metrics name each route of `Routes`, in the router's order: its pattern, with the
/// node subtree written as a template.
std::vector<std::string> RouteLabels();

}  // namespace vrx::api
