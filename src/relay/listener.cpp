// The mesh listener: Start/Stop, the accept task and one task per mesh connection.
#include "relay/listener.h"

#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <span>
#include <tuple>

#include "common/accept_loop.h"
#include "common/address.h"
#include "common/asio_util.h"
#include "common/deadline.h"
#include "common/log.h"
#include "platform/net.h"

namespace vrx::relay {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// One mesh connection: its socket and the socket's deadline.
struct Connection {
  Connection(tcp::socket s, const asio::any_io_executor& strand, TaskGroup& tasks)
      : socket(std::move(s)), deadline(socket, strand, tasks) {}

  tcp::socket socket;
  ScopedDeadline deadline;  // after the socket: its watchdog ends before the socket goes
};

// The handshake buffer of the calling I/O thread. A connection uses it only between resuming and
// its next suspension, so no two connections ever share it at once, and a connection waiting for
// its handshake holds no buffer at all.
std::span<char> threadHandshakeBuffer() {
  thread_local std::array<char, HandshakeBufferSize> buffer{};
  return buffer;
}

// The handshake: one read of at most HandshakeBufferSize bytes, under the connection's deadline.
// The bytes are valid until the caller's next suspension.
asio::awaitable<Result<std::span<const char>>> readHandshake(Connection& conn) {
  for (;;) {
    auto [waitError] = co_await conn.socket.async_wait(tcp::socket::wait_read, kAwait);
    if (conn.deadline->Passed())
      co_return Fail(Error::FromCode(error_code(asio::error::timed_out)));
    if (waitError) co_return Fail(Error::FromCode(waitError));
    // Only now, after the last suspension, is it known which thread's buffer to use.
    const std::span<char> buffer = threadHandshakeBuffer();
    error_code ec;
    const std::size_t n = conn.socket.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) co_return Fail(Error::FromCode(ec));
    co_return buffer.first(n);
  }
}

// Frames read in a row, at most, before a connection lets the others on its thread go first.
constexpr unsigned kReadsInARow = 8;

