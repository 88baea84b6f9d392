// HTTP/2 on the API server: the same answers as HTTP/1.1, and the bounds that keep a hostile
// client from holding more than its share.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <set>
#include <thread>

#include "api/http2_session.h"
#include "support/api_fixture.h"
#include "support/h2_client.h"
#include "support/handler_server.h"
#include "support/wait.h"

namespace vrx::api {
namespace {

using namespace std::chrono_literals;
namespace h2 = test::h2;

const std::string kBearer = std::string("Bearer ") + test::kTestToken;

using test::NodeRecord;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A response's fields as HTTP/2 carries them: lower-case names, without the ones that belong to
// one HTTP/1.1 connection and without the date, which may have moved on by a second.
h2::Fields comparable(const std::vector<std::pair<std::string, std::string>>& fields) {
  h2::Fields out;
  for (const auto& [name, value] : fields) {
    const std::string n = lower(name);
    if (n == "date" || n == "connection") continue;
    out.emplace_back(n, value);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AlpnTest, HTTP2IsPreferredAndHTTP11RemainsForClientsWithoutIt) {
  test::APIFixture fx;
  const auto port = fx.Start();
  struct Case {
    std::vector<std::string> offer;
    std::string chosen;
  };
  for (const auto& c : {Case{{"h2", "http/1.1"}, "h2"}, Case{{"http/1.1", "h2"}, "h2"},
                        Case{{"http/1.1"}, "http/1.1"}, Case{{"spdy/3"}, ""}, Case{{}, ""}}) {
    test::TlsClient client(port, test::TlsOffer{.alpn = c.offer});
    ASSERT_FALSE(client.Handshake().has_value());
    EXPECT_EQ(client.Protocol(), c.chosen) << ::testing::PrintToString(c.offer);
    // Whatever was chosen or not, a client that did not get "h2" speaks HTTP/1.1.
    if (c.chosen != "h2") {
      const auto reply = client.Request("GET", "/health");
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->status, 200);
    }
  }
}

// One request, sent over HTTP/1.1 and over HTTP/2 to the same server.
struct ParityCase {
  const char* name;
  std::string method;
  std::string target;
  h2::Fields headers;
  std::string body;
  int status;
  /// HTTP/2's answer where the protocol itself decides differently: 0 for the same as HTTP/1.1,
  /// -1 for a stream reset, which HTTP/2 requires for a request it forbids.
  int h2Status = 0;
  bool bodyVaries = false;  ///< holds the time of the answer
  friend void PrintTo(const ParityCase& c, std::ostream* os) { *os << c.name; }
};

class ParityTest : public ::testing::TestWithParam<ParityCase> {
 protected:
  static void SetUpTestSuite() {
    // The built-in time-outs: a megabyte of body must not race a short one under a sanitizer.
    fx_ = new test::APIFixture(config::HTTPSettings{});
    port_ = fx_->Start();
    for (const char* id : {"aaaaaaaa", "bbbbbbbb"}) {
      ASSERT_TRUE(fx_->Relay().Relay().addNode(NodeRecord(id)).has_value());
    }
  }
  static void TearDownTestSuite() {
    delete fx_;
    fx_ = nullptr;
  }

  static std::optional<test::HttpReply> overHTTP11(const ParityCase& c) {
    test::TlsClient client(port_);
    if (client.Handshake()) return std::nullopt;
    std::string raw = c.method + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : c.headers)
      raw.append(name).append(": ").append(value).append("\r\n");
    if (!c.body.empty()) raw += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
    raw += "\r\n" + c.body;
    client.Write(raw);
    return client.ReadResponse(c.method == "HEAD");
  }

  static std::optional<h2::Reply> overHTTP2(const ParityCase& c) {
    h2::Client client(port_);
    if (client.Protocol() != "h2") return std::nullopt;
    auto replies = client.Send(
        {h2::Request{.method = c.method, .path = c.target, .headers = c.headers, .body = c.body}});
    if (!replies) return std::nullopt;
    return replies->front();
  }

  static test::APIFixture* fx_;
  static std::uint16_t port_;
};

test::APIFixture* ParityTest::fx_ = nullptr;
std::uint16_t ParityTest::port_ = 0;

TEST_P(ParityTest, SameAnswerOnBothProtocols) {
  const auto& c = GetParam();
  const auto one = overHTTP11(c);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->status, c.status);

