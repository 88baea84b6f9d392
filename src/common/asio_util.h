#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vrx {

/// The completion token of this code base: results (error first) as a tuple, never an exception.
inline constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);

/// `kAwait` for an operation that a cancelled task still finishes: a request in progress during
/// a graceful stop, a watchdog whose connection lives on. Only its own deadline or a close ends it.
inline auto AwaitUncancellable() {
  return boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), kAwait);
}

/// Whether the calling task has been cancelled (see `TaskGroup::Cancel`), asked between
/// operations.
inline boost::asio::awaitable<bool> Cancelled() {
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace vrx
