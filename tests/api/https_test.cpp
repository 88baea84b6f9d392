// The API server over real TLS on loopback: protocol versions and suites, HTTP/1.1 behaviour,
// time-outs, certificate provisioning and graceful shutdown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "support/api_fixture.h"
#include "support/error_text.h"
#include "support/h2_client.h"
#include "support/handler_server.h"
#include "support/log_capture.h"
#include "support/sync.h"
#include "support/wait.h"

namespace vrx::api {
namespace {

using namespace std::chrono_literals;
using test::TlsClient;
using test::TlsOffer;

// Reads in binary mode, so the bytes come back as they are on disk and two reads can be compared
// to show that a file was not rewritten. A file that cannot be opened gives an empty string, not
// an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Turns the PEM text on disk into DER, the form in which a peer's certificate is compared below.
// Gives an empty string when the file holds no readable certificate.
std::string certificateDER(const std::string& pemPath) {
  BIO* bio = BIO_new_file(pemPath.c_str(), "r");
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return {};
  unsigned char* der = nullptr;
  // With a null output pointer i2d_X509 allocates the buffer itself and returns its length. The
  // caller then owns that buffer, hence the copy into a string and the OPENSSL_free after it.
  const int len = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

// A complete header line without its line end, ready to go into the list of extra headers that
// Request takes.
const std::string kAuth = std::string("Authorization: Bearer ") + test::kTestToken;

struct TlsCase {
  const char* name;
  // As the cases fill it: lowest version, highest version (0 sets none), the suites for TLS 1.2,
  // then those for TLS 1.3. An empty suite string leaves the client's choice open.
  TlsOffer offer;
  bool accepted;
  std::string cipher;  // expected when accepted; empty: any
  friend void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }
};

class TlsPolicyTest : public ::testing::TestWithParam<TlsCase> {};

TEST_P(TlsPolicyTest, OnlyModernForwardSecretSuites) {
  test::APIFixture fx;
  fx.Start();
  TlsClient client(fx.Port(), GetParam().offer);
  // Handshake returns an error text on failure and nothing on success, so an empty optional is the
  // good outcome here.
  const auto failure = client.Handshake();
  if (GetParam().accepted) {
    ASSERT_FALSE(failure.has_value()) << *failure;
    if (!GetParam().cipher.empty()) {
      EXPECT_EQ(client.Cipher(), GetParam().cipher);
    }
    // A request is made as well, to show that the negotiated suite carries data and not just a
    // handshake.
    const auto reply = client.Request("GET", "/health");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
  } else {
    // When the server wrongly accepts, the message names the version and suite it agreed to. The
    // refused cases all stop at TLS 1.2 or below, where the client cannot finish its handshake
    // without the server's last message, so a refusal shows up in Handshake itself.
    EXPECT_TRUE(failure.has_value()) << "negotiated " << client.Version() << " " << client.Cipher();
    // The server refused and said so in one line.
    EXPECT_TRUE(fx.Log().WaitFor("api: TLS handshake error from 127.0.0.1:"));
  }
}

// The refused TLS 1.2 cases each lack something different: an ECDSA suite to fit the server's
// ECDSA certificate, an AEAD mode, or an ephemeral key exchange. ChaCha20-Poly1305 is refused
// under TLS 1.2 but accepted under TLS 1.3, so the two versions need separate cases. The name of
// each case becomes part of the test's name, which allows only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsPolicyTest,
    ::testing::Values(TlsCase{"tls1_1", {TLS1_1_VERSION, TLS1_1_VERSION, "", ""}, false, ""},
                      TlsCase{"tls1_0", {TLS1_VERSION, TLS1_VERSION, "", ""}, false, ""},
                      TlsCase{"tls1_2_ecdsa_aes128",
                              {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", ""},
                              true,
                              "ECDHE-ECDSA-AES128-GCM-SHA256"},
                      TlsCase{"tls1_2_ecdsa_aes256",
                              {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384", ""},
                              true,
                              "ECDHE-ECDSA-AES256-GCM-SHA384"},
                      TlsCase{"tls1_2_rsa_only",
                              {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", ""},
                              false,
                              ""},
                      TlsCase{"tls1_2_cbc_only",
                              {TLS1_2_VERSION, TLS1_2_VERSION,
                               "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA", ""},
                              false,
                              ""},
                      TlsCase{"tls1_2_chacha",
                              {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", ""},
                              false,
                              ""},
                      TlsCase{"tls1_2_no_ecdhe",
                              {TLS1_2_VERSION, TLS1_2_VERSION, "AES128-GCM-SHA256", ""},
                              false,
                              ""},
                      TlsCase{"tls1_3_default", {TLS1_3_VERSION, 0, "", ""}, true, ""},
                      TlsCase{"tls1_3_aes128",
                              {TLS1_3_VERSION, 0, "", "TLS_AES_128_GCM_SHA256"},
                              true,
                              "TLS_AES_128_GCM_SHA256"},
                      TlsCase{"tls1_3_chacha",
                              {TLS1_3_VERSION, 0, "", "TLS_CHACHA20_POLY1305_SHA256"},
                              true,
                              "TLS_CHACHA20_POLY1305_SHA256"},
                      TlsCase{"tls1_3_aes256",
                              {TLS1_3_VERSION, 0, "", "TLS_AES_256_GCM_SHA384"},
                              true,
                              "TLS_AES_256_GCM_SHA384"}),
    [](const auto& param) { return param.param.name; });

class HttpsTest : public ::testing::Test {
 protected:
  test::APIFixture fx;
  // Starts the server while the fixture is being built, before the test body runs. Members are
  // initialised in the order they are declared, so this must stay below fx.
  std::uint16_t port = fx.Start();
};

TEST_F(HttpsTest, HealthAnswersExactly) {
  auto client = fx.Connect();
  const auto reply = client->Request("GET", "/health");
  ASSERT_TRUE(reply.has_value());
  // regex_match has to cover the whole answer, so this also fixes the order of the headers and
  // fails if one is added. The length of 57 is 21 bytes up to the comma after the status, 12 for
  // the timestamp's key and colon, 22 for the quoted time, then the closing brace and the newline.
  // A change to the body needs a new length here.
  const std::regex whole(
      "HTTP/1\\.1 200 OK\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "X-Frame-Options: DENY\r\n"
      "Cache-Control: no-store\r\n"
      "Strict-Transport-Security: max-age=31536000; includeSubDomains\r\n"
      "Content-Type: application/json\r\n"
      "Date: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n"
      "Content-Length: 57\r\n"
      "\r\n"
      "\\{\"status\":\"degraded\",\"timestamp\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\"\\}"
      "\n");
  EXPECT_TRUE(std::regex_match(reply->raw, whole)) << reply->raw;
}

TEST_F(HttpsTest, KeepAliveCloseAndHead) {
  auto client = fx.Connect();
  // Three requests on one connection show that it is reused. HTTP/1.1 connections persist by
  // default, so the answers need no Connection header.
  for (int i = 0; i < 3; ++i) {
    const auto reply = client->Request("GET", "/health");
    ASSERT_TRUE(reply.has_value()) << i;
    EXPECT_EQ(reply->status, 200);
    EXPECT_FALSE(reply->Header("Connection").has_value());
  }
  const auto head = client->Request("HEAD", "/health");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 405);
  // An answer to HEAD states the length of the body it would have had but sends none. If the
  // server sent those 31 bytes anyway, they would stand in front of the next answer on this
  // connection.
  EXPECT_EQ(head->Header("Content-Length"), "31");
  EXPECT_EQ(head->body, "");

  // The client asks for the close this time, so the server must both repeat it in its answer and
  // really end the connection.
  const auto last = client->Request("GET", "/nowhere", {kAuth, "Connection: close"});
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->status, 404);
  EXPECT_EQ(last->body, "404 page not found\n");
  EXPECT_EQ(last->Header("Connection"), "close");
  EXPECT_TRUE(client->WaitClosed());
}

TEST_F(HttpsTest, HTTP10ClosesUnlessAskedToKeepAlive) {
  auto client = fx.Connect();
  // HTTP/1.0 does not require a Host header, so this bare request is valid; the same one as
  // HTTP/1.1 is refused in the no_host case below.
  ASSERT_TRUE(client->Write("GET /health HTTP/1.0\r\n\r\n"));
  const auto reply = client->ReadResponse();
  ASSERT_TRUE(reply.has_value());
  // The first 15 characters are exactly the status line, which must carry the version the client
  // spoke and not HTTP/1.1.
  EXPECT_EQ(reply->raw.substr(0, 15), "HTTP/1.0 200 OK");
  EXPECT_TRUE(client->WaitClosed());
}

struct MalformedCase {
  const char* name;
  std::string request;
  // The status expected in the answer; the Connection header and the close after it are the same
  // for all cases and are checked in the test body.
  int status;
  friend void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }
};

class MalformedTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedTest, AnsweredAndClosed) {
  auto options = test::ShortAPIOptions();
  // Small limits let a 5000-byte filler pass either of them: 5000 is above 4096 for the request
  // line and headers, and above 1000 for the body.
  options.MaxHeaderBytes = 4096;
  options.MaxBodyBytes = 1000;
  test::APIFixture fx(options);
  fx.Start();
  auto client = fx.Connect();
  // The result is not asserted, because the server may refuse and close before it has taken all
  // the bytes. What counts is the answer read next.
  client->Write(GetParam().request);
  const auto reply = client->ReadResponse();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, GetParam().status);
  // After a faulty request the server cannot be sure where the next one starts, so it has to
  // announce the close and carry it out.
  EXPECT_EQ(reply->Header("Connection"), "close");
  EXPECT_TRUE(client->WaitClosed());
}