  const auto two = overHTTP2(c);
  ASSERT_TRUE(two.has_value());
  if (c.h2Status == -1) {
    EXPECT_TRUE(two->reset);
    return;
  }
  ASSERT_FALSE(two->reset) << "reset with " << two->resetCode;
  EXPECT_EQ(two->status, c.h2Status == 0 ? c.status : c.h2Status);
  if (c.h2Status != 0) return;
  EXPECT_EQ(comparable(two->headers), comparable(one->headers));
  EXPECT_TRUE(two->Header("date").has_value());
  if (!c.bodyVaries) {
    EXPECT_EQ(two->body, one->body);
  }
  for (const auto& [name, value] : two->headers) EXPECT_EQ(name, lower(name));
}

const std::string kBig(20000, 'h');

INSTANTIATE_TEST_SUITE_P(
    Cases, ParityTest,
    ::testing::Values(
        // The Parts' rules.
        ParityCase{"health", "GET", "/health", {}, "", 200, 0, true},
        ParityCase{"health_post", "POST", "/health", {}, "x", 405},
        ParityCase{"health_head", "HEAD", "/health", {}, "", 405},
        ParityCase{"health_slash_needs_token", "GET", "/health/", {}, "", 401},
        ParityCase{"status",
                   "GET",
                   "/api/v1/relay/status",
                   {{"authorization", kBearer}},
                   "",
                   200,
                   0,
                   true},
        ParityCase{"nodes", "GET", "/api/v1/relay/nodes", {{"authorization", kBearer}}, "", 200},
        ParityCase{
            "node", "GET", "/api/v1/relay/nodes/aaaaaaaa", {{"authorization", kBearer}}, "", 200},
        ParityCase{"bad_node_id",
                   "GET",
                   "/api/v1/relay/nodes/zzzz",
                   {{"authorization", kBearer}},
                   "",
                   400},
        ParityCase{
            "segments", "GET", "/api/v1/relay/segments", {{"authorization", kBearer}}, "", 200},
        ParityCase{"unmatched", "GET", "/nowhere", {{"authorization", kBearer}}, "", 404},
        ParityCase{
            "unclean_path", "GET", "//api/v1/relay/status", {{"authorization", kBearer}}, "", 301},
        ParityCase{"lower_case_scheme",
                   "GET",
                   "/api/v1/relay/nodes",
                   {{"authorization", std::string("bearer ") + test::kTestToken}},
                   "",
                   200},
        // HTTP/1.1 strips the blanks around a field value, so the credential arrives without
        // it; HTTP/2 carries it, and the untrimmed credential is refused.
        ParityCase{"token_then_blank",
                   "GET",
                   "/api/v1/relay/nodes",
                   {{"authorization", kBearer + " "}},
                   "",
                   200,
                   401},
        ParityCase{"basic_scheme",
                   "GET",
                   "/api/v1/relay/nodes",
                   {{"authorization", std::string("Basic ") + test::kTestToken}},
                   "",
                   401},
        ParityCase{"viewer_may_not_post",
                   "POST",
                   "/api/v1/relay/nodes/aaaaaaaa",
                   {{"authorization", kBearer}, {"x-vrx-role", "viewer"}},
                   "",
                   403},
        ParityCase{"operator_may_post",
                   "POST",
                   "/api/v1/relay/nodes/aaaaaaaa",
                   {{"authorization", kBearer}, {"x-vrx-role", "operator"}},
                   "",
                   405},
        // The request front end.
        ParityCase{"dotted_capital_i_is_viewer",
                   "POST",
                   "/api/v1/relay/nodes/aaaaaaaa",
                   {{"authorization", kBearer}, {"x-vrx-role", "V\u0130EWER"}},
                   "",
                   403},
        ParityCase{"bad_escape_in_query", "GET", "/health?q=%zz", {}, "", 200, 0, true},
        ParityCase{"redirect_keeps_query_as_sent",
                   "GET",
                   "//api/v1/relay/status?q=%zz&x",
                   {{"authorization", kBearer}},
                   "",
                   301},
        ParityCase{"bad_escape_in_path", "GET", "/he%zzlth", {}, "", 400},
        ParityCase{"server_wide_options", "OPTIONS", "*", {}, "", 501},
        ParityCase{"asterisk_for_get", "GET", "*", {}, "", 400, -1},
        ParityCase{"connect", "CONNECT", "127.0.0.1:8444", {}, "", 501},
        ParityCase{"unmet_expectation", "GET", "/health", {{"expect", "teapot"}}, "", 417},
        ParityCase{"header_list_too_large",
                   "GET",
                   "/health",
                   {{"x-a", kBig}, {"x-b", kBig}, {"x-c", kBig}, {"x-d", kBig}},
                   "",
                   431},
        ParityCase{
            "body_too_large", "POST", "/health", {}, std::string(1024 * 1024 + 1, 'b'), 413}),
    [](const auto& param) { return param.param.name; });

