#include "api/routes.h"

#include <array>
#include <string_view>

namespace vrx::api {

namespace {

struct RouteEntry {
  std::string_view pattern;
  std::string_view label;
  void (Handlers::*handler)(Response&, const Request&) const;
  bool statusPage = false;  // left out when the page is turned off
};

constexpr std::array<RouteEntry, 12> kRoutes = {{
    {"/api/v1/relay/status", "/api/v1/relay/status", &Handlers::handleRelayStatus},
    {"/api/v1/relay/nodes", "/api/v1/relay/nodes", &Handlers::handleRelayNodes},
    {"/api/v1/relay/nodes/", "/api/v1/relay/nodes/{node_id}", &Handlers::handleRelayNodeByID},
    {"/api/v1/relay/stats", "/api/v1/relay/stats", &Handlers::handleRelayStats},
    {"/api/v1/relay/segments", "/api/v1/relay/segments", &Handlers::handleRelaySegments},
    {"/api/v1/relay/metrics", "/api/v1/relay/metrics", &Handlers::handleRelayMetrics},
    {"/api/v1/relay/history", "/api/v1/relay/history", &Handlers::handleRelayHistory},
    {kPublicPath, kPublicPath, &Handlers::handleHealth},
    {kReadyPath, kReadyPath, &Handlers::handleReady},
    {"/api/v1/admin/drain", "/api/v1/admin/drain", &Handlers::handleDrain},
    {"/ui", "/ui", &Handlers::handleStatusPage, true},
    {"/ui/", "/ui/{file}", &Handlers::handleStatusPage, true},
}};

bool included(const RouteEntry& route, bool statusPage) { return statusPage || !route.statusPage; }

}  // namespace

Router Routes(const std::shared_ptr<const Handlers>& handlers, bool statusPage) {
  Router router;
  for (const RouteEntry& route : kRoutes) {
    if (!included(route, statusPage)) continue;
    router.Handle(std::string(route.pattern),
                  [handlers, handler = route.handler](Response& res, const Request& req) {
                    ((*handlers).*handler)(res, req);
                  });
  }
  return router;
}

std::vector<std::string> RouteLabels(bool statusPage) {
  std::vector<std::string> out;
  out.reserve(kRoutes.size());
  for (const RouteEntry& route : kRoutes) {
    if (included(route, statusPage)) out.emplace_back(route.label);
  }
  return out;
}

}  // namespace vrx::api
