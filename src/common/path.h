#pragma once

#include <string>
#include <string_view>

namespace vrx {

/// The shortest equivalent of a slash-separated path, by lexical rules alone: doubled slashes
/// collapsed, "." elements dropped, ".." resolved against the element before it (kept at the
/// start of a relative path, dropped at the root). "." for an empty result.
std::string CleanPath(std::string_view path);

}  // namespace vrx
