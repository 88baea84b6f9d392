#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

/// The key of a value in a request's context. Keys compare by identity, never by their text, so a
/// layer's key cannot equal another layer's key or a plain text.
class ContextKey {
 public:
  explicit ContextKey(std::string name) : name_(std::move(name)) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  [[nodiscard]] const std::string& Name() const noexcept { return name_; }

 private:
  std::string name_;
};

/// A request as the pipeline sees it, independent of the transport.
struct Request {
  std::string Method;
  std::string Path;      ///< percent-decoded
  std::string RawQuery;  ///< as sent, without the "?"
  Headers Header;
  std::string RemoteAddr;  ///< "host:port" of the client
  /// Values that layers hand on to inner layers (the caller's role, for one).
  std::map<const ContextKey*, std::string> Context;

  /// The value stored under `key`, if any.
  [[nodiscard]] std::optional<std::string_view> Value(const ContextKey& key) const {
    const auto it = Context.find(&key);
    if (it == Context.end()) return std::nullopt;
    return it->second;
  }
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

/// The health check, which answers without credentials, to load balancers and monitors.
inline constexpr std::string_view kPublicPath = "/health";
/// The readiness check for balancers, as open as the health check.
inline constexpr std::string_view kReadyPath = "/ready";

/// What follows "Bearer " in the Authorization header (the scheme in any letter case); nothing
/// when the header is missing or names another scheme.
std::optional<std::string_view> BearerCredential(const Request& req);

/// The "Date" field's value for this second, as both protocols send it:
/// "Tue, 15 Dec 2026 17:04:06 GMT".
std::string_view HttpDate();

/// The plain error response: `message` and a line feed as "text/plain; charset=utf-8".
void writeError(Response& res, std::string_view message, int status);

}  // namespace vrx::api
