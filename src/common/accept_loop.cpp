#include "common/accept_loop.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/asio_util.h"

namespace vrx {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::chrono::milliseconds kPauseFirst{5};
constexpr std::chrono::milliseconds kPauseMax{1000};

}  // namespace

asio::awaitable<void> AcceptLoop(tcp::acceptor& acceptor, std::mutex& mu, AcceptHandlers handlers) {
  asio::steady_timer pauseTimer(co_await asio::this_coro::executor);
  auto pause = std::chrono::milliseconds::zero();
  while (!handlers.Stopped() && !co_await Cancelled()) {
    tcp::endpoint peer;
    const asio::any_io_executor socketExecutor =
        handlers.SocketExecutor ? handlers.SocketExecutor() : acceptor.get_executor();
    auto [ec, socket] = co_await InitiateUnder<void(error_code, tcp::socket)>(
        mu, [&](auto handler) { acceptor.async_accept(socketExecutor, peer, std::move(handler)); });
    if (ec) {
      if (handlers.Stopped() || co_await Cancelled()) co_return;
      pause = std::clamp(pause * 2, kPauseFirst, kPauseMax);
      handlers.Failed(ec, pause);
      pauseTimer.expires_after(pause);
      co_await pauseTimer.async_wait(kAwait);
      continue;
    }
    pause = std::chrono::milliseconds::zero();
    handlers.Accepted(std::move(socket), peer);
  }
}

}  // namespace vrx
