#pragma once

#include <chrono>
#include <thread>

namespace vrx::test {

/// Polls `condition` until it holds or `timeout` passes; true when it held. This is how tests wait
/// for another thread: never a bare sleep that hopes the other side is done.
template <class Condition>
bool WaitFor(Condition&& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace vrx::test