// The data phase: every read is a frame, until the node goes quiet, closes, or the relay stops.
// Only the count of a frame's bytes is ever used, so the platform may drop them unread. The
// frames waiting are read at once and accounted together. A full read leaves more waiting, as a
// rule: then the connection only lets the others on its thread go first, and reads on without a
// readiness wait (which costs a system call to re-arm); a short read means the socket is drained.
// Returns how it ended: nothing when stopped, or the read error.
asio::awaitable<error_code> readFrames(Server& server, Connection& conn,
                                       const Server::Sender& sender,
                                       std::chrono::steady_clock::duration readTimeout) {
  // A stop cancels the task: the wait for the next frame ends at once, a read under way first
  // finishes and is counted.
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  const auto stopped = [&] { return cancellation.cancelled() != asio::cancellation_type::none; };
  bool drained = true;
  while (!stopped()) {
    // Moved on every round, waiting or not: a node that streams without a pause for longer
    // than the time-out is not silent.
    conn.deadline->After(readTimeout);
    error_code ec;
    if (drained) {
      std::tie(ec) = co_await conn.socket.async_wait(tcp::socket::wait_read, kAwait);
      if (conn.deadline->Passed()) ec = asio::error::timed_out;
    } else {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;
    drained = true;
    while (!ec && frames < kReadsInARow) {
      const std::size_t n = platform::DiscardSome(conn.socket, MaxFrameSize, ec);
      if (ec) break;
      ++frames;
      bytes += n;
      drained = n < MaxFrameSize;
      if (drained) break;
    }
    if (frames > 0) server.account(sender, frames, bytes);
    if (stopped()) break;
    if (ec && ec != asio::error::would_block) co_return ec;
  }
  co_return error_code{};
}

// What a kick does to a connection, from its own strand: the reads end at once, on either engine
// (a ring's stream is cancelled through `signal`, a readiness wait is cancelled, and a read sees
// the end of stream).
struct KickState {
  explicit KickState(tcp::socket& s) : socket(&s) {}

  tcp::socket* socket;  // null once the connection closes
  bool kicked = false;
  asio::cancellation_signal signal;

  static Server::ConnectionCloser Closer(std::shared_ptr<KickState> state,
                                         asio::any_io_executor strand) {
    return [state = std::move(state), strand = std::move(strand)] {
      asio::post(strand, [state] {
        state->kicked = true;
        if (state->socket == nullptr) return;
        state->signal.emit(asio::cancellation_type::terminal);
        error_code ignored;
        state->socket->shutdown(tcp::socket::shutdown_receive, ignored);
        state->socket->cancel(ignored);
      });
    };
  }
};

// The data phase on a ring: the ring counts and drops the frames, and hands their counts to the
// relay batch by batch; the connection only waits for the end. A stop cancels the wait, and the
// ring ends the stream after a read under way.
asio::awaitable<error_code> discardOnRing(Server::RingCounter& counter, Connection& conn,
                                          platform::DiscardRing& ring, const Server::Sender& sender,
                                          std::chrono::steady_clock::duration readTimeout,
                                          asio::cancellation_signal& kick) {
  if (co_await Cancelled()) co_return error_code{};
  // The stream is bound to the kick's signal, and a stop is passed on to it: either ends it.
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot stop = cancellation.slot();
  stop.assign([&kick](asio::cancellation_type type) { kick.emit(type); });
  struct Unhook {
    asio::cancellation_slot& slot;
    ~Unhook() { slot.clear(); }
  } unhook{stop};
  auto [ec] = co_await ring.AsyncDiscard(conn.socket, counter, &sender, readTimeout,
                                         asio::bind_cancellation_slot(kick.slot(), kAwait));
  if (ec == asio::error::operation_aborted) co_return error_code{};
  co_return ec;
}

// The data phase, on whichever engine; returns why it ended.
asio::awaitable<DisconnectCause> serveNode(Server& server, Connection& conn,
                                           platform::DiscardRing* ring,
                                           const Server::Sender& sender,
                                           const std::string& remoteAddr,
                                           std::chrono::steady_clock::duration readTimeout,
                                           KickState& kick) {
  conn.deadline->Clear();
  const std::string& nodeID = sender.NodeID();
  log::Printf("relay: node {} authenticated from {}", nodeID, remoteAddr);
  const error_code ec = ring != nullptr ? co_await discardOnRing(server.ringCounter(), conn, *ring,
                                                                 sender, readTimeout, kick.signal)
                                        : co_await readFrames(server, conn, sender, readTimeout);
  // A kicked node was logged and removed by the kick.
  if (kick.kicked) co_return DisconnectCause::Kicked;
  if (!ec) co_return DisconnectCause::Shutdown;
  log::Printf("relay: read error from {}: {}", nodeID, Error::FromCode(ec));
  if (ec == asio::error::eof) co_return DisconnectCause::EndOfStream;
  // The read deadline is the heartbeat time-out: the node went silent.
  if (ec == asio::error::timed_out) co_return DisconnectCause::Stale;
  co_return DisconnectCause::ReadError;
}

// Makes on each executor's context what its sockets and timers stand on: the reactor, with its
// descriptors (an epoll set, an eventfd, a timerfd), and on Windows the timer thread. A context
// makes them for its first socket, and the accept loop makes each connection's socket before the
// connection comes, so otherwise a context's first connection would make them while accepting,
// where a failure (no descriptors left) throws out of the loop and ends the relay.
Result<void> makeContextServices(const std::vector<asio::any_io_executor>& executors) {
  try {
    for (const auto& executor : executors) {
      const tcp::socket socket(executor);
      const asio::steady_timer timer(executor);
    }
  } catch (const boost::system::system_error& e) {
    return Fail(Error::FromCode(e.code()));
  }
  return {};
}

}  // namespace

Result<void> Server::Start(std::string_view address) {
  const std::unique_lock lock(mu_);
  if (running_) return {};

  const auto failed = [&](const Error& cause) {
    return Fail(cause.Wrap("relay: listen failed on {}: ", address));
  };
  const auto endpoint = net::ParseListenAddress(address);
  if (!endpoint) return failed(endpoint.error());
  if (auto made = makeContextServices(options_.ConnectionExecutors); !made) {
    return failed(made.error());
  }

  auto run = std::make_shared<Run>(executor_);
  error_code ec;
  ec = platform::Listen(run->acceptor, *endpoint);
  if (!ec) run->endpoint = run->acceptor.local_endpoint(ec);
  if (ec) return failed(Error::FromCode(ec));

  run_ = run;
  startedAt_ = options_.Clock();
  running_ = true;
  log::Printf("relay: listening for mesh connections on {} (node_id={})",
              net::ShownAddress(address, run->endpoint), nodeID_);
  run->tasks.Spawn(asio::make_strand(executor_), acceptLoop(run));
  run->tasks.Spawn(asio::make_strand(executor_), heartbeatLoop());
  return {};
}

void Server::Stop() {
  const std::unique_lock lock(mu_);
  if (!running_) return;
  running_ = false;
  run_->tasks.Cancel();
  log::Printf("relay: server stopped (served {} nodes)", nodes_.size());
}

asio::awaitable<bool> Server::Wait(std::chrono::steady_clock::time_point deadline) const {
  std::shared_ptr<Run> run;
  {
    const std::shared_lock lock(mu_);
    run = run_;
  }
  if (!run) co_return true;
  co_return co_await run->tasks.Wait(deadline);
}

