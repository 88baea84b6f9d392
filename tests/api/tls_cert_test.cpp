#include "api/tls_cert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "common/openssl.h"
#include "support/file_mode.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#ifndef _WIN32
#include "support/file_size_limit.h"
#endif

namespace vrx::api {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr const char* kLogGenerating = "api: generating self-signed TLS certificate (ECDSA P-384)";
constexpr const char* kLogGenerated = "api: self-signed TLS certificate generated";
constexpr long kYear = 365L * 24 * 60 * 60;

using ossl::BioPtr;
using ossl::BnPtr;
using ossl::Deleter;
using ossl::KeyPtr;
using ossl::X509Ptr;
using KeyUsagePtr = std::unique_ptr<ASN1_BIT_STRING, Deleter<ASN1_BIT_STRING_free>>;
using ExtKeyUsagePtr = std::unique_ptr<EXTENDED_KEY_USAGE, Deleter<EXTENDED_KEY_USAGE_free>>;
using BasicConstraintsPtr = std::unique_ptr<BASIC_CONSTRAINTS, Deleter<BASIC_CONSTRAINTS_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writePlain(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

struct PemBlock {
  std::string label;
  std::string header;
  std::vector<unsigned char> der;
};

// Every PEM block OpenSSL finds in `text`.
std::vector<PemBlock> pemBlocks(const std::string& text) {
  std::vector<PemBlock> blocks;
  const BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    blocks.push_back({name, header, std::vector<unsigned char>(data, data + len)});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of input is reported as an error
  return blocks;
}

X509Ptr parseCert(const std::vector<unsigned char>& der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != der.data() + der.size()) return nullptr;  // trailing bytes
  return cert;
}

KeyPtr parseKeyPem(const std::string& text) {
  const BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// A minimal DER reader, enough to look inside the SEC 1 structure without trusting the parser
// that wrote it.
struct Der {
  unsigned tag = 0;
  std::span<const unsigned char> body;
};

std::optional<Der> nextDer(std::span<const unsigned char>& in) {
  if (in.size() < 2) return std::nullopt;
  Der out;
  out.tag = in[0];
  std::size_t len = in[1];
  std::size_t head = 2;
  if (len & 0x80U) {
    const std::size_t n = len & 0x7FU;
    if (n == 0 || n > 2 || in.size() < 2 + n) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8U) | in[2 + i];
    head += n;
  }
  if (in.size() < head + len) return std::nullopt;
  out.body = in.subspan(head, len);
  in = in.subspan(head + len);
  return out;
}

std::vector<Der> derChildren(std::span<const unsigned char> body) {
  std::vector<Der> children;
  while (!body.empty()) {
    auto child = nextDer(body);
    if (!child) return {};
    children.push_back(*child);
  }
  return children;
}

std::vector<unsigned char> bytes(std::span<const unsigned char> s) { return {s.begin(), s.end()}; }

std::time_t toTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return -1;
  using namespace std::chrono;
  const sys_days date = year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                        day{static_cast<unsigned>(tm.tm_mday)};
  const sys_seconds at = date + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
  return static_cast<std::time_t>(at.time_since_epoch().count());
}

class TlsCertTest : public ::testing::Test {
 public:
  [[nodiscard]] std::string at(const std::string& name) const { return dir_ + "/" + name; }

 protected:
  // Every entry under the directory with its content and mode, to show what a call changed.
  [[nodiscard]] std::map<std::string, std::pair<std::string, unsigned>> snapshot() const {
    std::map<std::string, std::pair<std::string, unsigned>> out;
    for (const auto& e : stdfs::recursive_directory_iterator(dir_)) {
      const std::string path = e.path().string();
      const std::string content = e.is_directory() ? "<dir>" : readAll(path);
      out[path.substr(dir_.size() + 1)] = {content, test::ModeOf(path)};
    }
    return out;
  }

  test::TempDir tmp_;
  std::string dir_ = tmp_.Path().string();
  test::LogCapture log_;
};

