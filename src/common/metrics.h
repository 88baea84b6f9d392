#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

// Counters that the serving paths bump and a scrape reads, and the text a scrape answers with.
// Counting is one relaxed atomic add: no lock, and nothing a scrape does slows the counting side.
namespace vrx::metrics {

/// A count that only grows.
class Counter {
 public:
  void Add(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t Value() const noexcept {
    return value_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<std::uint64_t> value_{0};
};

/// One counter per value of an enumeration whose last member is `Count`; the enumeration is the
/// fixed set a label's values come from.
template <class Label>
class CounterSet {
 public:
  static constexpr std::size_t kSize = static_cast<std::size_t>(Label::Count);

  void Add(Label label, std::uint64_t n = 1) noexcept {
    counters_.at(static_cast<std::size_t>(label)).Add(n);
  }
  [[nodiscard]] std::uint64_t Value(Label label) const noexcept {
    return counters_.at(static_cast<std::size_t>(label)).Value();
  }

 private:
  std::array<Counter, kSize> counters_{};
};

/// Upper bounds, in seconds, of the latency buckets: from a tenth of a millisecond, where a cached
/// answer lands, to the API's 30 s write time-out.
inline constexpr std::array<double, 14> kLatencyBuckets = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 1, 5, 30};

/// A latency histogram with the buckets above. Each observation lands in one bucket only; the
/// cumulative counts are summed when read.
class Histogram {
 public:
  void Observe(std::chrono::nanoseconds elapsed) noexcept;

  struct Snapshot {
    std::array<std::uint64_t, kLatencyBuckets.size()> cumulative{};  ///< per upper bound
    std::uint64_t count = 0;
    double sumSeconds = 0;
  };
  [[nodiscard]] Snapshot Read() const noexcept;

 private:
  std::array<Counter, kLatencyBuckets.size() + 1> buckets_{};  // the last one: above every bound
  Counter sumNanoseconds_;
};

/// A label and its value; values come from fixed sets, but are escaped all the same.
using Label = std::pair<std::string_view, std::string_view>;

/// Writes the Prometheus text exposition format, version 0.0.4: each family's HELP and TYPE
/// lines, then its samples.
class Exposition {
 public:
  static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

  /// Starts a family; `type` is "counter", "gauge" or "histogram".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, std::initializer_list<Label> labels, double value);
  void Sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value);
  void Sample(std::string_view name, std::initializer_list<Label> labels, std::int64_t value);
  /// A histogram's buckets, sum and count, under `name` with `labels` on each.
  void Histogram(std::string_view name, std::initializer_list<Label> labels,
                 const Histogram::Snapshot& snapshot);

  [[nodiscard]] const std::string& Text() const noexcept { return out_; }
  [[nodiscard]] std::string Take() noexcept { return std::move(out_); }

 private:
  void sampleName(std::string_view name, std::initializer_list<Label> labels,
                  const Label* extra = nullptr);
  std::string out_;
};

}  // namespace vrx::metrics
