#pragma once

#include <string_view>

namespace vrx {

/// The program's version, as reported at startup and by the status endpoint.
inline constexpr std::string_view Version = "0.1.0";

}  // namespace vrx