TEST(RedirectTest, LocationIsTheCleanPathWithTheQueryAsSent) {
  test::APIFixture fx;
  const auto port = fx.Start();
  h2::Client client(port);
  const auto reply = client.Get("//api/v1/relay/status?q=%zz&x", {{"authorization", kBearer}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 301);
  EXPECT_EQ(reply->Header("location"), "/api/v1/relay/status?q=%zz&x");
}

TEST(Http2Test, ManyStreamsOnOneConnectionAreAnsweredTogether) {
  test::APIFixture fx;
  const auto port = fx.Start();
  h2::Client client(port);
  std::vector<h2::Request> requests;
  for (int i = 0; i < 50; ++i) {
    requests.push_back(h2::Request{.path = i % 2 == 0 ? "/health" : "/api/v1/relay/stats",
                                   .headers = {{"authorization", kBearer}}});
  }
  const auto replies = client.Send(requests);
  ASSERT_TRUE(replies.has_value());
  for (const auto& r : *replies) EXPECT_EQ(r.status, 200);
}

// A raw HTTP/2 connection that has sent its preface.
struct RawConnection {
  explicit RawConnection(std::uint16_t port,
                         const std::vector<std::pair<std::uint16_t, std::uint32_t>>& settings = {})
      : tls(port, test::TlsOffer{.alpn = {"h2"}}), frames(tls) {
    EXPECT_FALSE(tls.Handshake().has_value());
    EXPECT_EQ(tls.Protocol(), "h2");
    EXPECT_TRUE(tls.Write(h2::Preface(settings)));
  }
  test::TlsClient tls;
  h2::FrameReader frames;
};

// Other clients are answered while one misbehaves.
void expectOthersServed(std::uint16_t port) {
  h2::Client other(port);
  const auto reply = other.Get("/health");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
}

std::size_t count(const std::vector<h2::Frame>& frames, std::uint8_t type, std::uint32_t code) {
  return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), [&](const auto& f) {
    return f.type == type && f.ErrorCode() == code;
  }));
}

TEST(Http2FloodTest, StreamsBeyondTheConcurrencyBoundAreRefused) {
  test::APIFixture fx;
  const auto port = fx.Start();
  RawConnection c(port);
  // Requests whose bodies never come keep their streams open.
  std::string burst;
  const int streams = static_cast<int>(Http2Limits::kMaxConcurrentStreams) + 20;
  for (int i = 0; i < streams; ++i) {
    burst += h2::RequestFrame(2 * i + 1, h2::RequestFields("POST", "/health"), false);
  }
  ASSERT_TRUE(c.tls.Write(burst));
  std::vector<h2::Frame> seen;
  while (count(seen, h2::kRstStream, h2::kRefusedStream) < 20) {
    auto f = c.frames.Next(2s);
    if (!f) break;
    seen.push_back(std::move(*f));
  }
  EXPECT_EQ(count(seen, h2::kRstStream, h2::kRefusedStream), 20U);
  expectOthersServed(port);
}

