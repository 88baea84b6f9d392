/*
 * Drives one TLS connection to a loopback port for tests, with control over the versions, suites
 * and ALPN names offered. The constructor only connects TCP and prepares the OpenSSL objects, so
 * Handshake must succeed before any request or read. Request builds on Write and ReadResponse,
 * which keeps bytes beyond the current response in pending_ for the next call. ReadSome and
 * WaitClosed read straight from OpenSSL and do not look at pending_.
 */
#include "support/tls_client.h"

#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <csignal>
#include <stdexcept>

#include "support/socket.h"

namespace vrx::test {

namespace {
// Takes the oldest entry of OpenSSL's error queue, which is the first cause, and drops the rest so
// that they cannot colour a later call's result. An empty queue means that OpenSSL itself recorded
// no error.
std::string opensslError() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "connection closed";
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  ERR_clear_error();
  return text.data();
}

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char can hold, hence the
           // casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

// With repeated headers the first one received wins; the name matches in any letter case.
std::optional<std::string> HttpReply::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) return v;
  }
  return std::nullopt;
}

TlsClient::TlsClient(std::uint16_t port, const TlsOffer& offer, std::chrono::milliseconds timeout) {
#ifndef _WIN32
  // OpenSSL writes to the socket with write(): a server that refuses a request and closes while
  // the body is still going out must fail that write, not end the test process.
  static const bool kIgnoresSIGPIPE = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)kIgnoresSIGPIPE;
#endif
  fd_ = NewTcpSocket();
  if (fd_ == kNoSocket) throw std::runtime_error("socket");
  SetSocketTimeouts(fd_, timeout);
  // A client waits for each answer before it writes again, as interactive clients do: the tail
  // of a write must not wait for the server's delayed acknowledgement.
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  if (!ConnectLoopback(fd_, port)) {
    // The destructor does not run when a constructor throws, so the socket must be closed here.
    CloseSocket(fd_);
    fd_ = kNoSocket;
    throw std::runtime_error("connect");
  }
  ctx_ = SSL_CTX_new(TLS_client_method());
  // Old versions and suites must reach the server, so that it is the server that refuses them.
  SSL_CTX_set_security_level(ctx_, 0);
  SSL_CTX_set_min_proto_version(ctx_, offer.minVersion);
  if (offer.maxVersion != 0) SSL_CTX_set_max_proto_version(ctx_, offer.maxVersion);
  SSL_CTX_set_cipher_list(ctx_, offer.ciphers12.empty()
                                    ? "ALL:@SECLEVEL=0"
                                    : (offer.ciphers12 + ":@SECLEVEL=0").c_str());
  // OpenSSL keeps the TLS 1.3 suites apart from the older cipher list, so each needs its own call.
  if (!offer.suites13.empty()) SSL_CTX_set_ciphersuites(ctx_, offer.suites13.c_str());
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
  if (!offer.alpn.empty()) {
    // ALPN's wire form puts a length byte before each name: {"h2", "http/1.1"} becomes 2, "h2", 8,
    // "http/1.1", 12 bytes in all. A name must therefore have 1 to 255 bytes.
    std::string wire;
    for (const auto& name : offer.alpn) {
      wire += static_cast<char>(name.size());
      wire += name;
    }
    SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned int>(wire.size()));
  }
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, static_cast<int>(fd_));  // OpenSSL takes a Windows SOCKET this way too
  // No SNI: the relay is reached by address, as its certificate expects.
}

TlsClient::~TlsClient() {
  // SSL_set_fd leaves the socket in the caller's ownership, so SSL_free does not close it and it
  // is closed separately, last.
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  if (fd_ != kNoSocket) CloseSocket(fd_);
}

std::optional<std::string> TlsClient::Handshake() {
  // Entries left by earlier calls would otherwise be reported as this handshake's failure.
  ERR_clear_error();
  if (SSL_connect(ssl_) == 1) return std::nullopt;
  return opensslError();
}

std::string TlsClient::Version() const { return SSL_get_version(ssl_); }

