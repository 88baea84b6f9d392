#pragma once

#include <string_view>

namespace vrx {

/// The commit the executable was built from ("-dirty" added when the tree differed from it), or
/// "unknown". Defined by a source generated at every build, in the executable only.
extern const std::string_view BuildCommit;

}  // namespace vrx
