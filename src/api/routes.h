#pragma once

#include <memory>

#include "api/handlers.h"
#include "api/router.h"

namespace vrx::api {

/// The route table: every path the API answers, and the handler behind it.
Router Routes(const std::shared_ptr<const Handlers>& handlers);

}  // namespace vrx::api
