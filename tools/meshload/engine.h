#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "meshload/options.h"

namespace vrx::meshload {

/// What a run did, over all nodes.
struct Report {
  std::size_t NodeCount = 0;
  std::size_t Connected = 0;  ///< nodes whose connection was established
  std::uint64_t Bytes = 0;    ///< data bytes written, handshakes excluded
  std::uint64_t Writes = 0;   ///< data writes that moved at least one byte
  std::uint64_t HandshakeBytes = 0;
  std::uint64_t Errors = 0;  ///< nodes that failed to connect or whose connection broke
  std::uint64_t Late = 0;    ///< paced frames skipped because their node fell behind
  double Seconds = 0;
  std::vector<std::string> ErrorSamples;  ///< the first few errors, one line each

  [[nodiscard]] double BytesPerSecond() const;
};

/// A snapshot for the live progress line.
struct Progress {
  double Seconds = 0;
  std::size_t Open = 0;  ///< connections open right now
  std::uint64_t Bytes = 0;
};

struct RunHooks {
  /// Called about four times a second, from one I/O thread at a time.
  std::function<void(const Progress&)> OnProgress;
  /// Polled while running; once true, the run ends as if its duration had passed.
  const std::atomic<bool>* Interrupt = nullptr;
};

/// Runs the load described by `options` to its end and reports. Connection errors are counted in
/// the report, never thrown.
Report RunLoad(const Options& options, const RunHooks& hooks = {});

/// "meshload: nodes=N connected=C bytes=B writes=W handshake_bytes=H errors=E late=L seconds=S
/// mb_per_s=X", MB being 10^6 bytes.
std::string FormatSummary(const Report& report);
/// The same figures as one JSON object.
std::string FormatJson(const Report& report);
/// The live line: elapsed time, open connections, MB sent, and MB/s since `previous`.
std::string FormatProgress(const Progress& now, const Progress& previous, std::size_t nodes);

/// 0 when every node connected and none broke, 1 otherwise.
int ExitStatus(const Report& report);

}  // namespace vrx::meshload