// Once the client has acknowledged the bound, a stream beyond it is still refused on its own
// (RFC 9113, 5.1.2): the connection and the streams open on it go on. The refused stream's header
// block has been decoded all the same: a later request refers to the field it added to the table.
TEST(Http2FloodTest, AStreamBeyondTheAcknowledgedBoundIsRefusedAndTheConnectionServesOn) {
  auto options = test::ShortAPIOptions();
  options.ReadTimeout = options.WriteTimeout = options.IdleTimeout = 10s;  // held streams wait
  test::APIFixture fx(options);
  const auto port = fx.Start();
  RawConnection c(port);

  // Every SETTINGS frame of the server acknowledged, and the acknowledgements read by the
  // server: it answers a PING only after what came before it.
  ASSERT_TRUE(c.tls.Write(h2::EncodeFrame(h2::kPing, 0, 0, "settings")));
  const auto first = c.frames.Until(h2::kPing);
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(int{first.back().type}, int{h2::kPing});
  std::string acks;
  for (const auto& f : first) {
    if (f.type == h2::kSettings && (f.flags & h2::kAck) == 0) {
      acks += h2::EncodeFrame(h2::kSettings, h2::kAck, 0, "");
    }
  }
  ASSERT_FALSE(acks.empty());
  ASSERT_TRUE(c.tls.Write(acks + h2::EncodeFrame(h2::kPing, 0, 0, "ackstake")));
  const auto acked = c.frames.Until(h2::kPing);
  ASSERT_FALSE(acked.empty());
  ASSERT_EQ(int{acked.back().type}, int{h2::kPing});

  // As many streams as the bound allows, their requests unfinished, so that they stay open; then
  // one more, whose header block adds "x-trace: 1" to the server's decoding table.
  const auto bound = static_cast<std::int32_t>(Http2Limits::kMaxConcurrentStreams);
  std::string burst;
  for (std::int32_t i = 0; i < bound; ++i) {
    burst += h2::RequestFrame(2 * i + 1, h2::RequestFields("GET", "/health"), false);
  }
  const std::int32_t refused = 2 * bound + 1;
  const auto whole = static_cast<std::uint8_t>(h2::kEndHeaders | h2::kEndStream);
  std::string indexed = {'\x40', '\x07'};  // literal with incremental indexing, new name
  indexed += "x-trace";
  indexed += {'\x01', '1'};
  burst += h2::EncodeFrame(h2::kHeaders, whole, refused,
                           h2::HeaderBlock(h2::RequestFields("GET", "/health")) + indexed);
  ASSERT_TRUE(c.tls.Write(burst));
  std::optional<h2::Frame> reset;
  do {
    reset = c.frames.Next(5s);
  } while (reset && reset->type != h2::kRstStream && reset->type != h2::kGoAway);
  ASSERT_TRUE(reset.has_value()) << "neither RST_STREAM nor GOAWAY";
  ASSERT_EQ(int{reset->type}, int{h2::kRstStream}) << "error code " << reset->ErrorCode();
  EXPECT_EQ(reset->stream, refused);
  EXPECT_EQ(reset->ErrorCode(), h2::kRefusedStream);

  // Reads until each of `streams` has its whole answer (a head, then the end of the stream);
  // false on a reset, a GOAWAY or the connection's end.
  const auto answered = [&](std::set<std::int32_t> streams) {
    std::set<std::int32_t> headed;
    while (!streams.empty()) {
      const auto f = c.frames.Next(5s);
      if (!f || f->type == h2::kGoAway || f->type == h2::kRstStream) return false;
      if (f->type == h2::kHeaders) headed.insert(f->stream);
      if ((f->type == h2::kHeaders || f->type == h2::kData) && (f->flags & h2::kEndStream) != 0) {
        if (!headed.contains(f->stream)) return false;
        streams.erase(f->stream);
      }
    }
    return true;
  };
  const auto finish = [&](std::int32_t from, std::int32_t to) {
    std::string ends;
    std::set<std::int32_t> streams;
    for (std::int32_t id = from; id <= to; id += 2) {
      ends += h2::EncodeFrame(h2::kData, h2::kEndStream, id, "");
      streams.insert(id);
    }
    return c.tls.Write(ends) && answered(streams);
  };
  // Some of the held streams end; a new stream is then served, its block taking the field that
  // the refused stream's block added as index 62.
  ASSERT_TRUE(finish(1, 19));
  const std::int32_t later = refused + 2;
  ASSERT_TRUE(c.tls.Write(h2::EncodeFrame(
      h2::kHeaders, whole, later, h2::HeaderBlock(h2::RequestFields("GET", "/health")) + "\xbe")));
  EXPECT_TRUE(answered({later}));
  // And every other held stream is answered on the same connection.
  EXPECT_TRUE(finish(21, 2 * bound - 1));
  EXPECT_FALSE(c.frames.Closed());
}

TEST(Http2FloodTest, RapidResetEndsTheConnection) {
  test::APIFixture fx;
  const auto port = fx.Start();
  RawConnection c(port);
  std::string burst;
  const std::string cancel("\0\0\0\x8", 4);
  for (int i = 0; i < static_cast<int>(Http2Limits::kResetBurst) * 3; ++i) {
    const int id = 2 * i + 1;
    burst += h2::RequestFrame(
        id, h2::RequestFields("GET", "/api/v1/relay/nodes", {{"authorization", kBearer}}));
    burst += h2::EncodeFrame(h2::kRstStream, 0, id, cancel);
  }
  c.tls.Write(burst);  // the server may close before it has taken all
  const auto frames = c.frames.Until(h2::kGoAway);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().type, h2::kGoAway);
  EXPECT_NE(frames.back().ErrorCode(), 0U);
  // Far fewer answers than requests: the server stopped taking them.
  EXPECT_LT(std::count_if(frames.begin(), frames.end(),
                          [](const auto& f) { return f.type == h2::kHeaders; }),
            static_cast<long>(Http2Limits::kResetBurst) * 2);
  EXPECT_TRUE(c.frames.WaitClosed());
  expectOthersServed(port);
  // One line for the connection, none per frame.
  EXPECT_EQ(fx.Log().Count("api: HTTP/2 connection from"), 1U);
}

