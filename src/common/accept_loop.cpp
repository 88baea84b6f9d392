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

asio::awaitable<void> AcceptLoop(tcp::acceptor& acceptor, AcceptHandlers handlers) {
  // Every way out closes the listener: a stop, and an exception on its way to the task's owner.
  struct Closer {
    tcp::acceptor& acceptor;
    ~Closer() {
      error_code ignored;
      acceptor.close(ignored);
    }
  } closer{acceptor};

  asio::steady_timer pauseTimer(co_await asio::this_coro::executor);
  auto pause = std::chrono::milliseconds::zero();
  while (!co_await Cancelled()) {
    tcp::endpoint peer;
    const asio::any_io_executor socketExecutor =
        handlers.SocketExecutor ? handlers.SocketExecutor() : acceptor.get_executor();
    auto [ec, socket] = co_await acceptor.async_accept(socketExecutor, peer, kAwait);
    // A connection that came with the stop is not served.
    if (co_await Cancelled()) co_return;
    if (ec) {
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
