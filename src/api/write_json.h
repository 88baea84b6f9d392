#pragma once

#include <utility>

#include "api/http.h"
#include "api/json.h"
#include "common/log.h"

namespace vrx::api {

/// Answers with `value` as JSON and a line feed, as "application/json". A value that cannot be
/// encoded is logged and leaves the body empty: status and headers stand as set.
template <class T>
void writeJSON(Response& res, int status, const T& value) {
  res.Header.Set("Content-Type", "application/json");
  res.Status = status;
  auto text = json::Encode(value);
  if (!text) {
    log::Printf("api: JSON encode error: {}", text.error());
    res.Body.clear();
    return;
  }
  res.Body = std::move(*text);
  res.Body += '\n';
}

}  // namespace vrx::api