TEST(Http2FloodTest, HeaderBlockThatNeverEndsEndsTheConnection) {
  test::APIFixture fx;
  const auto port = fx.Start();
  RawConnection c(port);
  std::string burst =
      h2::EncodeFrame(h2::kHeaders, 0, 1, h2::HeaderBlock(h2::RequestFields("GET", "/health")));
  for (std::size_t i = 0; i < Http2Limits::kMaxContinuations * 4; ++i) {
    burst += h2::EncodeFrame(h2::kContinuation, 0, 1, h2::HeaderBlock({{"x-more", "y"}}));
  }
  c.tls.Write(burst);
  const auto frames = c.frames.Until(h2::kGoAway);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().type, h2::kGoAway);
  EXPECT_EQ(frames.back().ErrorCode(), 0xBU);  // ENHANCE_YOUR_CALM
  EXPECT_TRUE(c.frames.WaitClosed());
  expectOthersServed(port);
  EXPECT_EQ(fx.Log().Count("api: HTTP/2 connection from"), 1U);
}

TEST(Http2FloodTest, HeaderTableLargerThanAnnouncedIsACompressionError) {
  test::APIFixture fx;
  const auto port = fx.Start();
  RawConnection c(port);
  // A dynamic table size update to 65536, beyond the 4096 the server allows.
  const std::string update("\x3f\xe1\xff\x03", 4);
  c.tls.Write(h2::EncodeFrame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, 1,
                              update + h2::HeaderBlock(h2::RequestFields("GET", "/health"))));
  const auto frames = c.frames.Until(h2::kGoAway);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().type, h2::kGoAway);
  EXPECT_EQ(frames.back().ErrorCode(), 0x9U);  // COMPRESSION_ERROR
  EXPECT_TRUE(c.frames.WaitClosed());
}

struct AckFloodCase {
  const char* name;
  std::string frame;
  friend void PrintTo(const AckFloodCase& c, std::ostream* os) { *os << c.name; }
};

class AckFloodTest : public ::testing::TestWithParam<AckFloodCase> {};

// A client that asks for acknowledgements and never reads them is cut once a small queue is full.
TEST_P(AckFloodTest, UnreadAcknowledgementsEndTheConnection) {
  test::APIFixture fx;
  const auto port = fx.Start();
  RawConnection c(port);
  std::string burst;
  for (std::size_t i = 0; i < Http2Limits::kMaxQueuedAcks * 5; ++i) burst += GetParam().frame;
  c.tls.Write(burst);
  EXPECT_TRUE(c.frames.WaitClosed(3s));
  expectOthersServed(port);
  EXPECT_LE(fx.Log().Count("api: HTTP/2 connection from"), 1U);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AckFloodTest,
    ::testing::Values(AckFloodCase{"ping", h2::EncodeFrame(h2::kPing, 0, 0, "12345678")},
                      AckFloodCase{"settings", h2::EncodeFrame(h2::kSettings, 0, 0, "")}),
    [](const auto& param) { return param.param.name; });

