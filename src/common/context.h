#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace vrx {

/// A cancellation context. Tasks poll `Cancelled()`; a task that must wake up on cancellation
/// registers a callback with `OnCancel`. Cancelling a context cancels every context made from it.
/// Copies share one state, and the default context is never cancelled.
class Context {
 public:
  Context() = default;

  /// A child of `parent` and the operation that cancels it (and its children). Calling the
  /// operation again does nothing.
  static std::pair<Context, std::function<void()>> WithCancel(const Context& parent);

  [[nodiscard]] bool Cancelled() const noexcept;

  /// Runs `callback` once, on the cancelling thread, when this context is cancelled; at once if it
  /// already is. Callbacks must be short and must not block.
  void OnCancel(std::function<void()> callback) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vrx
