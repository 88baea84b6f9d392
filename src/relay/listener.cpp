// The mesh listener: Start/Stop, the accept task and one task per mesh connection.
#include "relay/listener.h"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <span>
#include <vector>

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
  tcp::socket socket;
  std::shared_ptr<Deadline> deadline;
};

// The read buffer of the calling I/O thread. A connection uses it only between resuming and its
// next suspension, so no two connections ever share it at once.
std::span<char> threadReadBuffer() {
  thread_local std::vector<char> buffer(MaxFrameSize);
  return buffer;
}

// One read of at most `limit` bytes, under the connection's deadline. Waiting for readability and
// then reading lets the bytes land in the buffer of the thread that resumed, so an idle connection
// holds no buffer at all. The bytes are valid until the caller's next suspension. `speculative`
// first tries the read at once: after a read that filled the buffer, more is usually waiting.
asio::awaitable<Result<std::span<const char>>> readOnce(Connection& conn, std::size_t limit,
                                                        bool speculative = false) {
  for (bool wait = !speculative;; wait = true) {
    if (wait) {
      auto [waitError] = co_await conn.socket.async_wait(tcp::socket::wait_read, kAwait);
      if (conn.deadline->Passed())
        co_return Fail(Error::FromCode(error_code(asio::error::timed_out)));
      if (waitError) co_return Fail(Error::FromCode(waitError));
    }
    // Only now, after the last suspension, is it known which thread's buffer to use.
    const std::span<char> buffer = threadReadBuffer().first(limit);
    error_code ec;
    const std::size_t n = conn.socket.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) co_return Fail(Error::FromCode(ec));
    co_return buffer.first(n);
  }
}

// Reads tried at once in a row before a connection waits its turn again, so that one busy node
// cannot keep an I/O thread from the others.
constexpr unsigned kSpeculativeReads = 8;

// The data phase: every read is a frame, until the node goes quiet, closes, or the relay stops.
asio::awaitable<void> serveNode(Server& server, const Context& ctx, Connection& conn,
                                const std::string& nodeID, const std::string& remoteAddr,
                                std::chrono::steady_clock::duration readTimeout) {
  conn.deadline->Clear();
  log::Printf("relay: node {} authenticated from {}", nodeID, remoteAddr);

  unsigned inARow = 0;  // reads tried at once since the last wait
  bool full = false;    // the last read filled the buffer
  while (!ctx.Cancelled()) {
    conn.deadline->After(readTimeout);
    const bool speculative = full && inARow < kSpeculativeReads;
    inARow = speculative ? inARow + 1 : 0;
    const auto frame = co_await readOnce(conn, MaxFrameSize, speculative);
    if (!frame) {
      log::Printf("relay: read error from {}: {}", nodeID, frame.error());
      co_return;
    }
    full = frame->size() == MaxFrameSize;
    server.accountFrame(nodeID, frame->size());
  }
}

}  // namespace

Result<void> Server::Start(const Context& ctx, std::string_view address) {
  const std::unique_lock lock(mu_);
  if (running_) return {};

  const auto failed = [&](const Error& cause) {
    return Fail(cause.Wrap("relay: listen failed on {}: ", address));
  };
  const auto endpoint = net::ParseListenAddress(address);
  if (!endpoint) return failed(endpoint.error());

  auto listener = std::make_shared<Listener>(executor_);
  error_code ec;
  ec = platform::Listen(listener->acceptor, *endpoint);
  if (!ec) listener->endpoint = listener->acceptor.local_endpoint(ec);
  if (ec) return failed(Error::FromCode(ec));

  listener_ = listener;
  startedAt_ = options_.Clock();
  running_ = true;
  auto [childCtx, cancel] = Context::WithCancel(ctx);
  cancel_ = std::move(cancel);
  // The caller's cancellation ends the stale-node task; the accept task ends after its pending
  // accept, and connections between two reads.
  childCtx.OnCancel([weak = std::weak_ptr(listener)] {
    if (auto l = weak.lock()) l->tasks.Cancel();
  });

  log::Printf("relay: listening for mesh connections on {} (node_id={})",
              net::ShownAddress(address, listener->endpoint), nodeID_);
  listener->tasks.Spawn(asio::make_strand(executor_), acceptLoop(childCtx, listener));
  listener->tasks.Spawn(asio::make_strand(executor_), heartbeatLoop(childCtx));
  return {};
}

void Server::Stop() {
  const std::unique_lock lock(mu_);
  if (!running_) return;
  running_ = false;
  cancel_();
  listener_->Close();
  log::Printf("relay: server stopped (served {} nodes)", nodes_.size());
}

asio::awaitable<void> Server::acceptLoop(Context ctx, std::shared_ptr<Listener> listener) {
  auto self = shared_from_this();
  co_await AcceptLoop(listener->acceptor, listener->mu,
                      AcceptHandlers{
                          .Stopped = [&] { return ctx.Cancelled(); },
                          .Failed =
                              [](const error_code& ec, std::chrono::milliseconds /*pause*/) {
                                log::Printf("relay: accept error: {}", ec.message());
                              },
                          .Accepted =
                              [&](tcp::socket socket, const tcp::endpoint& peer) {
                                connections_.Spawn(asio::make_strand(executor_),
                                                   handleConnection(ctx, std::move(socket),
                                                                    net::FormatEndpoint(peer)));
                              },
                      });
}

asio::awaitable<void> Server::handleConnection(Context ctx, tcp::socket socket,
                                               std::string remoteAddr) {
  auto self = shared_from_this();
  log::Printf("relay: new connection from {}", remoteAddr);

  const auto strand = co_await asio::this_coro::executor;
  Connection conn{.socket = std::move(socket), .deadline = nullptr};
  conn.deadline = Deadline::Watch(conn.socket, strand, connections_);
  // Every way out stops the watchdog and closes the connection, the node's removal coming first.
  struct Closer {
    Connection& conn;
    ~Closer() {
      conn.deadline->Stop();
      error_code ignored;
      conn.socket.shutdown(tcp::socket::shutdown_both, ignored);
      conn.socket.close(ignored);
    }
  } closer{conn};

  error_code ec;
  conn.socket.non_blocking(true, ec);
  if (ec) {
    log::Printf("relay: deadline error for {}: {}", remoteAddr, ec.message());
    co_return;
  }
  conn.deadline->After(options_.HandshakeTimeout);

  const auto handshake = co_await readOnce(conn, HandshakeBufferSize);
  if (!handshake) {
    log::Printf("relay: handshake read failed from {}: {}", remoteAddr, handshake.error());
    co_return;
  }
  if (handshake->size() < NodeIDSize) {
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
  if (auto added = addNode(std::move(node)); !added) {
    log::Printf("relay: cannot add node {}: {}", nodeID, added.error());
    co_return;
  }
  // Removal comes only when the task ends on its own: a task dropped unfinished at process exit
  // leaves the registry, the log and the hooks alone.
  co_await serveNode(*this, ctx, conn, nodeID, remoteAddr, options_.HeartbeatTimeout);
  removeNode(nodeID);
}

}  // namespace vrx::relay