TEST(Http2FlowControlTest, AnAnswerTheClientNeverLetsInIsResetAtTheWriteTimeout) {
  test::APIFixture fx;  // 500 ms time-outs
  const auto port = fx.Start();
  // A window of nothing: the answer's body can never go out.
  RawConnection c(port, {{h2::kSettingsInitialWindowSize, 0}});
  const auto start = std::chrono::steady_clock::now();
  c.tls.Write(h2::RequestFrame(1, h2::RequestFields("GET", "/health")));
  std::vector<h2::Frame> frames;
  while (count(frames, h2::kRstStream, h2::kCancel) == 0) {
    auto f = c.frames.Next(3s);
    if (!f) break;
    frames.push_back(std::move(*f));
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(count(frames, h2::kRstStream, h2::kCancel), 1U);
  EXPECT_GE(elapsed, 400ms);
  // The stream's memory is gone with it, and the connection then idles out.
  EXPECT_TRUE(c.frames.WaitClosed(3s));
}

TEST(Http2FlowControlTest, AnswersHeldForAClosedWindowAreBounded) {
  test::APIFixture fx;
  const auto port = fx.Start();
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(fx.Relay().Relay().addNode(NodeRecord(fmt::format("{:08x}", i))).has_value());
  }
  h2::Client sizer(port);
  const auto list = sizer.Get("/api/v1/relay/nodes", {{"authorization", kBearer}});
  ASSERT_TRUE(list.has_value());
  const std::size_t answer = list->body.size();
  ASSERT_GT(answer, 64U * 1024);

  // A hundred requests for the list on a window that never opens: only as many answers as fit
  // the bound are made; the rest wait, and all are reset at the write time-out.
  RawConnection c(port, {{h2::kSettingsInitialWindowSize, 0}});
  std::string burst;
  for (int i = 0; i < 100; ++i) {
    burst += h2::RequestFrame(
        2 * i + 1, h2::RequestFields("GET", "/api/v1/relay/nodes", {{"authorization", kBearer}}));
  }
  ASSERT_TRUE(c.tls.Write(burst));
  std::vector<h2::Frame> frames;
  for (auto f = c.frames.Next(3s); f; f = c.frames.Next(300ms)) frames.push_back(std::move(*f));
  // Answers made before the first reset at the write time-out, which frees room for more.
  const auto firstReset = std::find_if(frames.begin(), frames.end(),
                                       [](const auto& f) { return f.type == h2::kRstStream; });
  const auto answered = std::count_if(frames.begin(), firstReset,
                                      [](const auto& f) { return f.type == h2::kHeaders; });
  EXPECT_GT(answered, 0);
  EXPECT_LE(static_cast<std::size_t>(answered), Http2Limits::kMaxHeldAnswerBytes / answer + 1);
  EXPECT_TRUE(c.frames.WaitClosed(5s));
}

// Answers in hand go out together, but a slow handler does not hold back those made before it.
TEST(Http2BatchTest, AnswersMadeGoOutWhileASlowHandlerWorksOnTheRest) {
  constexpr int kRequests = 10;
  std::atomic<int> made{0};
  // A handler that takes its time over every answer.
  test::HandlerServer server(
      [&made](Response& res, const Request& /*req*/) {
        std::this_thread::sleep_for(20ms);
        res.Body = "made";
        ++made;
      },
      test::ShortAPIOptions());
  RawConnection c(server.Port());
  std::string burst;
  for (int i = 0; i < kRequests; ++i) {
    burst += h2::RequestFrame(2 * i + 1, h2::RequestFields("GET", "/slow"));
  }
  ASSERT_TRUE(c.tls.Write(burst));
  const auto frames = c.frames.Until(h2::kHeaders);
  ASSERT_FALSE(frames.empty());
  ASSERT_EQ(frames.back().type, h2::kHeaders);
  EXPECT_LE(made.load(), kRequests / 2);
  // And every one is answered in the end.
  int answered = 1;
  while (answered < kRequests) {
    const auto f = c.frames.Next(5s);
    ASSERT_TRUE(f.has_value());
    if (f->type == h2::kHeaders) ++answered;
  }
}

TEST(Http2FlowControlTest, AClientThatReadsNothingIsCutAtTheWriteTimeout) {
  test::APIFixture fx;
  const auto port = fx.Start();
  for (int i = 0; i < 500; ++i) {
    auto node = NodeRecord(fmt::format("node{:04}", i));
    node.Name = std::string(400, 'n');  // a list of some 300 KB
    ASSERT_TRUE(fx.Relay().Relay().addNode(std::move(node)).has_value());
  }
  RawConnection c(port, {{h2::kSettingsInitialWindowSize, 0x7FFFFFFF}});
  const std::string wide("\x7f\xff\x00\x00", 4);
  c.tls.Write(h2::EncodeFrame(h2::kWindowUpdate, 0, 0, wide));
  // Requests for far more answer bytes than the sockets' buffers hold (a hundred lists, as many
  // as may be open at once: 30 MB), and then no reading for three write time-outs.
  std::string burst;
  for (int i = 0; i < static_cast<int>(Http2Limits::kMaxConcurrentStreams); ++i) {
    burst += h2::RequestFrame(
        2 * i + 1, h2::RequestFields("GET", "/api/v1/relay/nodes", {{"authorization", kBearer}}));
  }
  ASSERT_TRUE(c.tls.Write(burst));
  // The server's end goes while the client still reads nothing: the streams' resets, the GOAWAY
  // that an idle connection gets, nothing of it can reach a client that does not read.
  // Without the cut it would never go; a sanitizer's slow answers may make it take a while.
  EXPECT_TRUE(test::WaitFor([&] { return fx.API().Connections().Open == 0; }, 15s));
  expectOthersServed(port);
  // What was in the buffers when the server gave up comes in, then the end: a fraction of the
  // answers asked for.
  EXPECT_TRUE(c.frames.WaitClosed(20s));
  EXPECT_LT(c.frames.Received(), std::size_t{20} << 20);
}

