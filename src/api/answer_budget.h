#pragma once

#include <atomic>
#include <cstddef>

namespace vrx::api {

/// The bytes of HTTP/2 answers that connections hold, submitted and not yet taken by their
/// clients, counted for many connections together (the process's, unless a test makes its own).
class AnswerBudget {
 public:
  /// The one budget of the process's HTTP/2 connections.
  static AnswerBudget& Process();

  [[nodiscard]] std::size_t Held() const noexcept { return held_.load(); }

 private:
  friend class HeldAnswers;
  std::atomic<std::size_t> held_{0};
};

/// One connection's answer bytes, counted in its own total and in a shared `AnswerBudget`; what
/// is still held when this goes is given back. Used on the connection's strand only.
class HeldAnswers {
 public:
  explicit HeldAnswers(AnswerBudget& budget = AnswerBudget::Process()) : budget_(budget) {}
  ~HeldAnswers() { Release(held_); }
  HeldAnswers(const HeldAnswers&) = delete;
  HeldAnswers& operator=(const HeldAnswers&) = delete;

  void Hold(std::size_t bytes) noexcept;
  /// Gives back bytes that the client took or that were dropped.
  void Release(std::size_t bytes) noexcept;
  [[nodiscard]] std::size_t Bytes() const noexcept { return held_; }

  /// Whether the connection may make another answer: while it holds less than `own`, and while
  /// the shared budget holds less than `shared`. A connection that holds nothing may always make
  /// one, so that no request waits on other connections' clients alone, which would have nothing
  /// to wake it: all of them together hold at most `shared` plus one answer each.
  [[nodiscard]] bool MayHoldMore(std::size_t own, std::size_t shared) const noexcept {
    return held_ == 0 || (held_ < own && budget_.Held() < shared);
  }

 private:
  AnswerBudget& budget_;
  std::size_t held_ = 0;
};

}  // namespace vrx::api
