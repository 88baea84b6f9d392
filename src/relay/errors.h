#pragma once

#include <system_error>

#include "base/error.h"

namespace vrx::relay {

/// Identities of the relay's fixed errors.
enum class Errc {
  MaxNodesReached = 1,
  NodeAlreadyExists,
  NodeNotFound,
};

const std::error_category& ErrorCategory() noexcept;

inline std::error_code make_error_code(Errc e) noexcept {  // NOLINT(readability-identifier-naming)
  return {static_cast<int>(e), ErrorCategory()};
}

extern const Error ErrMaxNodesReached;    ///< "relay: maximum connected nodes reached"
extern const Error ErrNodeAlreadyExists;  ///< "relay: node already connected"
extern const Error ErrNodeNotFound;       ///< "relay: node not found"

}  // namespace vrx::relay

template <>
struct std::is_error_code_enum<vrx::relay::Errc> : std::true_type {};