// Similar input can call for different codes. The same 5000 bytes give 414 in the request line,
// 431 in a header and 413 in a body. A coding the server does not know gives 501, while chunked
// applied twice is a framing error and gives 400. An asterisk target gives 501 with OPTIONS but
// 400 with GET.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedTest,
    ::testing::Values(
        MalformedCase{"garbage", "this is not http\r\n\r\n", 400},
        MalformedCase{"bad_version", "GET /health HTTP/x.y\r\n\r\n", 400},
        MalformedCase{"bad_escape", "GET /he%zzlth HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        // RFC 9112, 3.2: HTTP/1.1 needs one valid Host; no version may send two.
        MalformedCase{"no_host", "GET /health HTTP/1.1\r\n\r\n", 400},
        MalformedCase{"two_hosts", "GET /health HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400},
        MalformedCase{"two_hosts_http10", "GET /health HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n",
                      400},
        MalformedCase{"host_with_user", "GET /health HTTP/1.1\r\nHost: u@a\r\n\r\n", 400},
        MalformedCase{"host_with_blank", "GET /health HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
        MalformedCase{"host_bad_port", "GET /health HTTP/1.1\r\nHost: a:x\r\n\r\n", 400},
        // Targets that name no path.
        MalformedCase{"authority_form", "GET 127.0.0.1:8444 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        MalformedCase{"connect", "CONNECT 127.0.0.1:8444 HTTP/1.1\r\nHost: x\r\n\r\n", 501},
        MalformedCase{"asterisk_options", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 501},
        MalformedCase{"asterisk_get", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        // RFC 9110: codings and expectations the server cannot honour.
        MalformedCase{"unknown_coding",
                      "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                      "0\r\n\r\n",
                      501},
        MalformedCase{"coding_without_chunked",
                      "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
        MalformedCase{
            "chunked_twice",
            "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n"
            "0\r\n\r\n",
            400},
        MalformedCase{"unmet_expectation", "GET /health HTTP/1.1\r\nHost: x\r\nExpect: y\r\n\r\n",
                      417},
        MalformedCase{"request_line_too_long",
                      "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
        MalformedCase{
            "header_too_large",
            "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n",
            431},
        MalformedCase{"body_too_large",
                      "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" +
                          std::string(5000, 'b'),
                      413}),
    [](const auto& param) { return param.param.name; });

// Requests that the message syntax allows or asks to be read in a particular way, as raw bytes:
// the answers that come, and whether the connection closes after them.
struct LenientCase {
  const char* name;
  std::string bytes;
  // The status lines in the order they must arrive. Their number also sets how many answers the
  // test reads.
  std::vector<std::string> statusLines;
  bool closes;
  friend void PrintTo(const LenientCase& c, std::ostream* os) { *os << c.name; }
};

class LenientTest : public ::testing::TestWithParam<LenientCase> {};

TEST_P(LenientTest, AnsweredAsTheSyntaxSays) {
  test::APIFixture fx;
  fx.Start();
  auto client = fx.Connect();
  ASSERT_TRUE(client->Write(GetParam().bytes));
  std::vector<std::string> lines;
  // Stops at the first missing answer instead of asserting, so that the comparison after the loop
  // prints the lines that did come beside those expected.
  for (std::size_t i = 0; i < GetParam().statusLines.size(); ++i) {
    const auto reply = client->ReadResponse();
    if (!reply) break;
    lines.push_back(reply->raw.substr(0, reply->raw.find("\r\n")));
  }
  EXPECT_EQ(lines, GetParam().statusLines);
  if (GetParam().closes) {
    EXPECT_TRUE(client->WaitClosed());
  } else {
    // Staying open is proved by use: a further request on the same connection must be answered,
    // which also shows that no leftover bytes have put the server out of step.
    const auto after = client->Request("GET", "/health");
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->status, 200);
  }
}

// In the empty-line case Content-Length 2 covers just "hi", so the line end after it belongs to no
// message. The server has to skip it and then read the GET, which gives two answers from one
// write.
INSTANTIATE_TEST_SUITE_P(
    Cases, LenientTest,
    ::testing::Values(
        // RFC 9112, 6.1: an HTTP/1.0 message with a transfer coding has a faulty framing; it is
        // answered, and what follows its body is not taken as a request.
        LenientCase{"http10_chunked_keep_alive",
                    "POST /health HTTP/1.0\r\nConnection: keep-alive\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
                    "GET /health HTTP/1.1\r\nHost: x\r\n\r\n",
                    {"HTTP/1.0 405 Method Not Allowed"},
                    true},
        // RFC 9112, 2.2: empty lines before a request line are ignored.
        LenientCase{"empty_line_before_request",
                    "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi\r\n"
                    "GET /health HTTP/1.1\r\nHost: x\r\n\r\n",
                    {"HTTP/1.1 405 Method Not Allowed", "HTTP/1.1 200 OK"},
                    false},
        // RFC 9110, 2.5: a later minor version is answered as the highest one spoken.
        LenientCase{"http12_as_http11",
                    "GET /health HTTP/1.2\r\nHost: x\r\n\r\n",
                    {"HTTP/1.1 200 OK"},
                    false}),
    [](const auto& param) { return param.param.name; });

TEST_F(HttpsTest, AClientThatAsksBeforeSendingItsBodyGetsTheGoAhead) {
  auto client = fx.Connect();
  ASSERT_TRUE(client->Write(
      "POST /health HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  std::string interim;
  // The interim answer may arrive in pieces, so reading goes on up to the blank line. A read that
  // fails or takes over two seconds ends the test instead of looping.
  while (interim.find("\r\n\r\n") == std::string::npos) {
    ASSERT_TRUE(client->ReadSome(interim, 2s));
  }
  // Compares all that has arrived, so a final answer sent along with the 100, before the body was
  // asked for, would fail here.
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client->Write("hello"));
  const auto reply = client->ReadResponse();
  ASSERT_TRUE(reply.has_value());
  // The go-ahead only concerns the body; the request is still judged by its method, and POST is
  // not allowed on this path.
  EXPECT_EQ(reply->status, 405);
}

// The server refuses the method but must still consume the 5 body bytes. Left unread, "hello"
// would be taken as the start of the next request line.
TEST_F(HttpsTest, ABodyWithinTheLimitIsReadAndDropped) {
  auto client = fx.Connect();
  ASSERT_TRUE(client->Write("POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"));
  auto reply = client->ReadResponse();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 405);
  // The connection stays in step: the next request is answered.
  reply = client->Request("GET", "/health");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
}

TEST_F(HttpsTest, ADribblingClientIsCutAtTheReadTimeoutWhileOthersAreServed) {
  auto slow = fx.Connect();
  ASSERT_TRUE(slow->Write("GET /health HTTP/1.1\r\n"));
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  while (std::chrono::steady_clock::now() - start < 3s) {
    // Each pass adds a complete header line, so a timer that restarted on fresh data would not run
    // out. The limit has to cover the whole request. A failed write counts as the close too, since
    // the server may cut the connection between two passes.
    if (!slow->Write("X: y\r\n")) {
      closed = true;
      break;
    }
    // A new connection with its own handshake on each pass shows that the slow client blocks
    // neither accepting nor serving.
    auto other = fx.Connect();
    const auto reply = other->Request("GET", "/health");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    // The short wait both looks for the close and paces the loop, so the slow client sends roughly
    // one line per 50 ms.
    if (slow->WaitClosed(50ms)) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 400ms);  // the 500 ms read time-out, not earlier
  EXPECT_LT(elapsed, 2s);
}

TEST_F(HttpsTest, AnIdleKeptAliveConnectionIsClosed) {
  auto client = fx.Connect();
  ASSERT_TRUE(client->Request("GET", "/health").has_value());
  // The clock starts once the answer has been read, so what is measured is idle time. The lower
  // bound shows that the connection was really kept for a next request and not closed straight
  // after the answer.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client->WaitClosed(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
}

TEST_F(HttpsTest, ASilentHandshakeIsCutAtTheReadTimeout) {
  test::MeshClient raw(port);  // plain TCP that never says hello
  const auto start = std::chrono::steady_clock::now();
  // The limit has to apply before TLS is set up as well, or a client that merely connects would
  // hold its connection open without end.
  EXPECT_TRUE(raw.WaitClosed(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_TRUE(fx.Log().WaitFor("api: TLS handshake error from 127.0.0.1:"));
}

// How a request whose handler throws went, sent on a connection together with one whose handler
// does not.
struct FailedExchange {
  int status = 0;  // of the failed request's answer; 0 when none came
  std::string body;
  std::string connection;  // the answer's Connection field
  // Filled in by the HTTP/2 exchange only; over HTTP/1.1 there are no streams and it stays false.
  bool reset = false;      // the failed request's stream was reset instead
  bool servedAfter = false;
  bool closedByServer = false;
  // Lets a whole exchange be compared in a single assertion, with PrintTo showing both sides in
  // full when they differ.
  friend bool operator==(const FailedExchange&, const FailedExchange&) = default;
  friend void PrintTo(const FailedExchange& e, std::ostream* os) {
    *os << "{status " << e.status << ", body \"" << e.body << "\", connection \"" << e.connection
        << "\", reset " << e.reset << ", servedAfter " << e.servedAfter << ", closedByServer "
        << e.closedByServer << "}";
  }
};

constexpr const char* kFailureWhat = "the handler failed on purpose";

// Gives up with the default record when it cannot connect or send. Its status 0 matches no
// expected outcome, so the test fails there without an assertion of its own here.
FailedExchange failOverHttp1(std::uint16_t port) {
  FailedExchange out;
  // Offers only http/1.1 in ALPN, so the server cannot pick HTTP/2 for this exchange.
  TlsClient client(port, TlsOffer{.alpn = {"http/1.1"}});
  if (client.Handshake()) return out;
  // Both requests at once: a connection that lived on would answer the second from what it holds.
  if (!client.Write("GET /fail HTTP/1.1\r\nHost: x\r\n\r\nGET /fine HTTP/1.1\r\nHost: x\r\n\r\n")) {
    return out;
  }
  if (const auto reply = client.ReadResponse()) {
    out.status = reply->status;
    out.body = reply->body;
    out.connection = reply->Header("Connection").value_or("");
  }
  // Any answer at all to the second request counts here, since none may come once the first has
  // failed.
  out.servedAfter = client.ReadResponse().has_value();
  out.closedByServer = client.WaitClosed();
  return out;
}

// Fills the same record as the HTTP/1.1 exchange, so one test body can judge both. The connection
// field stays empty, as HTTP/2 has no Connection header.
FailedExchange failOverHttp2(std::uint16_t port) {
  FailedExchange out;
  test::h2::Client client(port);
  if (const auto reply = client.Get("/fail")) {
    out.status = reply->status;
    out.body = reply->body;
    out.reset = reply->reset;
  }
  const auto after = client.Get("/fine");
  // Stricter than over HTTP/1.1: the second request counts as served only with status 200 and the
  // handler's own body.
  out.servedAfter = after.has_value() && after->status == 200 && after->body == "fine";
  // A server that ends an HTTP/2 connection says so with a GOAWAY first.
  out.closedByServer = client.GoAway().has_value();
  return out;
}

struct ThrowingHandlerCase {
  const char* name;
  // Runs the failing and the good request over one protocol and reports what happened, which
  // leaves the test body free of protocol details.
  FailedExchange (*exchange)(std::uint16_t port);
  FailedExchange expected;
  friend void PrintTo(const ThrowingHandlerCase& c, std::ostream* os) { *os << c.name; }
};

class ThrowingHandlerTest : public ::testing::TestWithParam<ThrowingHandlerCase> {};

// A handler's exception is answered the same on both protocols: the server's plain 500 (nothing
// of what the handler had made), and the connection closes, as its state is then unknown; over
// HTTP/2 with a GOAWAY, so a request sent after it is not taken. It is logged once, and other
// connections are served.
TEST_P(ThrowingHandlerTest, TheRequestFailsAloneAndIsLoggedOnce) {
  test::LogCapture log;
  auto options = test::ShortAPIOptions();
  // No time-out of the server's may close the connection in the test's place.
  options.ReadTimeout = options.IdleTimeout = 10s;
  test::HandlerServer server(
      [](Response& res, const Request& req) {
        if (req.Path == "/fail") {
          // Status and body are set before the throw on purpose: a 202 or "half made" in the
          // answer would show that the handler's unfinished work got out.
          res.Status = 202;
          res.Body = "half made";
          throw std::runtime_error(kFailureWhat);
        }
        res.Body = "fine";
      },
      options);

  EXPECT_EQ(GetParam().exchange(server.Port()), GetParam().expected);

  // Uses a fresh connection, because the one that carried the failure is closed by now. It shows
  // that the exception ended neither the server nor its accepting of clients.
  TlsClient other(server.Port());
  ASSERT_FALSE(other.Handshake().has_value());
  const auto reply = other.Request("GET", "/fine");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "fine");

  // Shut down before the log is counted, so that a second report arriving late has had its chance
  // to appear.
  const auto stopped = server.Shutdown(std::chrono::steady_clock::now() + 5s);
  EXPECT_TRUE(stopped.has_value()) << stopped.error().Message();
  EXPECT_EQ(log.Count(fmt::format("api: task failed: {}", kFailureWhat)), 1U);
  // The line above checks the exact text; this shorter one also catches a failure logged with
  // another message, so together they allow one report in total.
  EXPECT_EQ(log.Count("task failed"), 1U);
}

INSTANTIATE_TEST_SUITE_P(Cases, ThrowingHandlerTest,
                         ::testing::Values(ThrowingHandlerCase{"http1_1",
                                                               failOverHttp1,
                                                               {.status = 500,
                                                                .body = "500 Internal Server Error",
                                                                .connection = "close",
                                                                .reset = false,
                                                                .servedAfter = false,
                                                                .closedByServer = true}},
                                           ThrowingHandlerCase{"http2",
                                                               failOverHttp2,
                                                               {.status = 500,
                                                                .body = "500 Internal Server Error",
                                                                .connection = "",
                                                                .reset = false,
                                                                .servedAfter = false,
                                                                .closedByServer = true}}),
                         [](const auto& param) { return param.param.name; });

TEST(HttpsShutdownTest, IdleConnectionsCloseAndTheRequestInProgressFinishes) {
  auto options = test::ShortAPIOptions();
  // Longer than the two-second wait for the idle connection below, so a close seen there comes
  // from the shutdown and not from a time-out.
  options.ReadTimeout = 5s;
  options.IdleTimeout = 5s;
  test::APIFixture fx(options);
  fx.Start();
  auto idle = fx.Connect();
  ASSERT_TRUE(idle->Request("GET", "/health").has_value());
  auto busy = fx.Connect();
  ASSERT_TRUE(busy->Request("GET", "/health").has_value());  // past its handshake for sure
  // The client may read an answer before the server has finished writing it; only once both
  // wait for a next request does "one idle" below mean the busy one has begun its request.
  ASSERT_TRUE(test::WaitFor([&] {
    const auto c = fx.API().Connections();
    return c.Open == 2 && c.Idle == 2;
  }));
  // The blank line that ends the headers is held back. The server has a request under way but
  // cannot answer it, which takes the idle count from 2 to 1.
  ASSERT_TRUE(busy->Write("GET /health HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_TRUE(test::WaitFor([&] {
    const auto c = fx.API().Connections();
    return c.Open == 2 && c.Idle == 1;
  }));

  // Starts out as a failure, so the check at the end passes only if Shutdown itself has stored a
  // success.
  Result<void> shutdown = Fail(Errorf("not returned"));
  // Runs on its own thread because Shutdown does not return until the busy request is done, and
  // that request is completed further down by this thread.
  std::thread stopper([&] { shutdown = fx.Shutdown(std::chrono::steady_clock::now() + 5s); });
  EXPECT_TRUE(idle->WaitClosed(2s));
  // The listener must be closed already while the busy request is still open, so a new client
  // cannot connect.
  EXPECT_THROW(TlsClient{fx.Port()}.Handshake(), std::runtime_error);

  // Completes the held-back request in the middle of the shutdown; it must still get its full
  // answer.
  ASSERT_TRUE(busy->Write("\r\n"));
  const auto reply = busy->ReadResponse();
  // The join makes the thread's write to the shared result visible here, so the result may be read
  // only after it.
  stopper.join();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  // The client did not ask for a close; the server adds it because it is shutting down.
  EXPECT_EQ(reply->Header("Connection"), "close");
  EXPECT_TRUE(shutdown.has_value()) << (shutdown ? "" : shutdown.error().Message());
}

TEST(HttpsShutdownTest, AConnectionThatHasSentNothingDoesNotHoldItUp) {
  auto options = test::ShortAPIOptions();
  options.ReadTimeout = 5s;
  test::APIFixture fx(options);
  fx.Start();
  test::MeshClient silent(fx.Port());  // a health check's bare connect, say
  // A connection counts as idle until its first byte arrives, even though its TLS handshake is
  // still outstanding. That is what lets the shutdown close it at once.
  ASSERT_TRUE(test::WaitFor([&] {
    const auto c = fx.API().Connections();
    return c.Open == 1 && c.Idle == 1;
  }));
  const auto begun = std::chrono::steady_clock::now();
  const auto r = fx.Shutdown(begun + 5s);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  // Well below both the read time-out and the deadline of 5 s each, so waiting for either would
  // fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
  EXPECT_TRUE(silent.WaitClosed(1s));
  // A silent connection closed by the shutdown is not reported as a handshake error, unlike one
  // that is cut by the read time-out.
  EXPECT_EQ(fx.Log().Count("TLS handshake error"), 0U);
}

TEST(HttpsShutdownTest, TheDeadlinePassesWhileARequestIsStillComing) {
  auto options = test::ShortAPIOptions();
  options.ReadTimeout = 5s;
  test::APIFixture fx(options);
  fx.Start();
  test::MeshClient hello(fx.Port());  // accepted, and in its TLS handshake for 5 s: a record's
  // The length is given because the last byte is zero; built from the literal alone, the string
  // would end after four bytes.
  hello.Send(std::string("\x16\x03\x01\x02\x00", 5));  // head, and its body never comes
  ASSERT_TRUE(test::WaitFor([&] {
    const auto c = fx.API().Connections();
    return c.Open == 1 && c.Idle == 0;  // the hello has begun
  }));
  // The 200 ms deadline ends long before the 5 s read time-out could drop the unfinished
  // handshake, so Shutdown has to give up and report it.
  const auto r = fx.Shutdown(std::chrono::steady_clock::now() + 200ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "context deadline exceeded");
}

TEST(HttpsStartTest, APortInUseFailsAfterTheListeningLine) {
  test::APIFixture first;
  const auto port = first.Start();
  test::TempDir dir;
  // Shares the first server's executor, relay and certificate files, so the port already in use is
  // the one thing that can stop it.
  auto second = NewServer(first.Relay().Io().get_executor(),
                          ServerConfig{.ListenAddr = fmt::format("127.0.0.1:{}", port),
                                       .Token = "t",
                                       .RelayServer = first.Relay().RelayPtr(),
                                       .CertFile = first.CertFile(),
                                       .KeyFile = first.KeyFile()});
  // Drops the first server's own lines. Both use the same address, so its listening line could not
  // be told from the second's in the exact match below.
  first.Log().Clear();
  const auto r = second->Start();
  ASSERT_FALSE(r.has_value());
  // The tail is the platform's own wording for the error, so it is looked up instead of being
  // written out.
  EXPECT_EQ(r.error().Message(), fmt::format("api: server error: listen tcp 127.0.0.1:{}: {}", port,
                                             test::SystemText(boost::asio::error::address_in_use)));
  // The listening line is logged before the port is bound, so it appears even though the start
  // fails, and nothing else may be logged with it.
  EXPECT_THAT(first.Log().Messages(), ::testing::ElementsAre(fmt::format(
                                          "api: relay API listening on 127.0.0.1:{} (TLS)", port)));
}

TEST(HttpsStartTest, TheCertificateIsMadeOnceAndServedAsItIs) {
  test::TempDir dir;
  std::string served;
  {
    test::APIFixture fx;
    fx.Start();
    EXPECT_EQ(fx.Log().Count("api: generating self-signed TLS certificate (ECDSA P-384)"), 1U);
    EXPECT_EQ(fx.Log().Count("api: self-signed TLS certificate generated"), 1U);
    auto client = fx.Connect();
    served = client->PeerCertificateDER();
    // The client must be shown the very certificate that was written to disk, not one held only in
    // memory.
    EXPECT_EQ(served, certificateDER(fx.CertFile()));

    // A second start on the same files generates nothing and serves the same certificate.
    const std::string cert = readFile(fx.CertFile());
    auto again =
        NewServer(fx.Relay().Io().get_executor(), ServerConfig{.ListenAddr = "127.0.0.1:0",
                                                               .Token = "t",
                                                               .RelayServer = fx.Relay().RelayPtr(),
                                                               .CertFile = fx.CertFile(),
                                                               .KeyFile = fx.KeyFile()});
    // Cleared so that the count below covers the second start alone. Its search text "generat"
    // matches both "generating" and "generated".
    fx.Log().Clear();
    ASSERT_TRUE(again->Start().has_value());
    ASSERT_TRUE(again->ListenEndpoint().has_value());
    // Port 0 lets the system choose a free port, so the real one has to be asked for after the
    // start.
    TlsClient second(again->ListenEndpoint()->port());
    ASSERT_FALSE(second.Handshake().has_value());
    EXPECT_EQ(second.PeerCertificateDER(), served);
    EXPECT_EQ(fx.Log().Count("generat"), 0U);
    EXPECT_EQ(readFile(fx.CertFile()), cert);
    // This server is not run by the fixture, so its shutdown is driven here on the executor it was
    // created with, and before the fixture that owns that executor goes away.
    const auto stopped = test::RunSync(fx.Relay().Io().get_executor(),
                                       again->Shutdown(std::chrono::steady_clock::now() + 2s));
    EXPECT_TRUE(stopped.has_value()) << stopped.error().Message();
  }
}

TEST(HttpsStartTest, BrokenPairsFailToStart) {
  struct Case {
    const char* name;
    // Spoils one file of a good pair. It gets both paths, so each case can pick the file it needs.
    std::function<void(const std::string& cert, const std::string& key)> damage;
    std::string messageStart;
  };
  // Opening with trunc leaves a certificate file that exists but is empty, while the other case
  // removes the key and keeps the certificate. Neither may be taken for a first start with no
  // files.
  const Case cases[] = {
      {"empty_cert",
       [](const std::string& c, const std::string&) { std::ofstream(c, std::ios::trunc); },
       "api: server error: load certificate "},
      {"key_missing", [](const std::string&, const std::string& k) { std::remove(k.c_str()); },
       "api: server error: open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::APIFixture fx;
    fx.Start();
    // The first server exists to create a valid pair; it is stopped before the files are damaged,
    // so the second start alone meets the damage.
    ASSERT_TRUE(fx.Shutdown(std::chrono::steady_clock::now() + 2s).has_value());
    c.damage(fx.CertFile(), fx.KeyFile());
    auto again =
        NewServer(fx.Relay().Io().get_executor(), ServerConfig{.ListenAddr = "127.0.0.1:0",
                                                               .Token = "t",
                                                               .RelayServer = fx.Relay().RelayPtr(),
                                                               .CertFile = fx.CertFile(),
                                                               .KeyFile = fx.KeyFile()});
    fx.Log().Clear();
    const auto r = again->Start();
    ASSERT_FALSE(r.has_value());
    // Only the beginning is compared; the rest of the message is left open.
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith(c.messageStart));
    // A new pair must not be made in place of a broken one, since that would replace the
    // certificate clients already know.
    EXPECT_EQ(fx.Log().Count("generat"), 0U);
  }
}

}  // namespace
}  // namespace vrx::api
