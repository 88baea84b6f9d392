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

  /// A --reconnect run: the members below are filled and shown, Connected counts the nodes that
  /// connected at least once and Errors every failed dial and broken connection.
  bool Reconnect = false;
  std::uint64_t Reconnects = 0;  ///< times a node that was away came back to stay up
  double AwayMaxSeconds = 0;     ///< longest time away; a time still running at the end counts
  double AwayP99Seconds = 0;     ///< 99th percentile (nearest rank) of the times away
  std::size_t NodesAway = 0;     ///< nodes not up at the end
  std::uint64_t LostBytes = 0;   ///< data bytes written on connections that later broke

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
/// mb_per_s=X", MB being 10^6 bytes; a --reconnect run adds "reconnects=R away_max_seconds=A
/// away_p99_seconds=P nodes_away=D lost_bytes=Y".
std::string FormatSummary(const Report& report);
/// The same figures as one JSON object, the --reconnect members after the others.
std::string FormatJson(const Report& report);
/// The live line: elapsed time, open connections, MB sent, and MB/s since `previous`.
std::string FormatProgress(const Progress& now, const Progress& previous, std::size_t nodes);

/// 0 when every node connected and none broke, 1 otherwise. With --reconnect: 0 when every node
/// is up at the end, 1 otherwise.
int ExitStatus(const Report& report);

}  // namespace vrx::meshload
