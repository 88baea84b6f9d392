#include "api/connection_budget.h"

#include "platform/process.h"

namespace vrx::api {

ConnectionBudget::Place::~Place() {
  if (budget_ != nullptr) budget_->release();
}

ConnectionBudget::ConnectionBudget(std::size_t max, std::size_t trimAfter)
    : max_(max), trimAfter_(trimAfter) {}

std::optional<ConnectionBudget::Place> ConnectionBudget::TryTake() {
  std::size_t open = open_.load();
  do {
    if (open >= max_) {
      ++refused_;
      return std::nullopt;
    }
  } while (!open_.compare_exchange_weak(open, open + 1));
  std::size_t peak = peak_.load();
  while (open + 1 > peak && !peak_.compare_exchange_weak(peak, open + 1)) {
  }
  return Place(*this);
}

void ConnectionBudget::release() noexcept {
  const std::size_t open = open_.fetch_sub(1) - 1;
  if (trimAfter_ == 0) return;
  // The allocator keeps what a wave of connections freed, spread over its heaps between what is
  // still in use, and gives it back to the system only from a heap's top: a flood would leave the
  // process at its peak for good. One closing connection (whichever gets here first) returns it.
  std::size_t peak = peak_.load();
  while (peak >= open + trimAfter_ && open <= peak / 2) {
    if (peak_.compare_exchange_weak(peak, open)) {
      platform::ReturnFreeMemory();
      ++trims_;
      return;
    }
  }
}

}  // namespace vrx::api
