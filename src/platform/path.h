#pragma once

#include <string>
#include <string_view>

// Lexical path rules, shared by file paths (JoinPath) and request paths (the router). Part of
// platform, below src/common: it includes nothing of it (see platform/files.h).
namespace vrx::platform {

/// The shortest equivalent of a slash-separated path, by lexical rules alone: doubled slashes
/// collapsed, "." elements dropped, ".." resolved against the element before it (kept at the
/// start of a relative path, dropped at the root). "." for an empty result.
std::string CleanPath(std::string_view path);

}  // namespace vrx::platform
