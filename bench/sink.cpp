// The limit of the ingest benchmark: what a TCP server that only reads and counts can take on this
// machine. One epoll loop per usable CPU (the affinity mask, cut to a cgroup CPU quota; --threads
// sets another count), edge-triggered, 65599-byte reads. By default the bytes are
// discarded in the kernel (recv with MSG_TRUNC consumes them without a copy to user space);
// --copy reads them into a buffer instead, as a server that had to look at them would. --uring
// makes the same reads on io_uring instead of epoll, one ring per thread (bench/sink_uring.cpp).
//
//   sink [--uring] [--copy] [--threads N] [HOST:PORT]
//
// Once stopped (SIGINT or SIGTERM) it prints "sink: bytes=N reads=M". Stopped, the sink still reads
// every open connection to its end, so that what it reports is all that was sent.
#include "sink.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/address.h"
#include "platform/cpus.h"

namespace {

using vrx::bench::kReadSize;

constexpr unsigned kMaxThreads = 1024;

std::atomic<std::uint64_t> received{0};
std::atomic<std::uint64_t> readCount{0};
std::atomic<int> open{0};
std::atomic<bool> stopping{false};

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "sink: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// Reads `fd` until the kernel has no more for now; false once the connection has ended.
// `peerClosed`: the event said the peer's FIN is queued already, so no later edge will come.
bool drain(int fd, bool copy, char* buffer, bool peerClosed, std::uint64_t& count,
           std::uint64_t& reads) {
  for (;;) {
    const ssize_t n =
        copy ? ::recv(fd, buffer, kReadSize, 0) : ::recv(fd, nullptr, kReadSize, MSG_TRUNC);
    if (n > 0) {
      count += static_cast<std::uint64_t>(n);
      ++reads;
      // A short read emptied the queue: the next arrival, data or FIN, is a new edge.
      if (static_cast<std::size_t>(n) < kReadSize && !peerClosed) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;  // end of stream or an error
  }
}

void loop(int listener, bool copy) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) die("epoll_create1");
  // Every loop waits on the listener; EPOLLEXCLUSIVE wakes one of them per connection.
  epoll_event lev{.events = EPOLLIN | EPOLLEXCLUSIVE, .data = {.fd = listener}};
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &lev) < 0) die("epoll_ctl listener");
  std::vector<char> buffer(copy ? kReadSize : 0);
  std::array<epoll_event, 256> events{};
  std::uint64_t count = 0;
  std::uint64_t reads = 0;
  bool listening = true;
  for (;;) {
    if (stopping.load(std::memory_order_relaxed) && listening) {
      ::epoll_ctl(ep, EPOLL_CTL_DEL, listener, nullptr);
      listening = false;
    }
    if (!listening && open.load() == 0) break;
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    if (n < 0 && errno != EINTR) die("epoll_wait");
    for (int i = 0; i < n; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      const bool peerClosed =
          (events[static_cast<std::size_t>(i)].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
      if (fd == listener) {
        for (;;) {
          const int c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          open.fetch_add(1);
          epoll_event cev{.events = EPOLLIN | EPOLLRDHUP | EPOLLET, .data = {.fd = c}};
          if (::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev) < 0) die("epoll_ctl connection");
        }
        continue;
      }
      if (!drain(fd, copy, buffer.data(), peerClosed, count, reads)) {
        ::close(fd);
        open.fetch_sub(1);
      }
    }
  }
  received.fetch_add(count);
  readCount.fetch_add(reads);
  ::close(ep);
}

}  // namespace

int main(int argc, char** argv) {
  bool copy = false;
  bool uring = false;
  unsigned n = vrx::platform::UsableCPUs();
  std::string addr = "127.0.0.1:15355";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--copy") {
      copy = true;
    } else if (arg == "--uring") {
      uring = true;
    } else if (arg == "--threads") {
      const std::string_view value = i + 1 < argc ? argv[++i] : "";
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (value.empty() || ec != std::errc{} || end != value.data() + value.size() || n == 0 ||
          n > kMaxThreads) {
        std::fprintf(stderr, "sink: --threads: \"%.*s\" is not a count from 1 to %u\n",
                     static_cast<int>(value.size()), value.data(), kMaxThreads);
        return 2;
      }
    } else {
      addr = arg;
    }
  }
  const auto endpoint = vrx::net::ParseListenAddress(addr);
  if (!endpoint) {
    std::fprintf(stderr, "sink: %s\n", endpoint.error().Message().c_str());
    return 2;
  }

  // Signals go to this thread only, through sigwait; the loops never see them. A shell starts
  // background jobs with SIGINT ignored, and an ignored signal never reaches sigwait.
  std::signal(SIGINT, SIG_DFL);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const int listener =
      ::socket(endpoint->protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0) die("socket");
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(listener, endpoint->data(), static_cast<socklen_t>(endpoint->size())) < 0) die("bind");
  if (::listen(listener, SOMAXCONN) < 0) die("listen");
  // With port 0 the system picks one: run.py reads it from this line, so that a benchmark never
  // meets another one's load on a fixed port.
  boost::asio::ip::tcp::endpoint bound;
  socklen_t boundSize = static_cast<socklen_t>(bound.capacity());
  if (::getsockname(listener, bound.data(), &boundSize) < 0) die("getsockname");
  bound.resize(boundSize);
  std::fprintf(stderr, "sink: listening on %s (%s reads, %s, %u threads)\n",
               vrx::net::ShownAddress(addr, bound).c_str(), copy ? "copying" : "discarding",
               uring ? "io_uring" : "epoll", n);

  vrx::bench::SinkTotals totals;
  int sig = 0;
  if (uring) {
    vrx::bench::UringSink sink(listener, copy, n);
    sigwait(&stopSignals, &sig);
    sink.Stop();
    totals = sink.Join();
  } else {
    std::vector<std::thread> threads;
    threads.reserve(n);
    for (unsigned i = 0; i < n; ++i) threads.emplace_back(loop, listener, copy);
    sigwait(&stopSignals, &sig);
    stopping = true;
    for (auto& t : threads) t.join();
    totals = {received.load(), readCount.load()};
  }
  ::close(listener);
  std::printf("sink: bytes=%llu reads=%llu\n", static_cast<unsigned long long>(totals.bytes),
              static_cast<unsigned long long>(totals.reads));
  return 0;
}
