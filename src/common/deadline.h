#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "common/task_group.h"

namespace vrx {

/// The deadline of one connection, the same on both planes. A watchdog task on the connection's
/// strand cancels the socket's operations once the deadline has passed; those complete with
/// operation_aborted and `Passed()` tells a time-out from other ends. Moving the deadline only
/// stores a time (the watchdog is woken just when it moves earlier), so a deadline per frame
/// costs no timer operation. Every member is called on the connection's strand. A connection
/// holds its deadline through a `ScopedDeadline`, which ends the watchdog with it.
///
/// The code base has two other deadline patterns, for other shapes of wait: a task that waits
/// for one of several things races that wait against a single timer (`TaskGroup::Wait`), and an
/// API connection's loop keeps one timer for the next deadline its protocol session names. A
/// mesh connection waits on its socket alone and moves its deadline with every frame, which is
/// what this watchdog makes free; an API connection uses it only for its TLS handshake and close.
class Deadline {
  struct Key {
    explicit Key() = default;
  };

 public:
  using Clock = std::chrono::steady_clock;

  Deadline(Key key, boost::asio::ip::tcp::socket& socket,
           const boost::asio::any_io_executor& strand);

  void At(Clock::time_point at);
  void After(Clock::duration d) { At(Clock::now() + d); }
  void Clear() { At(Clock::time_point::max()); }
  [[nodiscard]] bool Passed() const noexcept { return passed_; }

 private:
  friend class ScopedDeadline;

  // Ends the watchdog: it never touches the socket again.
  void stop();
  boost::asio::awaitable<void> watch(std::shared_ptr<Deadline> self);

  boost::asio::ip::tcp::socket* socket_;  // null once stopped
  boost::asio::steady_timer timer_;
  Clock::time_point at_ = Clock::time_point::max();
  Clock::time_point armedFor_ = Clock::time_point::max();
  bool passed_ = false;
};

/// A connection's deadline and its watchdog, for as long as this lives: whichever way the
/// connection's task ends (a return, an exception, its frame destroyed), the watchdog ends with it
/// and never reaches the socket again. Declared after the socket it guards, so that it goes first.
class ScopedDeadline {
 public:
  /// Starts the watchdog for `socket` in `tasks`, on `strand`: the strand of every operation on
  /// the socket. No deadline is set yet.
  ScopedDeadline(boost::asio::ip::tcp::socket& socket, const boost::asio::any_io_executor& strand,
                 TaskGroup& tasks);
  ~ScopedDeadline() { deadline_->stop(); }
  ScopedDeadline(const ScopedDeadline&) = delete;
  ScopedDeadline& operator=(const ScopedDeadline&) = delete;

  Deadline* operator->() const noexcept { return deadline_.get(); }

 private:
  // Shared with the watchdog, which may wake once more after the owner has gone.
  std::shared_ptr<Deadline> deadline_;
};

}  // namespace vrx
