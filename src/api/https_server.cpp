#include "api/https_server.h"

#include <algorithm>
#include <array>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <tuple>

#include "api/http2_connection.h"
#include "api/request_head.h"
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
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Our close_notify goes out at once; the peer's answer is not worth waiting for.
constexpr std::chrono::milliseconds kCloseNotifyWait{100};

// Request bodies are read off the wire and dropped: no endpoint takes one, and nothing a client
// sends is kept beyond the head.
struct DiscardBody {
  struct value_type {};
  struct reader {
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>& /*head*/, value_type& /*body*/) {}
    void init(const boost::optional<std::uint64_t>& /*length*/, error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    void finish(error_code& ec) { ec = {}; }
  };
};

using RequestParser = http::request_parser<DiscardBody>;

RequestHead toHead(const http::request<DiscardBody>& head) {
  RequestHead out{
      .Method = head.method_string(), .Target = head.target(), .Version = head.version()};
  for (const auto& field : head) {
    out.Fields.Add(std::string_view(field.name_string()), std::string_view(field.value()));
  }
  return out;
}

http::response<http::string_body> toBeast(Response&& res, unsigned version, bool head,
                                          bool keepAlive) {
  http::response<http::string_body> out{static_cast<http::status>(res.Status), version};
  for (const auto& f : res.Header.Fields()) out.insert(f.Name, f.Value);
  out.set(http::field::date, HttpDate());
  const auto length = res.Body.size();
  if (!head) out.body() = std::move(res.Body);
  out.keep_alive(keepAlive);
  // A 304 has no content, and a length there would have to be the unchanged file's (RFC 9110,
  // 8.6): none is given.
  if (out.result() != http::status::not_modified) out.content_length(length);
  return out;
}

// Parses what `buffer` holds; need_more when the message goes on beyond it.
error_code feed(RequestParser& parser, beast::flat_buffer& buffer) {
  error_code ec;
  while (!parser.is_done() && buffer.size() > 0) {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec) return ec;
    if (used == 0) break;
  }
  if (!parser.is_done()) return http::error::need_more;
  return {};
}

// A response of the server itself, for a request the pipeline never saw or failed to answer; the
// connection closes after it.
http::response<http::string_body> plainAnswer(int status, unsigned version, bool head) {
  http::response<http::string_body> out{static_cast<http::status>(status), version};
  out.set(http::field::content_type, "text/plain; charset=utf-8");
  out.set(http::field::date, HttpDate());
  std::string text = RefusalText(status);
  const auto length = text.size();
  if (!head) out.body() = std::move(text);
  out.keep_alive(false);
  out.content_length(length);
  return out;
}

// Runs the handler; false when it threw, which is logged as on HTTP/2 and leaves `res` to be
// dropped.
bool handled(const Handler& handler, Response& res, const Request& req) {
  try {
    handler(res, req);
    return true;
  } catch (const std::exception& e) {
    log::Printf("api: task failed: {}", e.what());
    return false;
  }
}

bool negotiatedHttp2(TlsStream& stream) {
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &protocol, &length);
  return std::string_view(reinterpret_cast<const char*>(protocol), length) == "h2";
}

// What a failed read of a request leads to: nothing to answer (the peer left, went quiet, or the
// server cancelled the wait), or the status of the refusal. One table for the head and the body.
struct ReadFailure {
  error_code code;
  int status;  // 0: nothing to answer, the connection is dropped
};

