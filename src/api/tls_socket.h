#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>  // and with it OpenSSL, after the socket headers
#include <boost/asio/ssl/stream_base.hpp>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace vrx::api {

/// TLS on a TCP socket, with no buffers of its own: OpenSSL reads and writes the socket itself,
/// and its record buffers exist only while a record moves (`SSL_MODE_RELEASE_BUFFERS`), as a read
/// waits for the socket to be readable before it asks OpenSSL for a record. An idle connection
/// holds its TLS state alone, a few KiB, where a stream over a BIO pair keeps four buffers of
/// 17 KiB each for as long as it lives. The operations of an Asio TLS stream that the API uses,
/// with the same error codes; every one runs on the socket's executor (the connection's strand),
/// one read and one write at a time, and ends with operation_aborted when the socket's
/// operations are cancelled.
class TlsSocket {
 public:
  using executor_type = boost::asio::any_io_executor;
  using next_layer_type = boost::asio::ip::tcp::socket;

  TlsSocket(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context);
  ~TlsSocket();
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  next_layer_type& next_layer() noexcept { return socket_; }
  [[nodiscard]] SSL* native_handle() const noexcept { return ssl_; }

  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type /*server*/, Token&& token) {
    return run<false>(Kind::Handshake, nullptr, 0, std::forward<Token>(token));
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    const boost::asio::mutable_buffer first = firstOf<boost::asio::mutable_buffer>(buffers);
    return run<true>(Kind::Read, first.data(), first.size(), std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    const boost::asio::const_buffer first = firstOf<boost::asio::const_buffer>(buffers);
    // OpenSSL takes the bytes as they are and never writes to them.
    return run<true>(Kind::Write, const_cast<void*>(first.data()), first.size(),
                     std::forward<Token>(token));
  }

  /// Completes once a read would find bytes (or the peer's end): at once when OpenSSL holds some
  /// already, else when the socket is readable. A wait for a request that holds no buffer.
  template <class Token>
  auto async_wait_readable(Token&& token) {
    return run<false>(Kind::Readable, nullptr, 0, std::forward<Token>(token));
  }

  /// Sends close_notify and waits for the peer's.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return run<false>(Kind::Shutdown, nullptr, 0, std::forward<Token>(token));
  }

 private:
  enum class Kind { Handshake, Read, Write, Shutdown, Readable };

  enum class Wait { None, Read, Write };

  /// What one attempt of an operation came to: a wait for the socket, or its end.
  struct Outcome {
    Wait wait = Wait::None;
    boost::system::error_code error;
    std::size_t bytes = 0;
    bool posted = true;  // false: it ended before the initiating call returned
  };

  /// One operation's state between its attempts.
  struct Op {
    TlsSocket* owner;
    Kind kind;
    void* data;
    std::size_t size;
    bool started = false;
    bool waited = false;  // for the socket to be readable, before a read's first attempt
    bool done = false;
    Outcome result{};

    template <class Then>
    void step(const boost::system::error_code& ec, Then&& then) {
      if (done) {
        then(result);
        return;
      }
      const bool first = !started;
      started = true;
      if (ec) {
        finish(ec, 0, first, then);
        return;
      }
      const Outcome o = owner->attempt(kind, data, size, waited);
      if (o.wait != Wait::None) {
        if (o.wait == Wait::Read) waited = true;
        then(o);
        return;
      }
      finish(o.error, o.bytes, first, then);
    }

    template <class Then>
    void finish(const boost::system::error_code& ec, std::size_t bytes, bool first, Then& then) {
      // An end within the initiating call is posted: its handler never runs inside it. Set
      // before `then`, which may move this state on with the operation.
      done = true;
      result = Outcome{.error = ec, .bytes = bytes};
      Outcome now = result;
      now.posted = !first;
      then(now);
    }
  };

  template <class Buffer, class Buffers>
  static Buffer firstOf(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const Buffer b(*it);
      if (b.size() != 0) return b;
    }
    return Buffer();
  }

  /// The operation, completed with its error and, for reads and writes, the bytes moved.
  template <bool WithBytes, class Token>
  auto run(Kind kind, void* data, std::size_t size, Token&& token) {
    using Signature = std::conditional_t<WithBytes, void(boost::system::error_code, std::size_t),
                                         void(boost::system::error_code)>;
    return boost::asio::async_compose<Token, Signature>(
        [op = Op{this, kind, data, size}](auto& self, boost::system::error_code ec = {}) mutable {
          op.step(ec, [&](const Outcome& o) {
            if (o.wait != Wait::None) {
              op.owner->wait(o.wait, std::move(self));
            } else if (!o.posted) {
              boost::asio::post(std::move(self));
            } else if constexpr (WithBytes) {
              self.complete(o.error, o.bytes);
            } else {
              self.complete(o.error);
            }
          });
        },
        token, socket_);
  }

  template <class Self>
  void wait(Wait what, Self&& self) {
    socket_.async_wait(what == Wait::Read ? boost::asio::socket_base::wait_read
                                          : boost::asio::socket_base::wait_write,
                       std::forward<Self>(self));
  }

  /// One try of the operation: done, failed, or which readiness of the socket to wait for.
  /// `waitedRead`: the socket was found readable since the operation began.
  Outcome attempt(Kind kind, void* data, std::size_t size, bool waitedRead);
  /// Whether the socket holds bytes that no read has taken yet.
  bool bytesWaiting();

  boost::asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
};

}  // namespace vrx::api
