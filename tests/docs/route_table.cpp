// Prints the API's route table as the server builds it, one route a line: the router's pattern
// and the metrics label, separated by a tab. openapi_routes_test.py holds it against
// docs/openapi.yaml.
#include <fmt/format.h>

#include <memory>

#include "api/handlers.h"
#include "api/routes.h"

int main() {
  // No handler runs: the table is only read, so no relay stands behind it.
  const auto router = vrx::api::Routes(std::make_shared<const vrx::api::Handlers>(nullptr), true);
  const auto patterns = router.Patterns();
  const auto labels = vrx::api::RouteLabels(true);
  if (patterns.size() != labels.size()) {
    fmt::print(stderr, "{} routes but {} metrics labels\n", patterns.size(), labels.size());
    return 1;
  }
  for (std::size_t i = 0; i < patterns.size(); ++i) fmt::print("{}\t{}\n", patterns[i], labels[i]);
  return 0;
}
