#include "api/https_server.h"

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <tuple>

#include "api/connection_loop.h"
#include "common/accept_loop.h"
#include "common/address.h"
#include "common/asio_util.h"
#include "common/deadline.h"
#include "common/file.h"
#include "common/log.h"
#include "platform/net.h"

// GCC 12 at -O2 pairs a coroutine frame's class-specific operator delete with the global operator
// new after inlining, and warns; Asio allocates and frees the frame with its own matching pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vrx::api {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Our close_notify goes out at once; the peer's answer is not worth waiting for.
constexpr std::chrono::milliseconds kCloseNotifyWait{100};

bool negotiatedHttp2(TlsStream& stream) {
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &protocol, &length);
  return std::string_view(reinterpret_cast<const char*>(protocol), length) == "h2";
}

// Counts a connection in `counter` while it lives in a scope.
struct Counted {
  explicit Counted(std::atomic<std::size_t>& c) : counter(c) { ++counter; }
  ~Counted() { --counter; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  std::atomic<std::size_t>& counter;
};

}  // namespace

struct HttpsServer::Connection {
  Connection(tcp::socket socket, ssl::context& tls, std::string remote,
             const asio::any_io_executor& strand, TaskGroup& tasks)
      : stream(std::move(socket), tls),
        remoteAddr(std::move(remote)),
        deadline(stream.next_layer(), strand, tasks) {}

  TlsStream stream;
  std::string remoteAddr;
  ScopedDeadline deadline;  // after the stream: its watchdog ends before the socket goes
};

HttpsServer::HttpsServer(asio::any_io_executor executor, Handler handler,
                         config::HTTPSettings settings, Events events)
    : executor_(std::move(executor)),
      handler_(std::move(handler)),
      settings_(settings),
      events_(std::move(events)),
      failure_(executor_, 1),
      budget_(settings_.MaxConnections) {}

std::optional<tcp::endpoint> HttpsServer::ListenEndpoint() const {
  const std::lock_guard lock(mu_);
  if (!listening_ || shuttingDown_) return std::nullopt;
  return endpoint_;
}

ConnectionCounts HttpsServer::Connections() const {
  return ConnectionCounts{.Open = open_.load(), .Idle = idle_.load()};
}

Result<void> HttpsServer::ListenAndServeTLS(std::string_view address,
                                            std::shared_ptr<ssl::context> tls,
                                            const std::string& certFile, const std::string& keyFile,
                                            const ListeningHook& listening) {
  const auto announce = [&](std::string_view shown) {
    if (listening) listening(shown);
  };
  const std::lock_guard lock(mu_);
  if (shuttingDown_) {
    announce(address);
    return {};
  }
  // Loaded here, and again only when the owner asks for it (a reload). First of all: a pair that
  // does not load ends the start before anything listens or says it does.
  if (auto loaded = UseKeyPair(std::move(tls), certFile, keyFile); !loaded) return loaded;

  const auto endpoint = net::ParseListenAddress(address);
  if (!endpoint) {
    announce(address);
    return Fail(endpoint.error().Wrap("listen tcp {}: ", address));
  }
  auto acceptor = std::make_shared<tcp::acceptor>(executor_);
  error_code ec;
  ec = platform::Listen(*acceptor, *endpoint);
  if (!ec) endpoint_ = acceptor->local_endpoint(ec);
  if (ec) {
    announce(address);
    return Fail(Error::FromCode(ec).Wrap("listen tcp {}: ", address));
  }
  announce(net::ShownAddress(address, endpoint_));

  listening_ = true;
  accepting_.Spawn(asio::make_strand(executor_), acceptLoop(std::move(acceptor)));
  return {};
}

asio::awaitable<Error> HttpsServer::Failure() {
  auto self = shared_from_this();
  auto [ec, why] = co_await failure_.async_receive(kAwait);
  if (ec) co_return Errorf("{}", ec.message());  // cancelled: the caller is no longer asking
  co_return Errorf("{}", why);
}

Result<void> HttpsServer::UseKeyPair(std::shared_ptr<ssl::context> tls, const std::string& certFile,
                                     const std::string& keyFile) {
  const auto cert = fs::ReadFile(certFile);
  if (!cert) return Fail(cert.error());
  const auto key = fs::ReadFile(keyFile);
  if (!key) return Fail(key.error());
  error_code ec;
  tls->use_certificate_chain(asio::buffer(*cert), ec);
  if (ec) return Fail(Error::FromCode(ec).Wrap("load certificate {}: ", certFile));
  tls->use_private_key(asio::buffer(*key), ssl::context::pem, ec);
  if (ec) return Fail(Error::FromCode(ec).Wrap("load key {}: ", keyFile));
  if (SSL_CTX_check_private_key(tls->native_handle()) != 1) {
    return Fail(Errorf("tls: private key does not match public key"));
  }
  if (events_.KeyPairLoaded) events_.KeyPairLoaded(tls->native_handle());
  const std::lock_guard lock(tlsMu_);
  tls_ = std::move(tls);
  return {};
}

std::shared_ptr<ssl::context> HttpsServer::CurrentTLS() const {
  const std::lock_guard lock(tlsMu_);
  return tls_;
}

