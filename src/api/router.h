#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"

namespace vrx::api {

/// A request path in canonical form: rooted, no empty, "." or ".." segments, a trailing slash
/// kept.
std::string CleanPath(std::string_view path);

/// Picks a handler by path alone: method and host play no part. A pattern without a trailing
/// slash matches that path only; one with a trailing slash matches itself and every path below
/// it, the longest such pattern winning. Unclean paths are redirected to their clean form.
class Router {
 public:
  void Handle(std::string pattern, Handler handler);
  void Serve(Response& res, const Request& req) const;
  /// The index, in the order of `Handle`, of the route that serves `path` as it stands.
  [[nodiscard]] std::optional<std::size_t> Match(std::string_view path) const;
  /// The patterns, in the order of `Handle`.
  [[nodiscard]] std::vector<std::string> Patterns() const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace vrx::api
