#include "common/context.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace vrx {

struct Context::State {
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  std::vector<std::function<void()>> callbacks;  // guarded by mu; emptied on cancellation

  void cancel() {
    std::vector<std::function<void()>> run;
    {
      const std::lock_guard lock(mu);
      if (cancelled.exchange(true)) return;
      run.swap(callbacks);
    }
    for (auto& f : run) f();
  }
};

std::pair<Context, std::function<void()>> Context::WithCancel(const Context& parent) {
  Context child;
  child.state_ = std::make_shared<State>();
  std::weak_ptr<State> weak = child.state_;
  parent.OnCancel([weak] {
    if (auto s = weak.lock()) s->cancel();
  });
  return {child, [weak] {
            if (auto s = weak.lock()) s->cancel();
          }};
}

bool Context::Cancelled() const noexcept {
  return state_ && state_->cancelled.load(std::memory_order_acquire);
}

void Context::OnCancel(std::function<void()> callback) const {
  if (!state_) return;
  {
    const std::lock_guard lock(state_->mu);
    if (!state_->cancelled.load(std::memory_order_relaxed)) {
      state_->callbacks.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

}  // namespace vrx
