#include "api/answer_budget.h"

namespace vrx::api {

AnswerBudget& AnswerBudget::Process() {
  static AnswerBudget budget;
  return budget;
}

void HeldAnswers::Hold(std::size_t bytes) noexcept {
  held_ += bytes;
  budget_.held_.fetch_add(bytes, std::memory_order_relaxed);
}

void HeldAnswers::Release(std::size_t bytes) noexcept {
  held_ -= bytes;
  budget_.held_.fetch_sub(bytes, std::memory_order_relaxed);
}

}  // namespace vrx::api
