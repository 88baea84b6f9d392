#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/socket.h"

namespace vrx::test {

/// What a TLS client offers. Empty lists mean the library's defaults.
struct TlsOffer {
  int minVersion = TLS1_VERSION;
  int maxVersion = 0;     ///< 0: the highest the library has
  std::string ciphers12;  ///< TLS 1.2 and older suites, OpenSSL names
  std::string suites13;   ///< TLS 1.3 suites
  /// ALPN protocols in preference order, e.g. {"h2", "http/1.1"}; none offered when empty.
  std::vector<std::string> alpn;
};

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;  ///< the whole response as received
  [[nodiscard]] std::optional<std::string> Header(std::string_view name) const;
};

/// A blocking TLS client on loopback, for tests: it does not verify the server's certificate
/// (the tests read it themselves), and gives up on any read after a few seconds.
class TlsClient {
 public:
  /// `timeout` bounds each read and write.
  explicit TlsClient(std::uint16_t port, const TlsOffer& offer = {},
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  /// The handshake; nothing on success, else what failed.
  std::optional<std::string> Handshake();
  [[nodiscard]] std::string Version() const;
  [[nodiscard]] std::string Cipher() const;
  /// The protocol the server chose by ALPN; empty when none.
  [[nodiscard]] std::string Protocol() const;
  /// The server's certificate in DER.
  [[nodiscard]] std::string PeerCertificateDER() const;

  /// Writes raw bytes of a request; false when the connection is gone.
  bool Write(std::string_view bytes);
  /// Appends what one read returns to `out`, waiting up to `timeout`; false when the
  /// connection is closed or failed, or nothing came in time (`timedOut` tells).
  bool ReadSome(std::string& out, std::chrono::milliseconds timeout, bool* timedOut = nullptr);
  /// Reads one response framed by Content-Length (none for a HEAD request).
  std::optional<HttpReply> ReadResponse(bool headRequest = false);
  /// A whole request and its response, on this connection.
  std::optional<HttpReply> Request(const std::string& method, const std::string& target,
                                   const std::vector<std::string>& extraHeaders = {});
  /// True when the server closed the connection (cleanly or not) within `timeout`.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  SocketHandle fd_ = kNoSocket;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string pending_;  // bytes read past the last response
};

}  // namespace vrx::test
