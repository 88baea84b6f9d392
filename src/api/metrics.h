#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/metrics.h"
#include "relay/server.h"

namespace vrx::api {

/// The files a reload reads.
enum class ReloadFile { APIToken, TLSCertificate, Count };

/// What the API side counts, and the text of a scrape: these counters, the relay's state and
/// counters, and the process's own figures.
class Metrics {
 public:
  /// `routeLabels` names the routes by index, as `Router::Match` numbers them; requests that no
  /// route serves are counted as "unmatched".
  explicit Metrics(std::vector<std::string> routeLabels);

  /// One answered request: its route (nothing: unmatched), status and time to answer.
  void ObserveRequest(std::optional<std::size_t> route, int status,
                      std::chrono::nanoseconds elapsed) noexcept;

  metrics::Counter TLSHandshakeFailures;
  metrics::Counter AcceptErrors;
  /// API connections closed at once because the connection bound was reached.
  metrics::Counter ConnectionsRefused;
  metrics::Counter Reloads;
  metrics::CounterSet<ReloadFile> ReloadFailures;

  /// The certificate in use runs out at this Unix time.
  void SetCertificateExpiry(std::int64_t unixSeconds) noexcept {
    certificateExpiry_.store(unixSeconds, std::memory_order_relaxed);
  }

  /// When the certificate in use runs out, as Unix time; nothing before one is loaded.
  [[nodiscard]] std::optional<std::int64_t> CertificateExpiry() const noexcept {
    const std::int64_t expiry = certificateExpiry_.load(std::memory_order_relaxed);
    return expiry == 0 ? std::nullopt : std::optional(expiry);
  }

  /// Requests answered so far, on every route, and how many of them were 4xx and 5xx.
  struct RequestTotals {
    std::uint64_t Answered = 0;
    std::uint64_t ClientErrors = 0;
    std::uint64_t ServerErrors = 0;
  };
  [[nodiscard]] RequestTotals Requests() const noexcept;

  /// The exposition text of everything above plus `relay`'s figures.
  [[nodiscard]] std::string Render(const relay::Server& relay) const;

 private:
  // Statuses 100 to 599, one counter each: a scrape lists those that were answered.
  static constexpr int kFirstStatus = 100;
  static constexpr std::size_t kStatuses = 500;
  struct Route {
    std::string label;
    std::array<metrics::Counter, kStatuses> byStatus{};
    metrics::Histogram latency;
  };

  [[nodiscard]] Route& routeOf(std::optional<std::size_t> index) noexcept;

  std::vector<std::unique_ptr<Route>> routes_;      // the last one: unmatched
  std::atomic<std::int64_t> certificateExpiry_{0};  // 0: no certificate loaded yet
};

}  // namespace vrx::api
