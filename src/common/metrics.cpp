#include "common/metrics.h"

#include <algorithm>
#include <fmt/format.h>
#include <iterator>

namespace vrx::metrics {

void Histogram::Observe(std::chrono::nanoseconds elapsed) noexcept {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // The first bound at or above the value: "le" is inclusive.
  const auto* bound = std::lower_bound(kLatencyBuckets.begin(), kLatencyBuckets.end(), seconds);
  buckets_.at(static_cast<std::size_t>(std::distance(kLatencyBuckets.begin(), bound))).Add();
  sumNanoseconds_.Add(static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count())));
}

Histogram::Snapshot Histogram::Read() const noexcept {
  Snapshot out;
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < kLatencyBuckets.size(); ++i) {
    running += buckets_.at(i).Value();
    out.cumulative.at(i) = running;
  }
  // Read after the buckets, so that "+Inf" (the count) is never below a bucket read earlier.
  out.count = running + buckets_.back().Value();
  out.sumSeconds = static_cast<double>(sumNanoseconds_.Value()) / 1e9;
  return out;
}

namespace {

void appendEscaped(std::string& out, std::string_view text, bool quoteToo) {
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quoteToo) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  appendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void Exposition::sampleName(std::string_view name, std::initializer_list<Label> labels,
                            const Label* extra) {
  out_ += name;
  if (labels.size() == 0 && extra == nullptr) return;
  out_ += '{';
  bool first = true;
  const auto add = [&](const Label& label) {
    if (!first) out_ += ',';
    first = false;
    out_ += label.first;
    out_ += "=\"";
    appendEscaped(out_, label.second, true);
    out_ += '"';
  };
  for (const auto& label : labels) add(label);
  if (extra != nullptr) add(*extra);
  out_ += '}';
}

void Exposition::Sample(std::string_view name, std::initializer_list<Label> labels, double value) {
  sampleName(name, labels);
  // The shortest form that reads back as the same double.
  fmt::format_to(std::back_inserter(out_), " {}\n", value);
}

void Exposition::Sample(std::string_view name, std::initializer_list<Label> labels,
                        std::uint64_t value) {
  sampleName(name, labels);
  fmt::format_to(std::back_inserter(out_), " {}\n", value);
}

void Exposition::Sample(std::string_view name, std::initializer_list<Label> labels,
                        std::int64_t value) {
  sampleName(name, labels);
  fmt::format_to(std::back_inserter(out_), " {}\n", value);
}

void Exposition::Histogram(std::string_view name, std::initializer_list<Label> labels,
                           const Histogram::Snapshot& snapshot) {
  const std::string bucket = fmt::format("{}_bucket", name);
  for (std::size_t i = 0; i < kLatencyBuckets.size(); ++i) {
    const std::string le = fmt::format("{}", kLatencyBuckets.at(i));
    const Label extra{"le", le};
    sampleName(bucket, labels, &extra);
    fmt::format_to(std::back_inserter(out_), " {}\n", snapshot.cumulative.at(i));
  }
  const Label inf{"le", "+Inf"};
  sampleName(bucket, labels, &inf);
  fmt::format_to(std::back_inserter(out_), " {}\n", snapshot.count);
  sampleName(fmt::format("{}_sum", name), labels);
  fmt::format_to(std::back_inserter(out_), " {}\n", snapshot.sumSeconds);
  sampleName(fmt::format("{}_count", name), labels);
  fmt::format_to(std::back_inserter(out_), " {}\n", snapshot.count);
}

}  // namespace vrx::metrics
