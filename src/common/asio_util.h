#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <utility>

namespace vrx {

/// The completion token of this code base: results (error first) as a tuple, never an exception.
inline constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);

/// Starts an asynchronous operation while holding `mu`. For I/O objects that another thread may
/// close at the same moment (a listener that a stop closes while the accept task starts its next
/// accept): both happen under the same mutex, the completion runs without it.
template <class Signature, class Initiate>
auto InitiateUnder(std::mutex& mu, Initiate initiate) {
  return boost::asio::async_initiate<decltype(kAwait), Signature>(
      [&mu, initiate = std::move(initiate)](auto handler) mutable {
        const std::lock_guard lock(mu);
        initiate(std::move(handler));
      },
      kAwait);
}

}  // namespace vrx
