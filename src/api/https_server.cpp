#include "api/https_server.h"

#include <fmt/chrono.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <ctime>

#include "common/address.h"
#include "common/asio_util.h"
#include "common/file.h"
#include "common/log.h"
#include "platform/net.h"

namespace vrx::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::milliseconds kAcceptBackoffFirst{5};
constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};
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
using TlsStream = ssl::stream<beast::tcp_stream>;

// "Tue, 15 Dec 2026 17:04:06 GMT", made once a second per thread.
std::string_view httpDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cachedAt || cached.empty()) {
    const std::tm utc = fmt::gmtime(now);
    char text[40];
    const auto n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cached.assign(text, n);
    cachedAt = now;
  }
  return cached;
}

Result<Request> toRequest(const http::request<DiscardBody>& head, const std::string& remoteAddr) {
  Request req;
  req.Method = std::string(head.method_string());
  req.RemoteAddr = remoteAddr;
  const std::string_view target = head.target();
  if (target == "*") {
    req.Path = "*";
  } else {
    auto url = target.starts_with('/') ? boost::urls::parse_origin_form(target)
                                       : boost::urls::parse_absolute_uri(target);
    if (!url) return Fail(Errorf("malformed request target"));
    req.Path = url->path();
    req.RawQuery = std::string(url->encoded_query());
  }
  for (const auto& field : head) {
    req.Header.Add(std::string_view(field.name_string()), std::string_view(field.value()));
  }
  return req;
}

http::response<http::string_body> toBeast(Response&& res, unsigned version, bool head,
                                          bool keepAlive) {
  http::response<http::string_body> out{static_cast<http::status>(res.Status), version};
  for (const auto& f : res.Header.Fields()) out.insert(f.Name, f.Value);
  out.set(http::field::date, httpDate());
  const auto length = res.Body.size();
  if (!head) out.body() = std::move(res.Body);
  out.keep_alive(keepAlive);
  out.content_length(length);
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

// A response of the server itself, for a request the pipeline never saw.
http::response<http::string_body> plainAnswer(http::status status) {
  http::response<http::string_body> out{status, 11};
  out.set(http::field::content_type, "text/plain; charset=utf-8");
  out.set(http::field::date, httpDate());
  out.body() = std::to_string(static_cast<unsigned>(status)) + " " +
               std::string(http::obsolete_reason(status));
  out.keep_alive(false);
  out.prepare_payload();
  return out;
}

}  // namespace

struct HttpsServer::Session {
  std::atomic<bool> idle{false};        // written on the strand; read by Connections() too
  beast::tcp_stream* stream = nullptr;  // touched on the session's strand only
  asio::any_io_executor strand;
};

HttpsServer::HttpsServer(asio::any_io_executor executor, Handler handler, Options options)
    : executor_(std::move(executor)), handler_(std::move(handler)), options_(options) {}

std::optional<tcp::endpoint> HttpsServer::ListenEndpoint() const {
  const std::lock_guard lock(mu_);
  if (!serving_) return std::nullopt;
  return endpoint_;
}

ConnectionCounts HttpsServer::Connections() const {
  const std::lock_guard lock(mu_);
  ConnectionCounts counts{.Open = sessions_.size()};
  for (const auto& [id, session] : sessions_) counts.Idle += session->idle ? 1U : 0U;
  return counts;
}

bool HttpsServer::shuttingDown() const {
  const std::lock_guard lock(mu_);
  return shuttingDown_;
}

Result<void> HttpsServer::ListenAndServeTLS(std::string_view address,
                                            std::shared_ptr<ssl::context> tls,
                                            const std::string& certFile, const std::string& keyFile,
                                            const ListeningHook& listening) {
  const auto announce = [&](std::string_view shown) {
    if (listening) listening(shown);
  };
  std::unique_lock lock(mu_);
  if (shuttingDown_) {
    announce(address);
    return {};
  }

  const auto endpoint = net::ParseListenAddress(address);
  if (!endpoint) {
    announce(address);
    return Fail(endpoint.error().Wrap("listen tcp {}: ", address));
  }
  tcp::acceptor acceptor(executor_);
  error_code ec;
  ec = platform::Listen(acceptor, *endpoint);
  if (!ec) endpoint_ = acceptor.local_endpoint(ec);
  if (ec) {
    announce(address);
    return Fail(Error::FromCode(ec).Wrap("listen tcp {}: ", address));
  }
  announce(net::ShownAddress(address, endpoint_));

  // The pair is loaded once, here; the files are not read again.
  const auto cert = fs::ReadFile(certFile);
  if (!cert) return Fail(cert.error());
  const auto key = fs::ReadFile(keyFile);
  if (!key) return Fail(key.error());
  tls->use_certificate_chain(asio::buffer(*cert), ec);
  if (ec) return Fail(Error::FromCode(ec).Wrap("load certificate {}: ", certFile));
  tls->use_private_key(asio::buffer(*key), ssl::context::pem, ec);
  if (ec) return Fail(Error::FromCode(ec).Wrap("load key {}: ", keyFile));
  if (SSL_CTX_check_private_key(tls->native_handle()) != 1) {
    return Fail(Errorf("tls: private key does not match public key"));
  }

  acceptor_.emplace(std::move(acceptor));
  serving_ = true;
  asio::co_spawn(executor_, acceptLoop(std::move(tls)),
                 [self = shared_from_this()](const std::exception_ptr& e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     self->finishServing(Errorf("{}", ex.what()));
                   }
                 });
  changed_.wait(lock, [&] { return !serving_; });
  if (serveFailure_) return Fail(*serveFailure_);
  return {};
}

