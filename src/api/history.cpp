/*
 * Keeps a bounded run of readings of the relay, the API and the process, and turns neighbouring
 * readings into steps of growth. SampleHistory calls its reader at a steady pace and adds each
 * result to a History, while requests call Steps, which copies the samples and passes each pair to
 * Difference. Samples hold running totals, so a figure for a period exists only between two of
 * them. The sample queue is the only state shared between threads, and a mutex guards it.
 */
#include "api/history.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>

#include "api/metrics.h"
#include "platform/process.h"

namespace vrx::api {

namespace {

// The values are unsigned, so a plain subtraction would wrap: 10 followed by 4 gives 0 here
// instead of a number near 2^64.
std::uint64_t grown(std::uint64_t before, std::uint64_t after) {
  return after > before ? after - before : 0;
}

}  // namespace

double HistoryStep::PerSecond(std::uint64_t delta) const noexcept {
  // Keeps the division below from dividing by zero. Otherwise a delta of 5000 over 10000 ms gives
  // 5000 * 1000 / 10000 = 500 per second.
  if (Elapsed.count() <= 0) return 0;
  return static_cast<double>(delta) * 1000.0 / static_cast<double>(Elapsed.count());
}

HistoryStep Difference(const HistorySample& before, const HistorySample& after) {
  HistoryStep step;
  step.At = after.At;
  // The length comes from the Mono readings, cut to whole milliseconds. Samples passed in reverse
  // order give 0 rather than a negative length.
  step.Elapsed = std::max(
      std::chrono::milliseconds{0},
      std::chrono::duration_cast<std::chrono::milliseconds>(after.At.Mono - before.At.Mono));
  step.ConnectedNodes = after.ConnectedNodes;
  step.BytesRecv = grown(before.BytesRecv, after.BytesRecv);
  step.BytesSent = grown(before.BytesSent, after.BytesSent);
  step.FramesRecv = grown(before.FramesRecv, after.FramesRecv);
  step.FramesSent = grown(before.FramesSent, after.FramesSent);
  step.APIRequests = grown(before.APIRequests, after.APIRequests);
  step.APIClientErrors = grown(before.APIClientErrors, after.APIClientErrors);
  step.APIServerErrors = grown(before.APIServerErrors, after.APIServerErrors);
  for (std::size_t i = 0; i < step.Refused.size(); ++i) {
    step.Refused.at(i) = grown(before.Refused.at(i), after.Refused.at(i));
  }
  for (std::size_t i = 0; i < step.Disconnects.size(); ++i) {
    step.Disconnects.at(i) = grown(before.Disconnects.at(i), after.Disconnects.at(i));
  }
  // Both readings are needed. Treating a missing earlier one as zero would charge the process's
  // whole CPU time so far to this one step.
  if (before.CPUMillis && after.CPUMillis) {
    step.CPUMillis = grown(*before.CPUMillis, *after.CPUMillis);
  }
  step.ResidentBytes = after.ResidentBytes;
  step.OpenDescriptors = after.OpenDescriptors;
  return step;
}

HistorySample ReadSample(const relay::Server& relay, const Metrics& metrics, TimePoint at) {
  HistorySample s;
  s.At = at;
  const relay::RelayStats stats = relay.GetStats();
  // The relay's totals are signed. A negative one becomes 0, as a bare cast would turn -1 into
  // 18446744073709551615.
  const auto counted = [](std::int64_t n) { return n < 0 ? 0 : static_cast<std::uint64_t>(n); };
  s.ConnectedNodes = stats.ConnectedNodes;
  s.BytesRecv = counted(stats.TotalBytesRecv);
  s.BytesSent = counted(stats.TotalBytesSent);
  s.FramesRecv = counted(stats.TotalFramesRecv);
  s.FramesSent = counted(stats.TotalFramesSent);
  const Metrics::RequestTotals requests = metrics.Requests();
  s.APIRequests = requests.Answered;
  s.APIClientErrors = requests.ClientErrors;
  s.APIServerErrors = requests.ServerErrors;
  const relay::Counters& counters = relay.GetCounters();
  for (std::size_t i = 0; i < kRefusals.size(); ++i) {
    s.Refused.at(i) = counters.Handshakes.Value(kRefusals.at(i));
  }
  // Here the index is the cause's own enum value, while Refused above is indexed by position in
  // kRefusals.
  for (std::size_t i = 0; i < s.Disconnects.size(); ++i) {
    s.Disconnects.at(i) = counters.Disconnects.Value(static_cast<relay::DisconnectCause>(i));
  }
  const platform::ProcessFigures process = platform::ReadProcessFigures();
  if (process.CPUSeconds) {
    // The running total is rounded, not each step's share, so rounding errors do not add up across
    // steps. 1.2346 s becomes 1235 ms.
    s.CPUMillis = static_cast<std::uint64_t>(std::llround(*process.CPUSeconds * 1000.0));
  }
  s.ResidentBytes = process.ResidentBytes;
  s.OpenDescriptors = process.OpenDescriptors;
  return s;
}

boost::asio::awaitable<void> SampleHistory(std::shared_ptr<History> history,
                                           std::function<HistorySample()> read) {
  namespace asio = boost::asio;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Paced by the clock rather than by each wait's end, so that the steps stay `interval` long
  // however long a reading takes.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    history->Add(read());
    // With a 10 s interval, a reading that takes 3 s leaves a wait of 7 s. If a reading overruns
    // the interval, the deadline has already passed and the next sample follows at once.
    next += history->Interval();
    timer.expires_at(next);
    const auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // cancelled: the API server is shutting down
  }
}

// An interval of zero would leave SampleHistory looping without a pause, and a capacity below two
// could never yield a step, so both are raised to the least that works.
History::History(std::chrono::milliseconds interval, std::size_t capacity)
    : interval_(std::max(interval, std::chrono::milliseconds{1})),
      capacity_(std::max<std::size_t>(capacity, 2)) {}

void History::Add(const HistorySample& sample) {
  const std::lock_guard lock(mu_);
  samples_.push_back(sample);
  while (samples_.size() > capacity_) samples_.pop_front();
}

std::vector<HistorySample> History::Samples() const {
  // Returns a copy, so the lock is held only while copying and Steps can do its arithmetic without
  // blocking Add.
  const std::lock_guard lock(mu_);
  return {samples_.begin(), samples_.end()};
}

std::vector<HistoryStep> History::Steps() const {
  const std::vector<HistorySample> samples = Samples();
  std::vector<HistoryStep> out;
  // Also protects the reserve below: with no samples, size() - 1 would wrap to a huge count.
  if (samples.size() < 2) return out;
  out.reserve(samples.size() - 1);
  for (std::size_t i = 1; i < samples.size(); ++i) {
    out.push_back(Difference(samples[i - 1], samples[i]));
  }
  return out;
}

}  // namespace vrx::api
