/*
 * Keeps header fields as a plain list and builds the values and error answers made from them. Set,
 * Del and Get match names through one case-blind helper, so they agree on which fields are the
 * same. The views handed out own nothing: a header value or credential points into its field, the
 * date into a per-thread buffer.
 */
#include "api/http.h"

#include <fmt/chrono.h>

#include <algorithm>
#include <array>
#include <ctime>

#include "common/text.h"

namespace vrx::api {

namespace {
bool sameName(std::string_view a, std::string_view b) { return EqualFold(a, b); }
}  // namespace

void Headers::Set(std::string_view name, std::string_view value) {
  const auto first = std::find_if(fields_.begin(), fields_.end(),
                                  [&](const Field& f) { return sameName(f.Name, name); });
  if (first == fields_.end()) {
    Add(name, value);
    return;
  }
  first->Value = std::string(value);
  // The search starts after `first`, so the field just written survives: setting "a" on A, B, a
  // leaves A, B.
  fields_.erase(std::remove_if(std::next(first), fields_.end(),
                               [&](const Field& f) { return sameName(f.Name, name); }),
                fields_.end());
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.push_back(Field{std::string(name), std::string(value)});
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return sameName(f.Name, name); });
}

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (sameName(f.Name, name)) return f.Value;
  }
  return std::nullopt;
}

std::optional<std::string_view> BearerCredential(const Request& req) {
  const auto auth = req.Header.Get("Authorization");
  if (!auth) return std::nullopt;
  // Only the first blank splits: "bearer  x" gives " x", and "Bearer " gives an empty credential,
  // not nullopt.
  const auto blank = auth->find(' ');
  if (blank == std::string_view::npos || !EqualFold(auth->substr(0, blank), "Bearer")) {
    return std::nullopt;
  }
  return auth->substr(blank + 1);
}

// Made once a second per thread. The cache has no destructor: mingw-w64's runtime may free a
// thread's storage before it runs the destructors of its thread_local objects.
std::string_view HttpDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local std::array<char, 40> cached{};
  thread_local std::size_t cachedSize = 0;
  const std::time_t now = std::time(nullptr);
  // A size of 0 means nothing is formatted yet, whatever the clock says.
  if (now != cachedAt || cachedSize == 0) {
    const std::tm utc = fmt::gmtime(now);
    cachedSize = std::strftime(cached.data(), cached.size(), "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cachedAt = now;
  }
  // Valid until this thread calls again in another second, which overwrites the buffer.
  return {cached.data(), cachedSize};
}

void writeError(Response& res, std::string_view message, int status) {
  // Set replaces a type the handler already chose; unrelated fields stay.
  res.Header.Set("Content-Type", "text/plain; charset=utf-8");
  res.Header.Set("X-Content-Type-Options", "nosniff");
  res.Status = status;
  res.Body.assign(message);
  res.Body += '\n';
}

}  // namespace vrx::api