void HttpsServer::finishServing(std::optional<Error> failure) {
  const std::lock_guard lock(mu_);
  if (!serving_) return;
  serving_ = false;
  if (!shuttingDown_) serveFailure_ = std::move(failure);
  error_code ignored;
  if (acceptor_) acceptor_->close(ignored);
  changed_.notify_all();
}

asio::awaitable<void> HttpsServer::acceptLoop(std::shared_ptr<ssl::context> tls) {
  auto self = shared_from_this();
  asio::steady_timer backoffTimer(co_await asio::this_coro::executor);
  auto backoff = std::chrono::milliseconds::zero();
  for (;;) {
    auto strand = asio::make_strand(executor_);
    tcp::endpoint peer;
    auto [ec, socket] =
        co_await InitiateUnder<void(error_code, tcp::socket)>(mu_, [&](auto handler) {
          if (shuttingDown_ || !acceptor_) {
            asio::post(strand, [h = std::move(handler), s = tcp::socket(strand)]() mutable {
              std::move(h)(asio::error::operation_aborted, std::move(s));
            });
            return;
          }
          acceptor_->async_accept(strand, peer, std::move(handler));
        });
    if (ec) {
      if (shuttingDown()) break;
      if (!platform::IsTemporaryAcceptError(ec)) {
        finishServing(Error::FromCode(ec).Wrap("accept: "));
        co_return;
      }
      backoff = std::clamp(backoff * 2, kAcceptBackoffFirst, kAcceptBackoffMax);
      log::Printf("api: accept error: {}; retrying in {}ms", ec.message(), backoff.count());
      backoffTimer.expires_after(backoff);
      co_await backoffTimer.async_wait(kAwait);
      continue;
    }
    backoff = std::chrono::milliseconds::zero();
    asio::co_spawn(strand, serve(std::move(socket), net::FormatEndpoint(peer), tls),
                   [](const std::exception_ptr& e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       log::Printf("api: connection failed: {}", ex.what());
                     }
                   });
  }
  finishServing(std::nullopt);
}