int refusalFor(const error_code& ec, const RequestParser& parser,
               const beast::flat_buffer& buffer) {
  static const std::array<ReadFailure, 8> kTable{{
      {http::error::end_of_stream, 0},
      {http::error::partial_message, 0},
      {asio::error::eof, 0},
      {ssl::error::stream_truncated, 0},
      {asio::error::connection_reset, 0},
      {asio::error::operation_aborted, 0},
      {http::error::header_limit, 431},  // 414 instead while the first line has not ended
      {http::error::body_limit, 413},    // the announced or the sent length is too long
  }};
  const auto row = std::find_if(kTable.begin(), kTable.end(),
                                [&](const ReadFailure& r) { return r.code == ec; });
  if (row == kTable.end()) return 400;  // anything else the parser refused
  if (row->status != 431 || !parser.get().target().empty()) return row->status;
  // The head outgrew the limit: 414 when its first line had not ended, as then the target is
  // what is too long. The parser may have taken that line already, else it is still buffered.
  const std::string_view buffered(static_cast<const char*>(buffer.data().data()), buffer.size());
  return buffered.find('\n') != std::string_view::npos ? 431 : 414;
}

// Reads the head, parsing what `buffer` holds before asking the stream for more: a kept-alive
// client's request has mostly arrived whole with its first bytes. Within the request's deadline,
// whatever a stop says.
asio::awaitable<error_code> readHead(TlsStream& stream, beast::flat_buffer& buffer,
                                     RequestParser& parser) {
  error_code ec = feed(parser, buffer);
  if (ec == http::error::need_more && !parser.is_header_done()) {
    auto [e, n] = co_await http::async_read_header(stream, buffer, parser, AwaitUncancellable());
    ec = e;
  }
  if (ec == http::error::need_more) ec = {};
  co_return ec;
}

// Reads the body to its end (and drops it), after the go-ahead to a client that asked for one.
asio::awaitable<error_code> readBody(TlsStream& stream, beast::flat_buffer& buffer,
                                     RequestParser& parser) {
  if (parser.is_done()) co_return error_code{};
  const auto& head = parser.get();
  if (head.version() == 11 && head[http::field::expect].size() > 0 && buffer.size() == 0) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [e, n] = co_await asio::async_write(stream, asio::buffer(kContinue), AwaitUncancellable());
    if (e) co_return e;
  }
  auto [e, n] = co_await http::async_read(stream, buffer, parser, AwaitUncancellable());
  co_return e;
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
  ScopedDeadline deadline;    // after the stream: its watchdog ends before the socket goes
  beast::flat_buffer buffer;  // bytes read beyond the request in hand
};

// One request as read: either the request itself or the refusal it earned, or nothing at all.
struct HttpsServer::Incoming {
  std::optional<After> end;  // set when there is nothing to answer
  std::optional<Request> request;
  std::optional<int> refusal;
  unsigned version = 11;
  bool keepAlive = false;
  bool head = false;
  SteadyClock::time_point headersDone;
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
  } else if (negotiatedHttp2(conn.stream)) {
    // The handshake's deadline ends here; HTTP/2 keeps its own per stream.
    conn.deadline->Clear();
    const bool orderly =
        co_await ServeHttp2(conn.stream, conn.remoteAddr, handler_, settings_, idle_);
    co_await close(conn, orderly);
  } else {
    co_await serveHttp1(conn);
  }
  error_code ignored;
  conn.stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  conn.stream.next_layer().close(ignored);
}

void HttpsServer::handshakeFailed(const std::string& remoteAddr, const error_code& ec) const {
  if (events_.TLSHandshakeFailed) events_.TLSHandshakeFailed();
  log::Printf("api: TLS handshake error from {}: {}", remoteAddr, ec.message());
}

asio::awaitable<void> HttpsServer::serveHttp1(Connection& conn) {
  After next = After::NextRequest;
  for (bool first = true; next == After::NextRequest; first = false) {
    Incoming incoming = co_await readRequest(conn, first);
    next = incoming.end ? *incoming.end : co_await respond(conn, incoming);
  }
  co_await close(conn, next == After::CloseGracefully);
}