asio::awaitable<void> Server::acceptLoop(std::shared_ptr<Run> run) {
  auto self = shared_from_this();
  // Where the connection being accepted goes: set for each accept, read once it is taken.
  ConnectionPlace place;
  // Named, not a temporary of the co_await: g++ 12 destroys such temporaries twice.
  AcceptHandlers handlers{
      .Failed =
          [this](const error_code& ec, std::chrono::milliseconds /*pause*/) {
            counters_.AcceptErrors.Add();
            log::Printf("relay: accept error: {}", ec.message());
          },
      .SocketExecutor =
          [this, &place] {
            place = connectionPlace();
            return place.executor;
          },
      .Accepted =
          [this, &run, &place](tcp::socket socket, const tcp::endpoint& peer) {
            const auto executor = socket.get_executor();
            run->tasks.Spawn(executor,
                             handleConnection(run, std::move(socket), net::FormatEndpoint(peer),
                                              place.shard, place.ring));
          },
  };
  co_await AcceptLoop(run->acceptor, handlers);
}

Server::ConnectionPlace Server::connectionPlace() {
  const auto& executors = options_.ConnectionExecutors;
  const auto& rings = options_.Rings;
  const std::size_t i = nextExecutor_.fetch_add(1, std::memory_order_relaxed);
  return {.executor = executors.empty() ? asio::any_io_executor(asio::make_strand(executor_))
                                        : executors[i % executors.size()],
          .shard = i % shardCount_,
          .ring = rings.empty() ? nullptr : rings[i % rings.size()].get()};
}

asio::awaitable<void> Server::handleConnection(std::shared_ptr<Run> run, tcp::socket socket,
                                               std::string remoteAddr, std::size_t shard,
                                               platform::DiscardRing* ring) {
  auto self = shared_from_this();
  log::Printf("relay: new connection from {}", remoteAddr);

  const auto strand = co_await asio::this_coro::executor;
  Connection conn(std::move(socket), strand, run->tasks);
  // Every way out closes the connection, the node's removal coming first.
  struct Closer {
    Connection& conn;
    ~Closer() {
      error_code ignored;
      conn.socket.shutdown(tcp::socket::shutdown_both, ignored);
      conn.socket.close(ignored);
    }
  } closer{conn};
  const auto kick = std::make_shared<KickState>(conn.socket);
  struct ForgetSocket {
    KickState& state;
    ~ForgetSocket() { state.socket = nullptr; }
  } forgetSocket{*kick};

  error_code ec;
  conn.socket.non_blocking(true, ec);
  if (ec) {
    log::Printf("relay: deadline error for {}: {}", remoteAddr, ec.message());
    co_return;
  }
  conn.deadline->After(options_.HandshakeTimeout);

  const auto handshake = co_await readHandshake(conn);
  // Stopped before it had a node: nothing to count or remove.
  if (co_await Cancelled()) co_return;
  if (!handshake) {
    counters_.Handshakes.Add(handshake.error().Is(error_code(asio::error::timed_out))
                                 ? HandshakeOutcome::TimedOut
                                 : HandshakeOutcome::ReadError);
    log::Printf("relay: handshake read failed from {}: {}", remoteAddr, handshake.error());
    co_return;
  }
  if (handshake->size() < NodeIDSize) {
    counters_.Handshakes.Add(HandshakeOutcome::TooShort);
    log::Printf("relay: handshake too short from {} ({} bytes)", remoteAddr, handshake->size());
    co_return;
  }
  // The bytes are this thread's only until the next suspension: take the ID out now.
  const std::string nodeID(handshake->data(), NodeIDSize);

  ConnectedNode node;
  node.NodeID = nodeID;
  node.RemoteAddr = remoteAddr;
  node.State = StateActive;
  node.ConnectedAt = options_.Clock();
  node.LastSeen = options_.Clock();
  node.Transport = "tcp";
  auto added = registerNode(std::move(node), KickState::Closer(kick, strand));
  if (!added) {
    counters_.Handshakes.Add(added.error().Is(ErrMaxNodesReached) ? HandshakeOutcome::Full
                                                                  : HandshakeOutcome::DuplicateID);
    log::Printf("relay: cannot add node {}: {}", nodeID, added.error());
    co_return;
  }
  counters_.Handshakes.Add(HandshakeOutcome::Registered);
  // The connection's frames are counted on its thread's shard, into its node's counters.
  const Sender sender(nodeID, shard, std::move(*added));
  const DisconnectCause cause =
      co_await serveNode(*this, conn, ring, sender, remoteAddr, options_.HeartbeatTimeout, *kick);
  // Already gone when the stale-node check came first; that check counted it. A kicked node was
  // removed by the kick, and may be registered again by now on a connection of its own.
  if (cause != DisconnectCause::Kicked && removeNode(nodeID)) counters_.Disconnects.Add(cause);
}

}  // namespace vrx::relay
