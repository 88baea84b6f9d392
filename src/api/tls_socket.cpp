#include "api/tls_socket.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <climits>
#include <cstdint>
#include <stdexcept>

namespace vrx::api {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The socket's last failure, for the error that OpenSSL reports only as "a system call failed".
thread_local error_code tSocketError;

// The BIO's data is the connection's socket, which outlives it (`TlsSocket` does not move).
asio::ip::tcp::socket& socketOf(BIO* bio) {
  return *static_cast<asio::ip::tcp::socket*>(BIO_get_data(bio));
}

// Asio's own calls on the non-blocking socket: they say would_block for a full or empty socket,
// and a send never raises SIGPIPE for a peer that has gone, which the relay does not ignore.
bool retry(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again ||
         ec == asio::error::interrupted;
}

int bioWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  error_code ec;
  const std::size_t n =
      socketOf(bio).write_some(asio::buffer(data, static_cast<std::size_t>(length)), ec);
  if (!ec) return static_cast<int>(n);
  if (retry(ec)) {
    BIO_set_retry_write(bio);
  } else {
    tSocketError = ec;
  }
  return -1;
}

int bioRead(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  error_code ec;
  const std::size_t n =
      socketOf(bio).read_some(asio::buffer(data, static_cast<std::size_t>(length)), ec);
  if (!ec) return static_cast<int>(n);
  if (ec == asio::error::eof) return 0;  // the peer closed
  if (retry(ec)) {
    BIO_set_retry_read(bio);
  } else {
    tSocketError = ec;
  }
  return -1;
}

long bioControl(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/) {
  // Writes go straight to the socket: nothing is ever buffered here to flush.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

// The BIO of every connection: send and recv on its socket, which stays the Asio socket's: the
// BIO never closes it.
const BIO_METHOD* socketMethod() {
  static BIO_METHOD* const kMethod = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vrx socket");
    if (m == nullptr || BIO_meth_set_write(m, bioWrite) != 1 ||
        BIO_meth_set_read(m, bioRead) != 1 || BIO_meth_set_ctrl(m, bioControl) != 1 ||
        BIO_meth_set_create(m, [](BIO* b) {
          BIO_set_init(b, 1);
          return 1;
        }) != 1) {
      throw std::runtime_error("tls: cannot make the socket BIO");
    }
    return m;
  }();
  return kMethod;
}

}  // namespace

TlsSocket::TlsSocket(asio::ip::tcp::socket socket, asio::ssl::context& context)
    : socket_(std::move(socket)), ssl_(SSL_new(context.native_handle())) {
  BIO* bio = ssl_ == nullptr ? nullptr : BIO_new(socketMethod());
  if (bio == nullptr) {
    SSL_free(ssl_);
    throw std::runtime_error("tls: cannot make a connection's state");
  }
  error_code ignored;
  // Non-blocking for the BIO's calls too, which would otherwise wait for the socket themselves.
  socket_.non_blocking(true, ignored);
  BIO_set_data(bio, &socket_);
  SSL_set_bio(ssl_, bio, bio);
  // As Asio's stream: a write may end after part of the bytes, and its retry may pass them from
  // another address (a moved string); the record buffers go while nothing moves.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                         SSL_MODE_RELEASE_BUFFERS);
  SSL_set_accept_state(ssl_);
}

TlsSocket::~TlsSocket() { SSL_free(ssl_); }

bool TlsSocket::bytesWaiting() {
  error_code ec;
  return socket_.available(ec) > 0 && !ec;
}

TlsSocket::Outcome TlsSocket::attempt(Kind kind, void* data, std::size_t size, bool waitedRead) {
  if ((kind == Kind::Read || kind == Kind::Write) && size == 0) return Outcome{};
  // A read that has nothing in hand waits for the socket first: asked for a record now, OpenSSL
  // would take its read buffer for the whole wait. But not when bytes are in the socket
  // already: the reactor, edge-triggered, may have told of them before and would not again.
  if ((kind == Kind::Read || kind == Kind::Readable) && !waitedRead && SSL_has_pending(ssl_) == 0 &&
      !bytesWaiting()) {
    return Outcome{.wait = Wait::Read};
  }
  const int length = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
  ERR_clear_error();
  tSocketError = {};
  int result = 0;
  switch (kind) {
    case Kind::Handshake:
      result = SSL_do_handshake(ssl_);
      break;
    case Kind::Read:
      result = SSL_read(ssl_, data, length);
      break;
    case Kind::Write:
      result = SSL_write(ssl_, data, length);
      break;
    case Kind::Shutdown:
      result = SSL_shutdown(ssl_);
      // 0: our close_notify is out, the peer's still to come.
      if (result == 0) result = SSL_shutdown(ssl_);
      break;
    case Kind::Readable:
      return Outcome{};  // bytes in hand, or the socket was readable
  }
  if (result > 0) {
    return Outcome{
        .bytes = kind == Kind::Read || kind == Kind::Write ? static_cast<std::size_t>(result) : 0};
  }
  const int failure = SSL_get_error(ssl_, result);
  switch (failure) {
    case SSL_ERROR_WANT_READ:
      return Outcome{.wait = Wait::Read};
    case SSL_ERROR_WANT_WRITE:
      return Outcome{.wait = Wait::Write};
    case SSL_ERROR_ZERO_RETURN:
      return Outcome{.error = asio::error::eof};
    case SSL_ERROR_SSL: {
      const unsigned long queued = ERR_get_error();
      // The peer closed without close_notify: what Asio's stream reports for it.
      if (ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return Outcome{.error = asio::ssl::error::stream_truncated};
      }
      return Outcome{.error =
                         error_code(static_cast<int>(queued), asio::error::get_ssl_category())};
    }
    case SSL_ERROR_SYSCALL:
      if (tSocketError) return Outcome{.error = tSocketError};
      if (const unsigned long queued = ERR_get_error(); queued != 0) {
        return Outcome{.error =
                           error_code(static_cast<int>(queued), asio::error::get_ssl_category())};
      }
      // The peer closed without close_notify.
      return Outcome{.error = asio::ssl::error::stream_truncated};
    default:
      return Outcome{.error = asio::ssl::error::unspecified_system_error};
  }
}

}  // namespace vrx::api