// Waiting for the first byte of the next request counts as idle: a stop ends the wait, and a
// kept-alive connection gets the idle time-out instead of the read one. Once a byte is in, the
// request is under way and a stop lets it finish.
asio::awaitable<HttpsServer::Begun> HttpsServer::awaitRequest(Connection& conn, bool first) {
  // A stop seen between two requests: no further one.
  if (co_await Cancelled()) co_return Begun::Idle;
  if (conn.buffer.size() > 0) co_return Begun::Request;
  conn.deadline->After(first ? settings_.ReadTimeout : settings_.IdleTimeout);
  const Counted idle(idle_);
  // Nothing is buffered: until a byte comes, the connection holds no buffer.
  conn.buffer.shrink_to_fit();
  auto [ec] = co_await conn.stream.async_wait_readable(kAwait);
  std::size_t n = 0;
  if (!ec) {
    std::tie(ec, n) = co_await conn.stream.async_read_some(conn.buffer.prepare(4096), kAwait);
  }
  conn.buffer.commit(n);
  if (n > 0) co_return Begun::Request;
  // Closed, reset or the idle time-out: nothing to answer; a stop closes in good order.
  co_return ec == asio::error::operation_aborted && !conn.deadline->Passed() ? Begun::Idle
                                                                             : Begun::Closed;
}

asio::awaitable<HttpsServer::Incoming> HttpsServer::readRequest(Connection& conn, bool first) {
  Incoming in;
  const bool waited = conn.buffer.size() == 0;
  switch (co_await awaitRequest(conn, first)) {
    case Begun::Request:
      break;
    case Begun::Idle:
      in.end = After::CloseGracefully;
      co_return in;
    case Begun::Closed:
      in.end = After::Drop;
      co_return in;
  }
  // The first request's time runs from the end of the handshake, a later one's from its first
  // byte, or from now when its bytes came along with the request before.
  if (!first || !waited) conn.deadline->After(settings_.ReadTimeout);

  RequestParser parser;
  parser.header_limit(settings_.MaxHeaderBytes);
  parser.body_limit(settings_.MaxBodyBytes);
  parser.eager(true);
  error_code ec = co_await readHead(conn.stream, conn.buffer, parser);
  in.headersDone = SteadyClock::now();
  if (!ec) {
    auto read = ReadHead(toHead(parser.get()), conn.remoteAddr);
    if (auto* refusal = std::get_if<Refusal>(&read)) {
      // Answered before any body is read; the connection closes after the answer.
      in.refusal = refusal->Status;
      co_return in;
    }
    ec = co_await readBody(conn.stream, conn.buffer, parser);
    if (!ec) {
      const auto& head = parser.get();
      in.request = std::move(std::get<Request>(read));
      in.version = head.version();
      in.keepAlive = head.keep_alive();
      in.head = head.method() == http::verb::head;
      co_return in;
    }
  }
  if (const int status = refusalFor(ec, parser, conn.buffer); status == 0) {
    in.end = After::Drop;
  } else {
    in.refusal = status;
  }
  co_return in;
}

asio::awaitable<HttpsServer::After> HttpsServer::respond(Connection& conn, Incoming& in) {
  conn.deadline->At(in.headersDone + settings_.WriteTimeout);
  Response res;
  if (in.request && !handled(handler_, res, *in.request)) {
    // What the handler had made is dropped: the server's own answer goes out, and the connection
    // ends after it.
    in.request.reset();
    in.refusal = 500;
  }
  if (!in.request) {
    auto answer = plainAnswer(in.refusal.value_or(400), in.version, in.head);
    auto [ec, n] = co_await http::async_write(conn.stream, answer, AwaitUncancellable());
    co_return ec ? After::Drop : After::CloseGracefully;
  }
  const bool keepAlive = in.keepAlive && !co_await Cancelled();
  auto answer = toBeast(std::move(res), in.version, in.head, keepAlive);
  if (auto [ec, n] = co_await http::async_write(conn.stream, answer, AwaitUncancellable()); ec) {
    co_return After::Drop;
  }
  co_return keepAlive ? After::NextRequest : After::CloseGracefully;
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