asio::awaitable<void> HttpsServer::acceptLoop(std::shared_ptr<tcp::acceptor> acceptor) {
  auto self = shared_from_this();
  try {
    co_await AcceptLoop(*acceptor,
                        AcceptHandlers{
                            .Failed =
                                [this](const error_code& ec, std::chrono::milliseconds pause) {
                                  if (events_.AcceptFailed) events_.AcceptFailed();
                                  log::Printf("api: accept error: {}; retrying in {}ms",
                                              ec.message(), pause.count());
                                },
                            .Accepted =
                                [&](tcp::socket socket, const tcp::endpoint& peer) {
                                  // Past the bound the socket closes here, before it costs more.
                                  auto place = budget_.TryTake();
                                  if (!place) {
                                    if (events_.ConnectionRefused) events_.ConnectionRefused();
                                    return;
                                  }
                                  // Each connection keeps the context it began with, also
                                  // when a reload puts another in place.
                                  tasks_.Spawn(asio::make_strand(executor_),
                                               serve(std::move(socket), net::FormatEndpoint(peer),
                                                     CurrentTLS(), std::move(*place)));
                                },
                        });
  } catch (const std::exception& e) {
    (void)failure_.try_send(error_code{}, e.what());
  }
  const std::lock_guard lock(mu_);
  listening_ = false;
}

asio::awaitable<void> HttpsServer::serve(tcp::socket socket, std::string remoteAddr,
                                         std::shared_ptr<ssl::context> tls,
                                         ConnectionBudget::Place place) {
  auto self = shared_from_this();
  // Given back before `self` lets the server go, not with the parameters after it.
  const ConnectionBudget::Place held = std::move(place);
  const Counted open(open_);
  // Responses go out whole; waiting to coalesce their last segment only meets the client's
  // delayed acknowledgement and stalls every large answer by tens of milliseconds.
  error_code noDelayError;
  socket.set_option(tcp::no_delay(true), noDelayError);
  const auto strand = co_await asio::this_coro::executor;

  // A connection that has sent nothing yet is idle: a stop closes it. Once its hello has begun,
  // the handshake is a request coming, and a stop lets it finish within the read time. Until
  // then the connection is its socket alone: the TLS state and its buffers (tens of KiB) come
  // with the first byte, so that connections that never speak cost next to nothing.
  const auto handshakeEnd = SteadyClock::now() + settings_.ReadTimeout;
  error_code ec;
  bool silent = false;
  {
    const ScopedDeadline hello(socket, strand, tasks_);
    hello->At(handshakeEnd);
    const Counted idle(idle_);
    std::tie(ec) = co_await socket.async_wait(tcp::socket::wait_read, kAwait);
    silent = hello->Passed();
  }
  if (silent) {
    handshakeFailed(remoteAddr, asio::error::timed_out);
    co_return;
  }
  if (ec) co_return;
  Connection conn(std::move(socket), *tls, std::move(remoteAddr), strand, tasks_);
  conn.deadline->At(handshakeEnd);
  std::tie(ec) =
      co_await conn.stream.async_handshake(ssl::stream_base::server, AwaitUncancellable());
  if (ec) {
    handshakeFailed(conn.remoteAddr, conn.deadline->Passed() ? asio::error::timed_out : ec);
  } else {
    // The handshake's deadline ends here; the session keeps its own.
    conn.deadline->Clear();
    const auto protocol = negotiatedHttp2(conn.stream) ? Protocol::Http2 : Protocol::Http1;
    const bool orderly = co_await ServeConnection(protocol, conn.stream, conn.remoteAddr, handler_,
                                                  settings_, idle_);
    co_await close(conn, orderly);
  }
  error_code ignored;
  conn.stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  conn.stream.next_layer().close(ignored);
}

void HttpsServer::handshakeFailed(const std::string& remoteAddr, const error_code& ec) const {
  if (events_.TLSHandshakeFailed) events_.TLSHandshakeFailed();
  log::Printf("api: TLS handshake error from {}: {}", remoteAddr, ec.message());
}

asio::awaitable<void> HttpsServer::close(Connection& conn, bool gracefully) {
  // Once the deadline has cut the connection its watchdog is gone, and nothing would bound the
  // wait for the peer's close_notify.
  if (!gracefully || conn.deadline->Passed()) co_return;
  conn.deadline->After(kCloseNotifyWait);
  co_await conn.stream.async_shutdown(AwaitUncancellable());
}

asio::awaitable<Result<void>> HttpsServer::Shutdown(SteadyClock::time_point deadline) {
  auto self = shared_from_this();
  {
    const std::lock_guard lock(mu_);
    shuttingDown_ = true;
  }
  // First the accept task closes the listener; then idle connections close, and requests under
  // way finish.
  accepting_.Cancel();
  const bool closed = co_await accepting_.Wait(deadline);
  tasks_.Cancel();
  if (!closed || !co_await tasks_.Wait(deadline)) {
    co_return Fail(Errorf("context deadline exceeded"));
  }
  co_return Result<void>{};
}

}  // namespace vrx::api