// One generated pair, read back for inspection.
class GeneratedCertTest : public TlsCertTest {
 protected:
  void SetUp() override {
    TlsCertTest::SetUp();
    before_ = std::time(nullptr);
    const auto result = ensureTLSCert(at("cert.pem"), at("key.pem"));
    after_ = std::time(nullptr);
    ASSERT_TRUE(result.has_value()) << result.error().Message();

    certText_ = readAll(at("cert.pem"));
    keyText_ = readAll(at("key.pem"));
    const auto certBlocks = pemBlocks(certText_);
    ASSERT_EQ(certBlocks.size(), 1U);
    cert_ = parseCert(certBlocks[0].der);
    ASSERT_NE(cert_, nullptr);
    key_ = parseKeyPem(keyText_);
    ASSERT_NE(key_, nullptr);
  }

  std::time_t before_ = 0;
  std::time_t after_ = 0;
  std::string certText_;
  std::string keyText_;
  X509Ptr cert_;
  KeyPtr key_;
};

TEST_F(GeneratedCertTest, LogsStartAndEndInOrder) {
  EXPECT_THAT(log_.Messages(), ElementsAre(kLogGenerating, kLogGenerated));
}

TEST_F(GeneratedCertTest, FilesAreSinglePemBlocksReadableOnlyByOwner) {
  const auto certBlocks = pemBlocks(certText_);
  ASSERT_EQ(certBlocks.size(), 1U);
  EXPECT_EQ(certBlocks[0].label, "CERTIFICATE");
  EXPECT_EQ(certBlocks[0].header, "");
  EXPECT_THAT(certText_, StartsWith("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(certText_.ends_with("\n-----END CERTIFICATE-----\n"));

  const auto keyBlocks = pemBlocks(keyText_);
  ASSERT_EQ(keyBlocks.size(), 1U);
  EXPECT_EQ(keyBlocks[0].label, "EC PRIVATE KEY");
  EXPECT_EQ(keyBlocks[0].header, "") << "the key must not be encrypted";
  EXPECT_THAT(keyText_, StartsWith("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_TRUE(keyText_.ends_with("\n-----END EC PRIVATE KEY-----\n"));

  for (const std::string* text : {&certText_, &keyText_}) {
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_LE(line.size(), 64U) << line;
      EXPECT_EQ(line.find('\r'), std::string::npos);
    }
  }
  test::ExpectMode(at("cert.pem"), 0600);
  test::ExpectMode(at("key.pem"), 0600);
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir_))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("cert.pem", "key.pem"));
}

TEST_F(GeneratedCertTest, KeyFileIsSec1WithNamedCurveAndPublicKey) {
  const auto blocks = pemBlocks(keyText_);
  ASSERT_EQ(blocks.size(), 1U);
  std::span<const unsigned char> der(blocks[0].der);
  const auto outer = nextDer(der);
  ASSERT_TRUE(outer.has_value());
  EXPECT_EQ(outer->tag, 0x30U);
  EXPECT_TRUE(der.empty()) << "trailing bytes after the key";

  // ECPrivateKey ::= SEQUENCE { version 1, privateKey, [0] parameters, [1] publicKey }
  const auto fields = derChildren(outer->body);
  ASSERT_EQ(fields.size(), 4U);
  EXPECT_EQ(fields[0].tag, 0x02U);
  EXPECT_EQ(bytes(fields[0].body), std::vector<unsigned char>{1});
  EXPECT_EQ(fields[1].tag, 0x04U);
  EXPECT_EQ(fields[1].body.size(), 48U);

  EXPECT_EQ(fields[2].tag, 0xA0U);
  const auto params = derChildren(fields[2].body);
  ASSERT_EQ(params.size(), 1U);
  EXPECT_EQ(params[0].tag, 0x06U);
  // 1.3.132.0.34, secp384r1
  EXPECT_EQ(bytes(params[0].body), (std::vector<unsigned char>{0x2B, 0x81, 0x04, 0x00, 0x22}));

  EXPECT_EQ(fields[3].tag, 0xA1U);
  const auto pub = derChildren(fields[3].body);
  ASSERT_EQ(pub.size(), 1U);
  EXPECT_EQ(pub[0].tag, 0x03U);
  ASSERT_EQ(pub[0].body.size(), 98U);  // no unused bits, uncompressed point 04 || X || Y
  EXPECT_EQ(pub[0].body[0], 0x00U);
  EXPECT_EQ(pub[0].body[1], 0x04U);
}

