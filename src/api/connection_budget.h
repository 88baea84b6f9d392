#pragma once

#include <atomic>
#include <cstddef>
#include <optional>

namespace vrx::api {

/// The bound on the API connections of a server: a connection takes a place when it is accepted
/// and gives it back when it ends; past the bound, new connections are refused (closed at once)
/// and counted. Once a wave of connections has closed, the memory they took is handed back to
/// the system (`platform::ReturnFreeMemory`), so that a flood does not leave the process at its
/// peak. Thread-safe.
class ConnectionBudget {
 public:
  /// A connection's place; gives it back when it goes.
  class Place {
   public:
    Place(Place&& other) noexcept : budget_(other.budget_) { other.budget_ = nullptr; }
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();

   private:
    friend class ConnectionBudget;
    explicit Place(ConnectionBudget& budget) : budget_(&budget) {}
    ConnectionBudget* budget_;
  };

  /// At most `max` connections at once; `trimAfter` closed since the peak, while at most half of
  /// it is still open, return the free memory (0: never).
  explicit ConnectionBudget(std::size_t max, std::size_t trimAfter = kTrimAfter);

  /// A place for a new connection, or nothing (counted as refused) when all are taken.
  std::optional<Place> TryTake();

  [[nodiscard]] std::size_t Max() const noexcept { return max_; }
  [[nodiscard]] std::size_t Open() const noexcept { return open_.load(); }
  /// Connections refused so far because every place was taken.
  [[nodiscard]] std::size_t Refused() const noexcept { return refused_.load(); }
  /// How often a closed wave has given its memory back.
  [[nodiscard]] std::size_t Trims() const noexcept { return trims_.load(); }

  /// So many connections closing from a peak make a wave: far more than ordinary use opens at
  /// once, few enough that a flood's memory comes back soon after it.
  static constexpr std::size_t kTrimAfter = 1024;

 private:
  void release() noexcept;

  const std::size_t max_;
  const std::size_t trimAfter_;
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> peak_{0};  // the most open at once since the last trim
  std::atomic<std::size_t> refused_{0};
  std::atomic<std::size_t> trims_{0};
};

}  // namespace vrx::api
