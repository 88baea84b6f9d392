#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

// What a start takes in without a word although it cannot work, or lets other local users at the
// secrets: said as warnings once the API listens. Nothing here refuses or changes anything.
namespace vrx::config {

/// Why no request can carry `token` as its bearer credential ("ends with a line feed", "holds a
/// control byte at offset 12", ...), never quoting a byte of it; nothing when some request can.
/// `maxHeaderBytes` is the API's bound on a request head.
std::optional<std::string> TokenProblem(std::string_view token, std::uint32_t maxHeaderBytes);

/// "Warning: API token in <path> <problem>: the API will refuse every request", when the token
/// read from `path` has a problem.
std::optional<std::string> TokenWarning(std::string_view path, std::string_view token,
                                        std::uint32_t maxHeaderBytes);

/// What is kept at a path, and so which of its permission bits matter: whoever may write the
/// data directory or any of the files may replace them; only the token and key are secret.
enum class Kept { DataDirectory, Secret, Certificate };

/// "Warning: <path> has mode 0777: group and others may write it", when `mode` lets group or
/// others at what is kept there.
std::optional<std::string> ModeWarning(std::string_view path, unsigned mode, Kept kept);

/// The warnings of a start: the token's, then those of the modes of the data directory `dataDir`,
/// the token, the key and the certificate (where the platform has modes).
std::vector<std::string> StartWarnings(const Config& cfg, const std::string& dataDir,
                                       std::string_view token);

}  // namespace vrx::config