TEST_F(GeneratedCertTest, VersionSerialAndNames) {
  EXPECT_EQ(X509_get_version(cert_.get()), X509_VERSION_3);

  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert_.get());
  const BnPtr bn(ASN1_INTEGER_to_BN(serial, nullptr));
  ASSERT_NE(bn, nullptr);
  EXPECT_FALSE(BN_is_negative(bn.get()));
  EXPECT_LE(BN_num_bits(bn.get()), 128);

  const X509_NAME* subject = X509_get_subject_name(cert_.get());
  ASSERT_EQ(X509_NAME_entry_count(subject), 2);
  const std::array<std::pair<int, std::string>, 2> want{
      {{NID_organizationName, "MERO LLC"}, {NID_commonName, "VRX Relay"}}};
  for (int i = 0; i < 2; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    const auto& [nid, text] = want[static_cast<std::size_t>(i)];
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), nid) << "attribute " << i;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                          static_cast<std::size_t>(ASN1_STRING_length(data))),
              text);
    EXPECT_EQ(X509_NAME_ENTRY_set(entry), i) << "each attribute in its own RDN";
  }
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert_.get())), 0);
}

TEST_F(GeneratedCertTest, ValidForOneYearFromNow) {
  int days = 0;
  int secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert_.get()),
                           X509_get0_notAfter(cert_.get())),
            1);
  const long span = days * 86400L + secs;
  EXPECT_NEAR(static_cast<double>(span), static_cast<double>(kYear), 1.0);

  const std::time_t notBefore = toTime(X509_get0_notBefore(cert_.get()));
  EXPECT_GE(notBefore, before_);
  EXPECT_LE(notBefore, after_);
}

TEST_F(GeneratedCertTest, P384KeyMatchingTheKeyFileAndSelfSignedWithSha384) {
  EVP_PKEY* pub = X509_get0_pubkey(cert_.get());
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_EC);
  std::array<char, 64> group{};
  ASSERT_EQ(EVP_PKEY_get_group_name(pub, group.data(), group.size(), nullptr), 1);
  EXPECT_STREQ(group.data(), "secp384r1");

  // The curve is named by OID, not spelled out as explicit parameters.
  X509_ALGOR* alg = nullptr;
  ASSERT_EQ(
      X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &alg, X509_get_X509_PUBKEY(cert_.get())),
      1);
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(nullptr, &ptype, &pval, alg);
  ASSERT_EQ(ptype, V_ASN1_OBJECT);
  EXPECT_EQ(OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(pval)), NID_secp384r1);

  EXPECT_EQ(X509_check_private_key(cert_.get(), key_.get()), 1);
  EXPECT_EQ(X509_get_signature_nid(cert_.get()), NID_ecdsa_with_SHA384);
  EXPECT_EQ(X509_verify(cert_.get(), key_.get()), 1);
}

TEST_F(GeneratedCertTest, ExactlyTheServerExtensions) {
  ASSERT_EQ(X509_get_ext_count(cert_.get()), 4);
  const std::array<std::pair<int, int>, 4> order{{{NID_key_usage, 1},
                                                  {NID_ext_key_usage, 0},
                                                  {NID_basic_constraints, 1},
                                                  {NID_subject_alt_name, 0}}};
  for (int i = 0; i < 4; ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert_.get(), i);
    const auto [nid, critical] = order[static_cast<std::size_t>(i)];
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), nid) << "extension " << i;
    EXPECT_EQ(X509_EXTENSION_get_critical(ext), critical) << "extension " << i;
  }

  int crit = 0;
  const KeyUsagePtr ku(
      static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(cert_.get(), NID_key_usage, &crit, nullptr)));
  ASSERT_NE(ku, nullptr);
  for (int bit = 0; bit < 9; ++bit) {
    const bool want = bit == 0 /* digitalSignature */ || bit == 2 /* keyEncipherment */;
    EXPECT_EQ(ASN1_BIT_STRING_get_bit(ku.get(), bit) == 1, want) << "key usage bit " << bit;
  }

  const ExtKeyUsagePtr eku(static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(cert_.get(), NID_ext_key_usage, &crit, nullptr)));
  ASSERT_NE(eku, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku.get()), 1);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku.get(), 0)), NID_server_auth);

  const BasicConstraintsPtr bc(static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(cert_.get(), NID_basic_constraints, &crit, nullptr)));
  ASSERT_NE(bc, nullptr);
  EXPECT_EQ(bc->ca, 0);
  EXPECT_EQ(bc->pathlen, nullptr);

  const GeneralNamesPtr san(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert_.get(), NID_subject_alt_name, &crit, nullptr)));
  ASSERT_NE(san, nullptr);
  const std::vector<std::vector<unsigned char>> wantIps{{127, 0, 0, 1}, {0, 0, 0, 0}};
  ASSERT_EQ(sk_GENERAL_NAME_num(san.get()), 2);
  for (int i = 0; i < 2; ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(san.get(), i);
    ASSERT_EQ(gn->type, GEN_IPADD) << "name " << i;
    const ASN1_OCTET_STRING* ip = gn->d.iPAddress;
    EXPECT_EQ(bytes({ASN1_STRING_get0_data(ip), static_cast<std::size_t>(ASN1_STRING_length(ip))}),
              wantIps[static_cast<std::size_t>(i)])
        << "name " << i;
  }
}

