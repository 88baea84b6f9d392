// Path cleaning and the router: clean forms are canonical and stable, a redirect always leads to
// a path that is served without another redirect, and a served path reaches the route that the
// matching rules name.
//
// Input: one byte of flags (method, whether a query follows), then the path; with a query, the
// path ends at the first line feed and the query follows it.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "api/router.h"
#include "common.h"
#include "platform/path.h"

namespace {

using vrx::fuzz::Show;

constexpr std::array<std::string_view, 8> kMethods = {"GET",     "HEAD", "POST", "DELETE",
                                                      "OPTIONS", "get",  "PUT",  ""};

// The API's own routes and two more subtrees, so that the longest-pattern rule has to choose.
constexpr std::array<std::string_view, 9> kPatterns = {"/api/v1/relay/status",
                                                       "/api/v1/relay/nodes",
                                                       "/api/v1/relay/nodes/",
                                                       "/api/v1/relay/stats",
                                                       "/api/v1/relay/segments",
                                                       "/health",
                                                       "/api/",
                                                       "/api/v1/relay/",
                                                       "/static/"};

std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (true) {
    const auto slash = path.find('/', pos);
    parts.push_back(path.substr(pos, slash == std::string_view::npos ? slash : slash - pos));
    if (slash == std::string_view::npos) return parts;
    pos = slash + 1;
  }
}

