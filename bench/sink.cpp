// The baseline of the ingest benchmark: a TCP server that reads and discards, with the relay's
// read size and thread count and nothing else. Prints the bytes it read when stopped.
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <thread>
#include <vector>

#include "common/address.h"
#include "common/asio_util.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::atomic<std::uint64_t> received{0};
std::atomic<int> open{0};
std::atomic<bool> stopping{false};

// Stopped, the sink still reads every connection to its end, so that what it reports is all that
// was sent.
void finishIfDone(asio::io_context& io) {
  if (stopping.load() && open.load() == 0) io.stop();
}

asio::awaitable<void> drain(tcp::socket socket, asio::io_context& io) {
  std::vector<char> buffer(65599);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), vrx::kAwait);
    if (ec) break;
    received.fetch_add(n, std::memory_order_relaxed);
  }
  open.fetch_sub(1);
  finishIfDone(io);
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, asio::io_context& io) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(vrx::kAwait);
    if (ec) co_return;
    open.fetch_add(1);
    asio::co_spawn(acceptor.get_executor(), drain(std::move(socket), io), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto endpoint = vrx::net::ParseListenAddress(argc > 1 ? argv[1] : "127.0.0.1:15355");
  if (!endpoint) {
    std::fprintf(stderr, "sink: %s\n", endpoint.error().Message().c_str());
    return 2;
  }
  asio::io_context io;
  tcp::acceptor acceptor(io, *endpoint, true);
  asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&](auto, int) {
    stopping = true;
    acceptor.close();
    finishIfDone(io);
  });
  asio::co_spawn(io, acceptLoop(acceptor, io), asio::detached);
  std::fprintf(stderr, "sink: listening on %s\n", argc > 1 ? argv[1] : "127.0.0.1:15355");
  const unsigned n = std::max(2U, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < n; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  std::printf("sink: bytes=%llu\n", static_cast<unsigned long long>(received.load()));
  return 0;
}
