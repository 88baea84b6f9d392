#include "api/routes.h"

namespace vrx::api {

Router Routes(const std::shared_ptr<const Handlers>& handlers) {
  const auto bind = [&](void (Handlers::*handler)(Response&, const Request&) const) {
    return [handlers, handler](Response& res, const Request& req) {
      ((*handlers).*handler)(res, req);
    };
  };
  Router router;
  router.Handle("/api/v1/relay/status", bind(&Handlers::handleRelayStatus));
  router.Handle("/api/v1/relay/nodes", bind(&Handlers::handleRelayNodes));
  router.Handle("/api/v1/relay/nodes/", bind(&Handlers::handleRelayNodeByID));
  router.Handle("/api/v1/relay/stats", bind(&Handlers::handleRelayStats));
  router.Handle("/api/v1/relay/segments", bind(&Handlers::handleRelaySegments));
  router.Handle(std::string(kPublicPath), bind(&Handlers::handleHealth));
  return router;
}

}  // namespace vrx::api