TEST_F(TlsCertTest, EachGenerationHasItsOwnKeyAndSerial) {
  ASSERT_TRUE(stdfs::create_directory(at("a")) && stdfs::create_directory(at("b")));
  ASSERT_TRUE(ensureTLSCert(at("a/cert.pem"), at("a/key.pem")).has_value());
  ASSERT_TRUE(ensureTLSCert(at("b/cert.pem"), at("b/key.pem")).has_value());
  const auto a = pemBlocks(readAll(at("a/cert.pem")));
  const auto b = pemBlocks(readAll(at("b/cert.pem")));
  ASSERT_TRUE(a.size() == 1 && b.size() == 1);
  const X509Ptr certA = parseCert(a[0].der);
  const X509Ptr certB = parseCert(b[0].der);
  ASSERT_TRUE(certA && certB);
  EXPECT_NE(
      ASN1_INTEGER_cmp(X509_get0_serialNumber(certA.get()), X509_get0_serialNumber(certB.get())),
      0);
  EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(certA.get()), X509_get0_pubkey(certB.get())), 1);
  EXPECT_NE(readAll(at("a/key.pem")), readAll(at("b/key.pem")));
}

TEST_F(TlsCertTest, FailedCertificateWriteIsReturnedUnprefixed) {
#ifdef _WIN32
  GTEST_SKIP() << "no file size limit to make a write fail with";
#else
  const std::string cert = at("cert.pem");
  Result<void> result;
  {
    const test::FileSizeLimit limit(100);  // far less than one certificate
    ASSERT_TRUE(limit.Ok());
    result = ensureTLSCert(cert, at("key.pem"));
  }
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "write " + cert + ": File too large");
  EXPECT_TRUE(result.error().Is(std::error_code(EFBIG, std::generic_category())));
  EXPECT_THAT(snapshot(), IsEmpty());
  EXPECT_THAT(log_.Messages(), ElementsAre(kLogGenerating));
#endif
}

enum class Outcome { kUntouched, kGenerated, kFailed };

struct LifecycleCase {
  const char* name;
  std::function<void(TlsCertTest&)> prepare;
  std::string certPath;  // relative to the test directory
  std::string keyPath;
  Outcome outcome;
  std::string error;  // for kFailed; {0} is the certificate path, {1} the key path
  int errorCode = 0;
  friend void PrintTo(const LifecycleCase& c, std::ostream* os) { *os << c.name; }
};

class TlsCertLifecycleTest : public TlsCertTest,
                             public ::testing::WithParamInterface<LifecycleCase> {};

