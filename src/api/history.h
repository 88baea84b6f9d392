#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/clock.h"
#include "relay/server.h"

namespace vrx::api {

/// How often the history takes a sample, and how many it keeps: one hour.
inline constexpr std::chrono::milliseconds kHistoryInterval{10000};
inline constexpr std::size_t kHistorySamples = 360;

/// Handshake outcomes that refused a connection, in the order the history lists them.
inline constexpr std::array<relay::HandshakeOutcome, 5> kRefusals = {
    relay::HandshakeOutcome::DuplicateID, relay::HandshakeOutcome::Full,
    relay::HandshakeOutcome::ReadError, relay::HandshakeOutcome::TimedOut,
    relay::HandshakeOutcome::TooShort};

/// One reading of the relay's cumulative counters and the process's figures.
struct HistorySample {
  TimePoint At;
  std::int64_t ConnectedNodes = 0;
  std::uint64_t BytesRecv = 0;
  std::uint64_t BytesSent = 0;
  std::uint64_t FramesRecv = 0;
  std::uint64_t FramesSent = 0;
  std::uint64_t APIRequests = 0;
  std::uint64_t APIClientErrors = 0;                      ///< answered 4xx
  std::uint64_t APIServerErrors = 0;                      ///< answered 5xx
  std::array<std::uint64_t, kRefusals.size()> Refused{};  ///< by `kRefusals`
  std::array<std::uint64_t, static_cast<std::size_t>(relay::DisconnectCause::Count)> Disconnects{};
  std::optional<std::uint64_t> CPUMillis;  ///< user and system time since the process began
  std::optional<std::uint64_t> ResidentBytes;
  std::optional<std::uint64_t> OpenDescriptors;
};

/// What happened between two samples: the counters' growth over `Elapsed`, and the gauges as
/// the later sample read them.
struct HistoryStep {
  TimePoint At;  ///< the later sample
  std::chrono::milliseconds Elapsed{0};
  std::int64_t ConnectedNodes = 0;
  std::uint64_t BytesRecv = 0;
  std::uint64_t BytesSent = 0;
  std::uint64_t FramesRecv = 0;
  std::uint64_t FramesSent = 0;
  std::uint64_t APIRequests = 0;
  std::uint64_t APIClientErrors = 0;
  std::uint64_t APIServerErrors = 0;
  std::array<std::uint64_t, kRefusals.size()> Refused{};
  std::array<std::uint64_t, static_cast<std::size_t>(relay::DisconnectCause::Count)> Disconnects{};
  std::optional<std::uint64_t> CPUMillis;  ///< CPU time spent within the step
  std::optional<std::uint64_t> ResidentBytes;
  std::optional<std::uint64_t> OpenDescriptors;

  /// `delta` per second of the step; 0 for a step of no length.
  [[nodiscard]] double PerSecond(std::uint64_t delta) const noexcept;
};

/// The last `capacity` samples, oldest first; a new one pushes the oldest out. Written by the
/// sampling task, read by requests on any thread.
class History {
 public:
  explicit History(std::chrono::milliseconds interval = kHistoryInterval,
                   std::size_t capacity = kHistorySamples);

  void Add(const HistorySample& sample);
  [[nodiscard]] std::vector<HistorySample> Samples() const;
  /// The differences of each pair of neighbouring samples, oldest first.
  [[nodiscard]] std::vector<HistoryStep> Steps() const;
  [[nodiscard]] std::size_t Capacity() const noexcept { return capacity_; }
  /// How far apart the samples are meant to be.
  [[nodiscard]] std::chrono::milliseconds Interval() const noexcept { return interval_; }

 private:
  const std::chrono::milliseconds interval_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<HistorySample> samples_;  // guarded by mu_
};

/// Steps between `before` and `after`. A counter that went backwards, which the relay's never
/// do, counts as no growth rather than as a huge one.
HistoryStep Difference(const HistorySample& before, const HistorySample& after);

class Metrics;

/// Reads the relay's counters, the API's and the process's figures into one sample.
HistorySample ReadSample(const relay::Server& relay, const Metrics& metrics, TimePoint at);

/// Adds a sample of `read` to `history` at once and then every `history->Interval()`, until
/// cancelled.
boost::asio::awaitable<void> SampleHistory(std::shared_ptr<History> history,
                                           std::function<HistorySample()> read);

}  // namespace vrx::api
