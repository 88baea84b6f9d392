#include "api/tls_policy.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

namespace vrx::api {

namespace ssl = boost::asio::ssl;

namespace {

// TLS 1.2 suites: forward secret AEAD only. With the ECDSA certificate only the two ECDSA ones
// can complete; the RSA ones stay listed for a certificate of that kind.
constexpr const char* kTLS12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";
constexpr const char* kTLS13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";

constexpr long kSessionCacheSize = 1024;

// ALPN: HTTP/2 first, then HTTP/1.1, in the wire format of length-prefixed names.
constexpr unsigned char kProtocols[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// The server's preference wins over the client's order. A client that offers neither gets no
// protocol named and speaks HTTP/1.1, as one without ALPN does.
int selectProtocol(SSL* /*ssl*/, const unsigned char** out, unsigned char* outLength,
                   const unsigned char* offered, unsigned int offeredLength, void* /*arg*/) {
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outLength, kProtocols, sizeof kProtocols, offered,
                            offeredLength) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Result<std::shared_ptr<ssl::context>> NewTLSPolicy() {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* ctx = tls->native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kTLS12Ciphers) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, kTLS13Suites) != 1) {
    return Fail(Errorf("tls: cannot apply the protocol and cipher settings"));
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // A connection's record buffers (about 50 KiB) exist only while a record is read or written:
  // most API connections are idle most of the time.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // Resumption rides on tickets, which the server does not store; the cache of sessions by ID
  // (TLS 1.2 clients without tickets) keeps each for minutes, and a flood of handshakes would
  // leave thousands of them behind.
  SSL_CTX_sess_set_cache_size(ctx, kSessionCacheSize);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, selectProtocol, nullptr);
  return tls;
}

std::string_view TLSLibraryVersion() { return OpenSSL_version(OPENSSL_VERSION_STRING); }

}  // namespace vrx::api
