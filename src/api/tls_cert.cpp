#include "api/tls_cert.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

#include "common/file.h"
#include "common/log.h"
#include "common/openssl.h"
#include "platform/files.h"

namespace vrx::api {

namespace {

using ossl::BioPtr;
using ossl::BnPtr;
using ossl::Deleter;
using ossl::KeyPtr;
using ossl::X509Ptr;
using IntegerPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER_free>>;
using EncoderPtr = std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using KeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;

constexpr std::chrono::seconds kValidity{365L * 24 * 60 * 60};
constexpr std::size_t kSerialBytes = 16;  // a serial in [0, 2^128)

// The oldest queued OpenSSL error, which is usually the root cause; the rest of the queue is
// dropped so it cannot be blamed for a later failure.
std::string opensslCause(std::string_view fallback) {
  const unsigned long code = ERR_get_error();  // NOLINT(runtime/int): OpenSSL's type
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return std::string(text.data());
}

std::string_view contentOf(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);  // NOLINT(runtime/int): OpenSSL's type
  return n > 0 ? std::string_view(data, static_cast<std::size_t>(n)) : std::string_view();
}

Result<KeyPtr> generateKey() {
  const KeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0) {
    return Fail(Errorf("generate key: {}", opensslCause("no EC key generator")));
  }
  // The curve must appear as its OID in the key and certificate: TLS peers refuse explicit curve
  // parameters.
  char group[] = "P-384";
  char encoding[] = OSSL_PKEY_EC_ENCODING_GROUP;
  const std::array params{
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_EC_ENCODING, encoding, 0),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_CTX_set_params(ctx.get(), params.data()) <= 0 ||
      EVP_PKEY_generate(ctx.get(), &key) <= 0) {
    return Fail(Errorf("generate key: {}", opensslCause("P-384 key generation failed")));
  }
  return KeyPtr(key);
}

Result<IntegerPtr> randomSerial() {
  std::array<unsigned char, kSerialBytes> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return Fail(Errorf("serial number: {}", opensslCause("random generator failed")));
  }
  const BnPtr bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  IntegerPtr serial(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr);
  if (!serial) return Fail(Errorf("serial number: {}", opensslCause("out of memory")));
  return serial;
}

// Adds one extension written in OpenSSL's configuration syntax, e.g. "critical,CA:FALSE".
bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx{};
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  const ExtensionPtr ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool setTime(ASN1_TIME* field, std::chrono::system_clock::time_point t) {
  return ASN1_TIME_set(field, std::chrono::system_clock::to_time_t(t)) != nullptr;
}

Result<X509Ptr> createCertificate(EVP_PKEY* key, ASN1_INTEGER* serial) {
  const auto fail = [] {
    return Fail(Errorf("create certificate: {}", opensslCause("building the certificate failed")));
  };
  X509Ptr cert(X509_new());
  if (!cert) return fail();

  const NamePtr name(X509_NAME_new());
  if (!name ||
      X509_NAME_add_entry_by_NID(name.get(), NID_organizationName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>("MERO LLC"), -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>("VRX Relay"), -1, -1,
                                 0) != 1) {
    return fail();
  }

  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      X509_set_serialNumber(cert.get(), serial) != 1 ||
      !setTime(X509_getm_notBefore(cert.get()), std::chrono::system_clock::now()) ||
      !setTime(X509_getm_notAfter(cert.get()), std::chrono::system_clock::now() + kValidity) ||
      X509_set_subject_name(cert.get(), name.get()) != 1 ||
      X509_set_issuer_name(cert.get(), name.get()) != 1 || X509_set_pubkey(cert.get(), key) != 1) {
    return fail();
  }

  // A leaf for TLS servers only: it must not be usable as a CA or for client authentication.
  if (!addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !addExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,IP:0.0.0.0")) {
    return fail();
  }

  if (X509_sign(cert.get(), key, EVP_sha384()) <= 0) return fail();
  return cert;
}

Result<BioPtr> certificatePem(X509* cert) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), cert) != 1) {
    return Fail(Errorf("create certificate: {}", opensslCause("PEM encoding failed")));
  }
  return out;
}

// SEC 1 "EC PRIVATE KEY" PEM, unencrypted. The buffer is secure memory, wiped when freed.
Result<BioPtr> privateKeyPem(EVP_PKEY* key) {
  const auto fail = [] {
    return Fail(Errorf("marshal key: {}", opensslCause("SEC 1 encoding failed")));
  };
  BioPtr out(BIO_new(BIO_s_secmem()));
  const EncoderPtr encoder(
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr));
  if (!out || !encoder || OSSL_ENCODER_CTX_get_num_encoders(encoder.get()) == 0 ||
      OSSL_ENCODER_to_bio(encoder.get(), out.get()) != 1) {
    return fail();
  }
  return out;
}

// A failed write passes through as it is; failing to create or move the file says which it was.
Result<fs::PendingFile> pendingFile(const std::string& path, std::string_view what,
                                    std::string_view data) {
  auto file = fs::PendingFile::Open(path, 0600);
  if (!file) return Fail(file.error().Wrap("write {}: ", what));
  if (auto filled = file->Fill(data); !filled) return Fail(std::move(filled.error()));
  return file;
}

}  // namespace

Result<void> ensureTLSCert(const std::string& certFile, const std::string& keyFile) {
  if (platform::Inspect(certFile) != platform::PathKind::Missing) return {};

  log::Printf("api: generating self-signed TLS certificate (ECDSA P-384)");
  ERR_clear_error();  // so a stale error is not reported as the cause of ours

  auto key = generateKey();
  if (!key) return Fail(std::move(key.error()));
  auto serial = randomSerial();
  if (!serial) return Fail(std::move(serial.error()));
  auto cert = createCertificate(key->get(), serial->get());
  if (!cert) return Fail(std::move(cert.error()));
  auto certPem = certificatePem(cert->get());
  if (!certPem) return Fail(std::move(certPem.error()));

  auto certOut = pendingFile(certFile, "cert", contentOf(certPem->get()));
  if (!certOut) return Fail(std::move(certOut.error()));

  auto keyPem = privateKeyPem(key->get());
  if (!keyPem) return Fail(std::move(keyPem.error()));
  auto keyOut = pendingFile(keyFile, "key", contentOf(keyPem->get()));
  if (!keyOut) return Fail(std::move(keyOut.error()));

  // The next start only looks for the certificate, so it must never appear without its key.
  if (auto done = keyOut->Commit(); !done) return Fail(done.error().Wrap("write key: "));
  if (auto done = certOut->Commit(); !done) return Fail(done.error().Wrap("write cert: "));

  log::Printf("api: self-signed TLS certificate generated");
  return {};
}

std::optional<std::int64_t> CertificateExpiry(SSL_CTX* ctx) {
  X509* cert = SSL_CTX_get0_certificate(ctx);
  if (cert == nullptr) return std::nullopt;
  // The distance from the epoch, so that no calendar conversion of our own is needed.
  const std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> epoch(ASN1_TIME_set(nullptr, 0),
                                                                     &ASN1_TIME_free);
  int days = 0;
  int seconds = 0;
  if (!epoch || ASN1_TIME_diff(&days, &seconds, epoch.get(), X509_get0_notAfter(cert)) != 1) {
    return std::nullopt;
  }
  constexpr std::int64_t kSecondsPerDay = 86400;
  return std::int64_t{days} * kSecondsPerDay + seconds;
}

}  // namespace vrx::api