// A client that breaks the rules of a stream's states, in raw frames after the preface: each
// row gets the error that its rule names, a stream error (RST_STREAM on that stream, and the
// connection still serves) or a connection error (GOAWAY, and the connection closes).
struct StreamStateCase {
  const char* name;
  /// The client's SETTINGS; a window of nothing keeps an answer's body in, and so its stream open.
  std::vector<std::pair<std::uint16_t, std::uint32_t>> settings;
  /// Bytes sent, each after the server has sent a frame of the type named before it on stream 1
  /// (nothing named: at once).
  std::vector<std::pair<std::optional<std::uint8_t>, std::string>> steps;
  std::uint8_t type;  ///< kRstStream or kGoAway
  std::uint32_t code;
  std::int32_t stream;  ///< of the RST_STREAM
  friend void PrintTo(const StreamStateCase& c, std::ostream* os) { *os << c.name; }
};

class Http2StreamStateTest : public ::testing::TestWithParam<StreamStateCase> {};

TEST_P(Http2StreamStateTest, ViolationGetsTheErrorItsRuleNames) {
  const auto& c = GetParam();
  auto options = test::ShortAPIOptions();
  // Nothing of the server's own time-outs may come first.
  options.ReadTimeout = options.WriteTimeout = options.IdleTimeout = 10s;
  test::APIFixture fx(options);
  const auto port = fx.Start();
  RawConnection conn(port, c.settings);
  for (const auto& [after, bytes] : c.steps) {
    if (after) {
      std::optional<h2::Frame> f;
      do {
        f = conn.frames.Next(3s);
      } while (f && !(f->type == *after && f->stream == 1));
      ASSERT_TRUE(f.has_value()) << "no frame of type " << int{*after} << " on stream 1";
    }
    ASSERT_TRUE(conn.tls.Write(bytes));
  }
  std::optional<h2::Frame> error;
  for (auto f = conn.frames.Next(3s); f; f = conn.frames.Next(3s)) {
    if (f->type == h2::kRstStream || f->type == h2::kGoAway) {
      error = std::move(f);
      break;
    }
  }
  ASSERT_TRUE(error.has_value()) << "neither RST_STREAM nor GOAWAY";
  EXPECT_EQ(int{error->type}, int{c.type});
  EXPECT_EQ(error->ErrorCode(), c.code);
  if (c.type == h2::kGoAway) {
    EXPECT_TRUE(conn.frames.WaitClosed());
    return;
  }
  EXPECT_EQ(error->stream, c.stream);
  // A stream error leaves the connection serving: a new stream is answered.
  ASSERT_TRUE(conn.tls.Write(h2::RequestFrame(101, h2::RequestFields("GET", "/health"))));
  std::optional<h2::Frame> f;
  do {
    f = conn.frames.Next(3s);
  } while (f && !(f->type == h2::kHeaders && f->stream == 101) && f->type != h2::kGoAway);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(int{f->type}, int{h2::kHeaders});
}

const std::string kClientCancel("\0\0\0\x8", 4);
// The window of nothing: the answer's head goes out, its body cannot.
const std::vector<std::pair<std::uint16_t, std::uint32_t>> kShut{
    {h2::kSettingsInitialWindowSize, 0}};

