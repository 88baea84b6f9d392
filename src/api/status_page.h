#pragma once

#include <span>
#include <string_view>

#include "api/http.h"

namespace vrx::api {

/// One file of the status page as the executable carries it: its name under `/ui/` and its bytes.
struct EmbeddedFile {
  std::string_view Name;
  std::string_view Bytes;
};

/// Every file of `ui/`, compiled in at build time.
std::span<const EmbeddedFile> EmbeddedStatusPage();

/// Where the page lives; `/ui` itself redirects here.
inline constexpr std::string_view kStatusPagePath = "/ui/";

/// The policy of every answer of the page: its own files only, no inline script or style, never
/// in a frame.
inline constexpr std::string_view kStatusPagePolicy =
    "default-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

/// Answers GET and HEAD for `/ui`, `/ui/` and the page's files: each with its type, a strong
/// ETag that a conditional request is answered against with 304, caching that always asks
/// again, and the page's security headers. Unknown names get the router's 404.
void ServeStatusPage(Response& res, const Request& req);

}  // namespace vrx::api
