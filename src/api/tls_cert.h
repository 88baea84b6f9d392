#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <openssl/ssl.h>

#include "base/error.h"

namespace vrx::api {

/// Makes sure a certificate exists at `certFile`. When the file is there (whatever its content or
/// age) nothing happens. Otherwise a new P-384 ECDSA key and a self-signed server certificate are
/// made and written as PEM: the key to `keyFile` ("EC PRIVATE KEY"), the certificate to
/// `certFile` ("CERTIFICATE"), both mode 0600. The key lands first and the certificate last, each
/// by rename, so a failure never leaves a certificate without its key.
Result<void> ensureTLSCert(const std::string& certFile, const std::string& keyFile);

/// The Unix time at which the certificate loaded into `ctx` expires; nothing without one.
std::optional<std::int64_t> CertificateExpiry(SSL_CTX* ctx);

}  // namespace vrx::api