std::string TlsClient::Cipher() const { return SSL_get_cipher_name(ssl_); }

std::string TlsClient::Protocol() const {
  const unsigned char* name = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl_, &name, &length);
  return {reinterpret_cast<const char*>(name), length};
}

std::string TlsClient::PeerCertificateDER() const {
  X509* cert = SSL_get1_peer_certificate(ssl_);
  if (cert == nullptr) return {};
  // A null pointer makes i2d_X509 allocate the buffer, which must then be released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(std::max(len, 0)));
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

bool TlsClient::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<HttpReply> TlsClient::ReadResponse(bool headRequest) {
  std::array<char, 16384> buf{};
  const auto fill = [&] {
    const int n = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) return false;
    pending_.append(buf.data(), static_cast<std::size_t>(n));
    return true;
  };
  std::size_t headEnd;
  // Searches before reading, so a response already held in pending_ is returned without touching
  // the socket.
  while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  HttpReply reply;
  const std::string head = pending_.substr(0, headEnd);
  std::size_t lineEnd = head.find("\r\n");
  const std::string statusLine = head.substr(0, lineEnd);
  // "HTTP/1.1 " takes 9 characters, so in "HTTP/1.1 200 OK" the code is the 3 characters from
  // offset 9.
  reply.status = std::stoi(statusLine.substr(9, 3));
  while (lineEnd != std::string::npos) {
    const std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string line =
        head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const auto colon = line.find(':');
    // lineEnd has already moved on, so skipping a line without a colon still advances the loop.
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    reply.headers.emplace_back(line.substr(0, colon), value);
  }
  std::size_t length = 0;
  // A HEAD reply may state the length of a body that never follows; waiting for it would end in a
  // timeout. Without the header the body is taken as empty.
  if (const auto cl = reply.Header("Content-Length"); cl && !headRequest) length = std::stoul(*cl);
  // The 4 is the blank line's "\r\n\r\n": with headEnd 40 and length 5, 49 bytes must be there.
  while (pending_.size() < headEnd + 4 + length) {
    if (!fill()) return std::nullopt;
  }
  reply.body = pending_.substr(headEnd + 4, length);
  reply.raw = pending_.substr(0, headEnd + 4 + length);
  // Removes just this response, keeping the start of a following one.
  pending_.erase(0, headEnd + 4 + length);
  return reply;
}

std::optional<HttpReply> TlsClient::Request(const std::string& method, const std::string& target,
                                            const std::vector<std::string>& extraHeaders) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // Extra headers are passed without their line ends.
  for (const auto& h : extraHeaders) req += h + "\r\n";
  req += "\r\n";
  if (!Write(req)) return std::nullopt;
  return ReadResponse(method == "HEAD");
}

bool TlsClient::ReadSome(std::string& out, std::chrono::milliseconds timeout, bool* timedOut) {
  if (timedOut != nullptr) *timedOut = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::array<char, 16384> buf{};
  for (;;) {
    // Bytes OpenSSL has already decrypted no longer make the socket readable, so waiting on it
    // then could time out with data at hand.
    if (SSL_pending(ssl_) == 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || WaitReadable(fd_, left) == 0) {
        if (timedOut != nullptr) *timedOut = true;
        return false;
      }
    }
    const int n = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
    if (n > 0) {
      out.append(buf.data(), static_cast<std::size_t>(n));
      return true;
    }
    // The retry measures against the same deadline, so such records do not extend the wait.
    if (SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ) continue;  // a record without data
    ERR_clear_error();
    return false;
  }
}

// Reads and discards data until the connection ends; a server that keeps sending does not count as
// closed.
bool TlsClient::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::array<char, 4096> buf{};
  for (;;) {
    if (SSL_pending(ssl_) == 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (WaitReadable(fd_, left) <= 0) return false;
    }
    const int n = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) {
      const int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_WANT_READ) continue;
      ERR_clear_error();
      // An orderly end and a failure both count as closed.
      return true;
    }
  }
}

}  // namespace vrx::test
