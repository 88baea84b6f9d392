#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace vrx {

/// `bytes` bytes from the system's cryptographic generator as lower-case hex digits. Fails, with
/// the generator's own reason where it gives one, only when the system has no randomness to give.
Result<std::string> RandomHex(std::size_t bytes);

}  // namespace vrx
