#include "api/router.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "platform/path.h"

namespace vrx::api {

std::string CleanPath(std::string_view path) {
  std::string rooted = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  std::string clean = platform::CleanPath(rooted);
  // A trailing slash names a subtree; cleaning must not turn it into a different route.
  if (rooted.back() == '/' && clean != "/") clean += '/';
  return clean;
}

void Router::Handle(std::string pattern, Handler handler) {
  routes_.push_back(Route{std::move(pattern), std::move(handler)});
}

namespace {

// Nearly every request path is clean already; this tells so without building the clean form.
bool isClean(std::string_view path) {
  if (!path.starts_with('/')) return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    const std::string_view rest = path.substr(i + 1);
    if (rest.starts_with('/') || rest == "." || rest.starts_with("./") || rest == ".." ||
        rest.starts_with("../")) {
      return false;
    }
  }
  return true;
}

}  // namespace

void Router::Serve(Response& res, const Request& req) const {
  if (const std::string clean = isClean(req.Path) ? req.Path : CleanPath(req.Path);
      clean != req.Path) {
    std::string location = boost::urls::encode(clean, boost::urls::pchars + '/');
    if (!req.RawQuery.empty()) location += "?" + req.RawQuery;
    res.Header.Set("Location", location);
    res.Status = 301;
    if (req.Method == "GET" || req.Method == "HEAD") {
      std::string escaped;
      for (const char c : location) {
        switch (c) {
          case '<':
            escaped += "&lt;";
            break;
          case '>':
            escaped += "&gt;";
            break;
          case '&':
            escaped += "&amp;";
            break;
          case '"':
            escaped += "&#34;";
            break;
          case '\'':
            escaped += "&#39;";
            break;
          default:
            escaped += c;
        }
      }
      res.Header.Set("Content-Type", "text/html; charset=utf-8");
      res.Body = "<a href=\"" + escaped + "\">Moved Permanently</a>.\n\n";
    }
    return;
  }

  const auto best = Match(req.Path);
  if (!best) {
    writeError(res, "404 page not found", 404);
    return;
  }
  routes_[*best].handler(res, req);
}

std::optional<std::size_t> Router::Match(std::string_view path) const {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    const std::string& pattern = routes_[i].pattern;
    const bool subtree = pattern.ends_with('/');
    const bool match = subtree ? path.starts_with(pattern) : path == pattern;
    if (match && (!best || pattern.size() > routes_[*best].pattern.size())) best = i;
  }
  return best;
}

std::vector<std::string> Router::Patterns() const {
  std::vector<std::string> out;
  out.reserve(routes_.size());
  for (const Route& route : routes_) out.push_back(route.pattern);
  return out;
}

}  // namespace vrx::api
