#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrx::api {

/// Header fields in the order they were added; names compare without regard to letter case.
class Headers {
 public:
  struct Field {
    std::string Name;
    std::string Value;
  };

  /// Replaces every field of that name with one field, at the place of the first.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  /// The value of the first field of that name.
  [[nodiscard]] std::optional<std::string_view> Get(std::string_view name) const;
  [[nodiscard]] const std::vector<Field>& Fields() const noexcept { return fields_; }

 private:
  std::vector<Field> fields_;
};

/// A request as the pipeline sees it, independent of the transport.
struct Request {
  std::string Method;
  std::string Path;      ///< percent-decoded
  std::string RawQuery;  ///< as sent, without the "?"
  Headers Header;
  std::string RemoteAddr;  ///< "host:port" of the client
  /// Values that layers hand on to inner layers (the caller's role, for one).
  std::map<std::string, std::string, std::less<>> Context;
};

/// A response under construction.
struct Response {
  int Status = 200;
  Headers Header;
  std::string Body;
};

using Handler = std::function<void(Response&, const Request&)>;
/// A pipeline layer: wraps the next handler, runs its own step and passes the request on unless
/// it answers it itself.
using Layer = std::function<Handler(Handler)>;

/// The plain error response: `message` and a line feed as "text/plain; charset=utf-8".
void writeError(Response& res, std::string_view message, int status);

}  // namespace vrx::api