asio::awaitable<void> HttpsServer::serve(tcp::socket socket, std::string remoteAddr,
                                         std::shared_ptr<ssl::context> tls) {
  auto self = shared_from_this();
  auto session = std::make_shared<Session>();
  session->strand = co_await asio::this_coro::executor;
  std::uint64_t id = 0;
  {
    const std::lock_guard lock(mu_);
    id = nextSession_++;
    sessions_.emplace(id, session);
  }
  // Responses go out whole; waiting to coalesce their last segment only meets the client's
  // delayed acknowledgement and stalls every large answer by tens of milliseconds.
  error_code noDelayError;
  socket.set_option(tcp::no_delay(true), noDelayError);
  TlsStream stream(beast::tcp_stream(std::move(socket)), *tls);
  auto& tcp = beast::get_lowest_layer(stream);
  session->stream = &tcp;
  struct Leave {
    HttpsServer& server;
    Session& session;
    std::uint64_t id;
    ~Leave() {
      session.stream = nullptr;
      const std::lock_guard lock(server.mu_);
      server.sessions_.erase(id);
      server.changed_.notify_all();
    }
  } leave{*this, *session, id};

  tcp.expires_after(options_.ReadTimeout);
  if (auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kAwait); ec) {
    log::Printf("api: TLS handshake error from {}: {}", remoteAddr, ec.message());
    co_return;
  }

  beast::flat_buffer buffer;
  bool closeOurselves = false;
  for (bool first = true;; first = false) {
    // Once shutting down, a connection answers the request it has begun and no further one.
    // Checked in the same strand turn that starts the idle wait, so a shutdown either is seen
    // here or finds the connection idle and closes it.
    if (shuttingDown() && (!first || buffer.size() == 0)) {
      closeOurselves = true;
      break;
    }
    // Waiting for the first byte of the next request counts as idle: a shutdown closes the
    // connection then, and a kept-alive connection gets the idle time-out instead of the read one.
    auto requestStart = SteadyClock::now();
    tcp.expires_at(requestStart + (first ? options_.ReadTimeout : options_.IdleTimeout));
    if (buffer.size() == 0) {
      session->idle = true;
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kAwait);
      session->idle = false;
      if (ec) break;  // closed, reset, idle time-out or shutdown: nothing to answer
      buffer.commit(n);
      if (!first) requestStart = SteadyClock::now();
    }
    tcp.expires_at(requestStart + options_.ReadTimeout);

    RequestParser parser;
    parser.header_limit(options_.MaxHeaderBytes);
    parser.body_limit(options_.MaxBodyBytes);
    parser.eager(true);
    // A kept-alive client's request has mostly arrived whole with its first bytes: parse what is
    // buffered before asking the stream for more.
    error_code readError = feed(parser, buffer);
    if (readError == http::error::need_more && !parser.is_header_done()) {
      auto [e, n] = co_await http::async_read_header(stream, buffer, parser, kAwait);
      readError = e;
    }
    const auto headersDone = SteadyClock::now();
    if ((!readError || readError == http::error::need_more) && !parser.is_done()) {
      auto [e, n] = co_await http::async_read(stream, buffer, parser, kAwait);
      readError = e;
    } else if (readError == http::error::need_more) {
      readError = {};
    }
    std::optional<http::status> refusal;
    if (readError == http::error::header_limit) {
      refusal = http::status::request_header_fields_too_large;
    } else if (readError == http::error::body_limit) {
      refusal = http::status::payload_too_large;
    } else if (readError) {
      if (readError == beast::error::timeout || readError == http::error::end_of_stream ||
          readError == http::error::partial_message || readError == asio::error::eof ||
          readError == ssl::error::stream_truncated || readError == asio::error::connection_reset ||
          readError == asio::error::operation_aborted) {
        break;
      }
      refusal = http::status::bad_request;
    }

    std::optional<Request> req;
    if (!refusal) {
      auto converted = toRequest(parser.get(), remoteAddr);
      if (converted) {
        req = std::move(*converted);
      } else {
        refusal = http::status::bad_request;
      }
    }
    tcp.expires_at(headersDone + options_.WriteTimeout);
    if (refusal) {
      auto answer = plainAnswer(*refusal);
      co_await http::async_write(stream, answer, kAwait);
      closeOurselves = true;
      break;
    }

    Response res;
    handler_(res, *req);
    const auto& head = parser.get();
    const bool keepAlive = head.keep_alive() && !shuttingDown();
    auto answer =
        toBeast(std::move(res), head.version(), head.method() == http::verb::head, keepAlive);
    if (auto [ec, n] = co_await http::async_write(stream, answer, kAwait); ec) break;
    if (!keepAlive) {
      closeOurselves = true;
      break;
    }
  }

  if (closeOurselves) {
    tcp.expires_after(kCloseNotifyWait);
    co_await stream.async_shutdown(kAwait);
  }
  error_code ignored;
  tcp.socket().shutdown(tcp::socket::shutdown_both, ignored);
  tcp.close();
}

void HttpsServer::beginShutdown() {
  const std::lock_guard lock(mu_);
  shuttingDown_ = true;
  error_code ignored;
  if (acceptor_) acceptor_->close(ignored);
  if (serving_) {
    serving_ = false;
    changed_.notify_all();
  }
  for (const auto& [id, session] : sessions_) {
    asio::post(session->strand, [session] {
      if (session->idle && session->stream != nullptr) session->stream->cancel();
    });
  }
}

Result<void> HttpsServer::Shutdown(SteadyClock::time_point deadline) {
  beginShutdown();
  std::unique_lock lock(mu_);
  if (!changed_.wait_until(lock, deadline, [&] { return sessions_.empty(); })) {
    return Fail(Errorf("context deadline exceeded"));
  }
  return {};
}

asio::awaitable<Result<void>> HttpsServer::ShutdownAsync(SteadyClock::time_point deadline) {
  auto self = shared_from_this();
  beginShutdown();
  asio::steady_timer poll(co_await asio::this_coro::executor);
  for (;;) {
    {
      const std::lock_guard lock(mu_);
      if (sessions_.empty()) co_return Result<void>{};
    }
    const auto now = SteadyClock::now();
    if (now >= deadline) co_return Fail(Errorf("context deadline exceeded"));
    poll.expires_at(std::min(deadline, now + std::chrono::milliseconds(10)));
    co_await poll.async_wait(kAwait);
  }
}

}  // namespace vrx::api