TEST_P(TlsCertLifecycleTest, GeneratesOnlyWithoutACertificateAndNeverLeavesOneWithoutItsKey) {
  const LifecycleCase& c = GetParam();
  const std::string cert = at(c.certPath);
  const std::string key = at(c.keyPath);
  c.prepare(*this);
  log_.Clear();
  const auto before = snapshot();

  const auto result = ensureTLSCert(cert, key);
  const auto after = snapshot();

  switch (c.outcome) {
    case Outcome::kUntouched:
      ASSERT_TRUE(result.has_value()) << result.error().Message();
      EXPECT_EQ(after, before);
      EXPECT_THAT(log_.Messages(), IsEmpty());
      break;

    case Outcome::kGenerated: {
      ASSERT_TRUE(result.has_value()) << result.error().Message();
      EXPECT_THAT(log_.Messages(), ElementsAre(kLogGenerating, kLogGenerated));
      const auto blocks = pemBlocks(readAll(cert));
      ASSERT_EQ(blocks.size(), 1U);
      const X509Ptr x509 = parseCert(blocks[0].der);
      const KeyPtr pkey = parseKeyPem(readAll(key));
      ASSERT_TRUE(x509 && pkey);
      EXPECT_EQ(X509_check_private_key(x509.get(), pkey.get()), 1);
      // A new key is 0600; a replaced one keeps the mode it had.
      test::ExpectMode(key, before.contains(c.keyPath) ? before.at(c.keyPath).second : 0600U);
      // Only the two files changed; nothing else appeared.
      auto expected = before;
      expected[c.certPath] = after.at(c.certPath);
      expected[c.keyPath] = after.at(c.keyPath);
      EXPECT_EQ(after, expected);
      if (before.contains(c.keyPath)) {
        EXPECT_NE(after.at(c.keyPath), before.at(c.keyPath));
      }
      break;
    }

    case Outcome::kFailed:
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().Message(), fmt::format(fmt::runtime(c.error), cert, key));
      EXPECT_TRUE(result.error().Is(std::error_code(c.errorCode, std::generic_category())));
      EXPECT_EQ(after, before) << "no file or temporary may be left behind";
      // Without a certificate the next start generates a new pair.
      EXPECT_FALSE(exists(cert));
      EXPECT_THAT(log_.Messages(), ElementsAre(kLogGenerating));
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsCertLifecycleTest,
    ::testing::Values(
        LifecycleCase{"valid_pair",
                      [](TlsCertTest& fx) {
                        ASSERT_TRUE(ensureTLSCert(fx.at("cert.pem"), fx.at("key.pem")).has_value());
                      },
                      "cert.pem", "key.pem", Outcome::kUntouched, "", 0},
        LifecycleCase{"empty_cert", [](TlsCertTest& fx) { writePlain(fx.at("cert.pem"), ""); },
                      "cert.pem", "key.pem", Outcome::kUntouched, "", 0},
        LifecycleCase{"garbage",
                      [](TlsCertTest& fx) {
                        writePlain(fx.at("cert.pem"), "not a certificate\n");
                        writePlain(fx.at("key.pem"), "not a key\n");
                      },
                      "cert.pem", "key.pem", Outcome::kUntouched, "", 0},
        LifecycleCase{"no_files", [](TlsCertTest&) {}, "cert.pem", "key.pem", Outcome::kGenerated,
                      "", 0},
        LifecycleCase{"stale_key",
                      [](TlsCertTest& fx) {
                        writePlain(fx.at("key.pem"), "stale key\n");
                        test::SetMode(fx.at("key.pem"), 0640);
                      },
                      "cert.pem", "key.pem", Outcome::kGenerated, "", 0},
        LifecycleCase{"no_dir", [](TlsCertTest&) {}, "missing/cert.pem", "missing/key.pem",
                      Outcome::kFailed, "write cert: open {0}: No such file or directory", ENOENT},
        LifecycleCase{"no_key_dir", [](TlsCertTest&) {}, "cert.pem", "missing/key.pem",
                      Outcome::kFailed, "write key: open {1}: No such file or directory", ENOENT},
        // The key is moved into place before the certificate, so failing that leaves no
        // certificate behind.
        LifecycleCase{"key_is_dir",
                      [](TlsCertTest& fx) {
                        ASSERT_TRUE(stdfs::create_directory(fx.at("key.pem")));
                        writePlain(fx.at("key.pem/keep"), "keep");
                      },
                      "cert.pem", "key.pem", Outcome::kFailed,
                      "write key: rename {1}: " +
                          std::generic_category().message(test::kRenameOntoDirectoryError),
                      test::kRenameOntoDirectoryError}),
    [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace vrx::api
