#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "api/http.h"

namespace vrx::api {

/// A request's head as it arrived, whatever the protocol: method, target, version (10 and 11
/// for HTTP/1.x, 20 for HTTP/2) and the header fields, pseudo-header fields left out.
struct RequestHead {
  std::string_view Method;
  std::string_view Target;  ///< HTTP/2's ":path"; empty for CONNECT, which has none
  unsigned Version = 11;
  Headers Fields;
};

/// The status with which the server itself refuses a request, before the pipeline sees it.
struct Refusal {
  int Status = 400;
};

/// The request for the pipeline, or the server's refusal, the same for both protocols:
/// - the target in origin or absolute form; its path is percent-decoded, while the query is kept
///   as sent, since no handler reads it and a bad escape in it must fail nothing;
/// - CONNECT (authority form) and server-wide OPTIONS ("*") are not implemented (501), any other
///   method with those forms is malformed (400);
/// - HTTP/1.1 needs exactly one valid Host field, and HTTP/1.0 at most one (400);
/// - a transfer coding other than chunked is not implemented (501);
/// - an expectation other than "100-continue" cannot be met (417).
std::variant<Request, Refusal> ReadHead(RequestHead head, std::string remoteAddr);

/// The answer of the server itself, for a request the pipeline never saw: "400 Bad Request" and
/// the like, as plain text.
std::string RefusalText(int status);

}  // namespace vrx::api