std::string health(std::int32_t stream, bool endStream = true, std::uint8_t extraFlags = 0,
                   const std::string& priority = "") {
  return h2::EncodeFrame(
      h2::kHeaders,
      static_cast<std::uint8_t>(h2::kEndHeaders | (endStream ? h2::kEndStream : 0) | extraFlags),
      stream, priority + h2::HeaderBlock(h2::RequestFields("GET", "/health")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Http2StreamStateTest,
    ::testing::Values(
        StreamStateCase{"data_on_half_closed_stream",
                        kShut,
                        {{std::nullopt, health(1)},
                         {h2::kHeaders, h2::EncodeFrame(h2::kData, h2::kEndStream, 1, "x")}},
                        h2::kRstStream,
                        h2::kStreamClosed,
                        1},
        // A header block on a stream the client ended could only start it anew: the connection
        // ends (RFC 9113, 5.1), whether the answer is still going out or not.
        StreamStateCase{"headers_on_half_closed_stream",
                        kShut,
                        {{std::nullopt, health(1)}, {h2::kHeaders, health(1)}},
                        h2::kGoAway,
                        h2::kStreamClosed,
                        0},
        StreamStateCase{"data_after_client_reset",
                        {},
                        {{std::nullopt, health(1, false) +
                                            h2::EncodeFrame(h2::kRstStream, 0, 1, kClientCancel) +
                                            h2::EncodeFrame(h2::kData, h2::kEndStream, 1, "x")}},
                        h2::kRstStream,
                        h2::kStreamClosed,
                        1},
        StreamStateCase{
            "headers_after_client_reset",
            {},
            {{std::nullopt,
              health(1, false) + h2::EncodeFrame(h2::kRstStream, 0, 1, kClientCancel) + health(1)}},
            h2::kRstStream,
            h2::kStreamClosed,
            1},
        StreamStateCase{"data_on_stream_closed_both_ways",
                        {},
                        {{std::nullopt, health(1)},
                         {h2::kData, h2::EncodeFrame(h2::kData, h2::kEndStream, 1, "x")}},
                        h2::kRstStream,
                        h2::kStreamClosed,
                        1},
        StreamStateCase{"headers_on_stream_closed_both_ways",
                        {},
                        {{std::nullopt, health(1)}, {h2::kData, health(1)}},
                        h2::kGoAway,
                        h2::kStreamClosed,
                        0},
        StreamStateCase{"new_stream_below_an_earlier_one",
                        {},
                        {{std::nullopt, health(5) + health(3)}},
                        h2::kGoAway,
                        h2::kProtocolError,
                        0},
        StreamStateCase{
            "priority_on_stream_zero",
            {},
            {{std::nullopt, h2::EncodeFrame(h2::kPriority, 0, 0, h2::PriorityBlock(1))}},
            h2::kGoAway,
            h2::kProtocolError,
            0},
        StreamStateCase{
            "priority_on_itself",
            {},
            {{std::nullopt, h2::EncodeFrame(h2::kPriority, 0, 3, h2::PriorityBlock(3))}},
            h2::kRstStream,
            h2::kProtocolError,
            3},
        StreamStateCase{"headers_with_priority_on_itself",
                        {},
                        {{std::nullopt, health(3, true, h2::kPriorityFlag, h2::PriorityBlock(3))}},
                        h2::kRstStream,
                        h2::kProtocolError,
                        3}),
    [](const auto& param) { return param.param.name; });

TEST(Http2ShutdownTest, GoAwayFirstThenTheStreamInProgressFinishes) {
  auto options = test::ShortAPIOptions();
  options.ReadTimeout = 5s;  // the request in progress must not run out of time meanwhile
  test::APIFixture fx(options);
  const auto port = fx.Start();
  RawConnection c(port);
  // A request whose body is still coming when the stop begins.
  c.tls.Write(h2::RequestFrame(1, h2::RequestFields("POST", "/health"), false));
  ASSERT_FALSE(c.frames.Until(h2::kSettings).empty());
  // The stream is open on the server's side (the connection no longer counts as idle) before the
  // stop: a stream that reaches it after its GOAWAY is not taken.
  ASSERT_TRUE(test::WaitFor([&] {
    const auto counts = fx.API().Connections();
    return counts.Open == 1 && counts.Idle == 0;
  }));
  const std::jthread stopper(
      [&] { EXPECT_TRUE(fx.Shutdown(std::chrono::steady_clock::now() + 5s)); });
  const auto goAway = c.frames.Until(h2::kGoAway);
  ASSERT_FALSE(goAway.empty());
  EXPECT_EQ(goAway.back().type, h2::kGoAway);
  EXPECT_EQ(goAway.back().ErrorCode(), 0U);
  c.tls.Write(h2::EncodeFrame(h2::kData, h2::kEndStream, 1, "x"));
  const auto answer = c.frames.Until(h2::kData);
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer.back().type, h2::kData);
  EXPECT_EQ(answer.back().stream, 1);
  EXPECT_TRUE(c.frames.WaitClosed());
}

}  // namespace
}  // namespace vrx::api