// No empty, "." or ".." segment anywhere (a trailing slash aside, when `trailingSlash`).
bool canonicalRooted(std::string_view p, bool trailingSlash) {
  if (!p.starts_with('/')) return false;
  if (p == "/") return true;
  std::string_view body = p.substr(1);
  if (trailingSlash && body.ends_with('/')) body.remove_suffix(1);
  for (const auto part : split(body)) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

void checkPlatformClean(std::string_view path) {
  const std::string clean = vrx::platform::CleanPath(path);
  FUZZ_CHECK(vrx::platform::CleanPath(clean) == clean,
             "not idempotent: " + Show(path) + " -> " + Show(clean));
  FUZZ_CHECK(!clean.empty(), Show(path));
  const bool rooted = path.starts_with('/');
  FUZZ_CHECK(clean.starts_with('/') == rooted, Show(path) + " -> " + Show(clean));
  if (rooted) {
    FUZZ_CHECK(canonicalRooted(clean, false), Show(path) + " -> " + Show(clean));
  } else if (clean != ".") {
    // Relative: ".." only as a leading run, never "." or empty segments.
    bool climbing = true;
    for (const auto part : split(clean)) {
      FUZZ_CHECK(!part.empty() && part != ".", Show(path) + " -> " + Show(clean));
      if (part != "..") climbing = false;
      FUZZ_CHECK(climbing || part != "..", Show(path) + " -> " + Show(clean));
    }
  }
  // Every name the clean path keeps comes from the input, in the input's order.
  const auto in = split(path);
  std::size_t at = 0;
  for (const auto part : split(clean)) {
    if (part.empty() || part == "." || part == "..") continue;
    while (at < in.size() && in[at] != part) ++at;
    FUZZ_CHECK(at < in.size(), "segment " + Show(part) + " not from " + Show(path));
    ++at;
  }
}

// Reverses the router's Location encoding; nothing when a byte is left unencoded that a path
// segment may not hold, or an escape is malformed.
std::optional<std::string> percentDecode(std::string_view s) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  constexpr std::string_view kPathChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=:@/";
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hex(s[i + 1]);
      const int lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (kPathChars.find(s[i]) != std::string_view::npos) {
      out += s[i];
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::string htmlUnescape(std::string_view s) {
  constexpr std::array<std::pair<std::string_view, char>, 5> kEntities = {
      {{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&#34;", '"'}, {"&#39;", '\''}}};
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    bool replaced = false;
    for (const auto& [entity, c] : kEntities) {
      if (s.substr(i).starts_with(entity)) {
        out += c;
        i += entity.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += s[i++];
  }
  return out;
}

// The route the rules pick: an exact pattern, else the longest subtree pattern the path is in.
std::string_view expectedRoute(std::string_view path) {
  std::string_view best;
  for (const auto pattern : kPatterns) {
    const bool subtree = pattern.ends_with('/');
    const bool match = subtree ? path.starts_with(pattern) : path == pattern;
    if (match && pattern.size() > best.size()) best = pattern;
  }
  return best;
}

const vrx::api::Router& router() {
  static const vrx::api::Router r = [] {
    vrx::api::Router made;
    for (const auto pattern : kPatterns) {
      made.Handle(std::string(pattern),
                  [pattern](vrx::api::Response& res, const vrx::api::Request&) {
                    res.Status = 200;
                    res.Body = "route:" + std::string(pattern);
                  });
    }
    return made;
  }();
  return r;
}

vrx::api::Response serve(std::string_view method, std::string path, std::string query) {
  vrx::api::Request req;
  req.Method = std::string(method);
  req.Path = std::move(path);
  req.RawQuery = std::move(query);
  req.RemoteAddr = "127.0.0.1:1";
  vrx::api::Response res;
  router().Serve(res, req);
  return res;
}

void checkRouter(std::string_view method, const std::string& path, const std::string& query) {
  const std::string clean = vrx::api::CleanPath(path);
  FUZZ_CHECK(vrx::api::CleanPath(clean) == clean, Show(path) + " -> " + Show(clean));
  FUZZ_CHECK(canonicalRooted(clean, true), Show(path) + " -> " + Show(clean));
  if (clean != "/") {
    FUZZ_CHECK(clean.ends_with('/') == path.ends_with('/'), Show(path) + " -> " + Show(clean));
  }

  const vrx::api::Response res = serve(method, path, query);
  if (clean != path) {
    FUZZ_CHECK(res.Status == 301, Show(path) + " answered " + std::to_string(res.Status));
    const auto location = res.Header.Get("Location");
    FUZZ_CHECK(location.has_value(), Show(path));
    const std::string_view loc = *location;
    const auto mark = loc.find('?');
    const auto target = percentDecode(loc.substr(0, mark));
    FUZZ_CHECK(target.has_value(), "unencoded Location " + Show(loc));
    FUZZ_CHECK(*target == clean, Show(loc) + " is not " + Show(clean));
    if (query.empty()) {
      FUZZ_CHECK(mark == std::string_view::npos, Show(loc));
    } else {
      FUZZ_CHECK(mark != std::string_view::npos && loc.substr(mark + 1) == query, Show(loc));
    }
    if (method == "GET" || method == "HEAD") {
      constexpr std::string_view kHead = "<a href=\"";
      constexpr std::string_view kTail = "\">Moved Permanently</a>.\n\n";
      const std::string_view body = res.Body;
      FUZZ_CHECK(body.starts_with(kHead) && body.ends_with(kTail), Show(body));
      const std::string_view href =
          body.substr(kHead.size(), body.size() - kHead.size() - kTail.size());
      // Nothing from the request may close the attribute or open markup.
      FUZZ_CHECK(href.find_first_of("\"'<>") == std::string_view::npos, Show(body));
      FUZZ_CHECK(htmlUnescape(href) == loc, Show(body) + " vs " + Show(loc));
    } else {
      FUZZ_CHECK(res.Body.empty(), Show(res.Body));
    }
    // The redirect's target is served as it is.
    const vrx::api::Response again = serve("GET", *target, query);
    FUZZ_CHECK(again.Status != 301, "redirect loop at " + Show(*target));
    return;
  }

  const std::string_view route = expectedRoute(path);
  if (route.empty()) {
    FUZZ_CHECK(res.Status == 404 && res.Body == "404 page not found\n",
               Show(path) + " answered " + std::to_string(res.Status) + " " + Show(res.Body));
  } else {
    FUZZ_CHECK(res.Status == 200 && res.Body == "route:" + std::string(route),
               Show(path) + " reached " + Show(res.Body) + " not " + Show(route));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string query;
  if ((flags & 0x08U) != 0) {
    const auto lf = rest.find('\n');
    if (lf != std::string_view::npos) {
      query = std::string(rest.substr(lf + 1));
      rest = rest.substr(0, lf);
    }
  }
  const std::string path(rest);
  checkPlatformClean(path);
  checkRouter(kMethods[flags & 0x07U], path, query);
  return 0;
}
