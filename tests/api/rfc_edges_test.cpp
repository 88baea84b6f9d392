// The protocols' edges that clients reach with odd but valid input, or with input that the RFCs
// tell a server how to refuse: each row raw bytes or raw frames over a real TLS connection.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/api_fixture.h"
#include "support/h2_client.h"

namespace vrx::api {
namespace {

using namespace std::chrono_literals;
namespace h2 = test::h2;

using Settings = std::vector<std::pair<std::uint16_t, std::uint32_t>>;

constexpr std::uint16_t kMaxConcurrentStreams = 0x3;
constexpr std::uint16_t kMaxHeaderListSize = 0x6;
constexpr std::uint16_t kNoRFC7540Priorities = 0x9;
constexpr std::uint32_t kStreamClosed = 0x5;

using h2::Event;

/// Bytes sent once the server has sent a frame of `afterType` on `afterStream` (no type: at once).
struct Step {
  std::optional<std::uint8_t> afterType;
  std::int32_t afterStream = 0;
  std::string bytes;
};

struct EdgeCase {
  const char* name;
  bool http2;
  std::vector<Step> steps;
  /// HTTP/2: the events, in order, and no other RST_STREAM or GOAWAY. HTTP/1.1: the answers'
  /// statuses in order, with `type` and `stream` 0.
  std::vector<Event> want;
  /// The server ends the connection after them; else it serves another request on it.
  bool closes = false;
  /// HTTP/2: the server's first frame is a SETTINGS frame with these entries, and it is the only
  /// SETTINGS frame of its own that the server sends.
  Settings firstSettings;
  /// The answers' status lines start so (HTTP/1.1).
  std::string statusLine = "HTTP/1.1 ";
};

std::uint32_t readU32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8U) | static_cast<unsigned char>(s[at + i]);
  return v;
}

const std::string kBearer = std::string("Bearer ") + test::kTestToken;

// A request for the relay's status whose credential is added to the server's decoding table
// (index 62), then a field longer than the whole header list may be.
std::string oversizedFieldRequest() {
  std::string block = h2::HeaderBlock(h2::RequestFields("GET", "/api/v1/relay/status"));
  block += '\x57';  // literal with incremental indexing, the name of static entry 23
  block += h2::HpackString(kBearer);
  block += '\0';  // literal without indexing, new name
  block += h2::HpackString("x-big");
  block += h2::HpackString(std::string(70000, 'b'));
  return h2::HeaderFrames(1, block, true);
}

// A request that takes its credential from the decoding table's entry 62.
std::string indexedCredentialRequest(std::int32_t stream) {
  return h2::EncodeFrame(
      h2::kHeaders, h2::kEndHeaders | h2::kEndStream, stream,
      h2::HeaderBlock(h2::RequestFields("GET", "/api/v1/relay/status")) + "\xbe");
}

std::string health(std::int32_t stream) {
  return h2::RequestFrame(stream, h2::RequestFields("GET", "/health"));
}

// The responses in `raw`, framed by Content-Length: their status lines.
std::vector<std::string> statusLines(std::string_view raw) {
  std::vector<std::string> out;
  for (;;) {
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string_view::npos) return out;
    const auto head = raw.substr(0, end);
    out.emplace_back(head.substr(0, head.find("\r\n")));
    std::size_t length = 0;
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;
         at = head.find("\r\n", at + 2)) {
      const auto line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
      constexpr std::string_view kLength = "content-length:";
      if (line.size() > kLength.size() &&
          std::equal(kLength.begin(), kLength.end(), line.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
          })) {
        length = std::stoul(std::string(line.substr(kLength.size())));
      }
    }
    if (raw.size() < end + 4 + length) return out;
    raw.remove_prefix(end + 4 + length);
  }
}

void runHTTP11(const EdgeCase& c, std::uint16_t port) {
  test::TlsClient client(port, test::TlsOffer{.alpn = {"http/1.1"}});
  ASSERT_FALSE(client.Handshake().has_value());
  for (const auto& step : c.steps) ASSERT_TRUE(client.Write(step.bytes));
  std::string raw;
  bool closed = false;
  const auto readAnswers = [&](std::size_t n) {
    while (statusLines(raw).size() < n && !closed) {
      bool timedOut = false;
      if (!client.ReadSome(raw, 5s, &timedOut)) closed = !timedOut;
      if (timedOut) return;
    }
  };
  readAnswers(c.want.size());
  if (c.closes) {
    while (!closed) {
      bool timedOut = false;
      if (!client.ReadSome(raw, 5s, &timedOut)) {
        ASSERT_FALSE(timedOut) << "the connection stays open";
        closed = true;
      }
    }
  }
  const auto lines = statusLines(raw);
  std::vector<Event> got;
  for (const auto& line : lines) {
    ASSERT_TRUE(line.starts_with(c.statusLine)) << line;
    got.push_back(Event{0, 0, static_cast<std::uint32_t>(std::stoi(line.substr(9, 3)))});
  }
  EXPECT_EQ(got, c.want) << raw.substr(0, 400);
  if (c.closes) return;
  ASSERT_FALSE(closed) << "closed after " << lines.size() << " answers";
  ASSERT_TRUE(client.Write("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  readAnswers(c.want.size() + 1);
  const auto after = statusLines(raw);
  ASSERT_EQ(after.size(), c.want.size() + 1) << "the next request is not answered";
  EXPECT_TRUE(after.back().starts_with("HTTP/1.1 200")) << after.back();
}

// A raw HTTP/2 connection that records what the server sends.
class Frames {
 public:
  explicit Frames(std::uint16_t port) : tls_(port, test::TlsOffer{.alpn = {"h2"}}), reader_(tls_) {
    EXPECT_FALSE(tls_.Handshake().has_value());
    EXPECT_EQ(tls_.Protocol(), "h2");
    EXPECT_TRUE(tls_.Write(h2::Preface()));
  }

  bool Write(std::string_view bytes) { return tls_.Write(bytes); }

  /// The next frame, its event noted; nothing at the connection's end or after `timeout`.
  std::optional<h2::Frame> Next(std::chrono::milliseconds timeout = 5s) {
    auto f = reader_.Next(timeout);
    if (!f) return f;
    all_.push_back(*f);
    if (f->type == h2::kHeaders || f->type == h2::kContinuation) {
      block_ += headersFragment(*f);
      if ((f->flags & h2::kEndHeaders) != 0) {
        const auto fields = decoder_.Decode(block_);
        block_.clear();
        std::uint32_t status = 0;
        for (const auto& [name, value] : fields.value_or(h2::Fields{})) {
          if (name == ":status") status = static_cast<std::uint32_t>(std::stoi(value));
        }
        events_.push_back(Event{h2::kHeaders, f->stream, status});
      }
    } else if (f->type == h2::kRstStream || f->type == h2::kGoAway) {
      events_.push_back(Event{f->type, f->type == h2::kGoAway ? 0 : f->stream, f->ErrorCode()});
    }
    return f;
  }

  /// Reads until a frame of `type` comes on `stream`; false if none does.
  bool WaitFor(std::uint8_t type, std::int32_t stream) {
    for (auto f = Next(); f; f = Next()) {
      if (f->type == type && f->stream == stream) return true;
    }
    return false;
  }

  /// Reads until `want` have been seen, or anything else ends a stream or the connection.
  void Collect(const std::vector<Event>& want) {
    while (events_.size() < want.size() &&
           std::equal(events_.begin(), events_.end(), want.begin())) {
      if (!Next()) return;
    }
  }

  bool WaitClosed() { return reader_.WaitClosed(); }
  [[nodiscard]] const std::vector<Event>& Events() const { return events_; }
  [[nodiscard]] const std::vector<h2::Frame>& All() const { return all_; }

 private:
  static std::string headersFragment(const h2::Frame& f) {
    std::string_view p = f.payload;
    if (f.type != h2::kHeaders) return std::string(p);
    std::size_t pad = 0;
    if ((f.flags & 0x8) != 0 && !p.empty()) {
      pad = static_cast<unsigned char>(p[0]);
      p.remove_prefix(1);
    }
    if ((f.flags & h2::kPriorityFlag) != 0) p.remove_prefix(std::min<std::size_t>(5, p.size()));
    return std::string(p.substr(0, p.size() - std::min(pad, p.size())));
  }

  test::TlsClient tls_;
  h2::FrameReader reader_;
  h2::HeaderDecoder decoder_;
  std::string block_;
  std::vector<Event> events_;
  std::vector<h2::Frame> all_;
};

void runHTTP2(const EdgeCase& c, std::uint16_t port) {
  Frames conn(port);
  for (const auto& step : c.steps) {
    if (step.afterType) {
      ASSERT_TRUE(conn.WaitFor(*step.afterType, step.afterStream))
          << "no frame of type " << int{*step.afterType} << " on stream " << step.afterStream;
    }
    ASSERT_TRUE(conn.Write(step.bytes));
  }
  conn.Collect(c.want);
  EXPECT_EQ(conn.Events(), c.want);
  if (!c.firstSettings.empty()) {
    ASSERT_TRUE(conn.Write(h2::EncodeFrame(h2::kPing, 0, 0, "settings")));
    std::optional<h2::Frame> f;
    do {
      f = conn.Next();
    } while (f && !(f->type == h2::kPing && (f->flags & h2::kAck) != 0));
    ASSERT_TRUE(f.has_value()) << "no answer to the PING";
    std::vector<const h2::Frame*> own;
    for (const auto& frame : conn.All()) {
      if (frame.type == h2::kSettings && (frame.flags & h2::kAck) == 0) own.push_back(&frame);
    }
    ASSERT_FALSE(conn.All().empty());
    EXPECT_EQ(int{conn.All().front().type}, int{h2::kSettings});
    ASSERT_EQ(own.size(), 1U) << "the server's settings come in more than one SETTINGS frame";
    Settings entries;
    for (std::size_t at = 0; at + 6 <= own.front()->payload.size(); at += 6) {
      const auto& p = own.front()->payload;
      entries.emplace_back(static_cast<std::uint16_t>(readU32(p, at) >> 16U), readU32(p, at + 2));
    }
    for (const auto& entry : c.firstSettings) {
      EXPECT_NE(std::find(entries.begin(), entries.end(), entry), entries.end())
          << "setting " << entry.first << " = " << entry.second << " missing";
    }
  }
  if (c.closes) {
    EXPECT_TRUE(conn.WaitClosed());
    return;
  }
  // The connection serves on: a new stream is answered.
  ASSERT_TRUE(conn.Write(health(101)));
  conn.Collect([&] {
    auto more = c.want;
    more.push_back(Event{h2::kHeaders, 101, 200});
    return more;
  }());
  ASSERT_FALSE(conn.Events().empty());
  EXPECT_EQ(conn.Events().back(), (Event{h2::kHeaders, 101, 200}));
}

const std::vector<EdgeCase> kCases{

    // RFC 9113, 5.1: a frame other than PRIORITY on a closed stream.
    EdgeCase{.name = "a_headers_on_a_stream_the_client_ended",
             .http2 = true,
             .steps = {{std::nullopt, 0, health(1)}, {h2::kData, 1, health(1)}},
             .want = {{h2::kHeaders, 1, 200}, {h2::kGoAway, 0, kStreamClosed}},
             .closes = true},
    // RFC 9113, 8.2.3 and RFC 6585, 5: the request is refused, the decoding table kept.
    EdgeCase{.name = "b_one_field_longer_than_the_header_list",
             .http2 = true,
             .steps = {{std::nullopt, 0, oversizedFieldRequest()},
                       {h2::kHeaders, 1, indexedCredentialRequest(3)}},
             .want = {{h2::kHeaders, 1, 431}, {h2::kHeaders, 3, 200}}},
    // RFC 9112, 6.1: Transfer-Encoding in HTTP/1.0 is faulty framing.
    EdgeCase{.name = "c_chunked_http10_request_ends_the_connection",
             .http2 = false,
             .steps = {{std::nullopt, 0,
                        "POST /health HTTP/1.0\r\nHost: 127.0.0.1\r\n"
                        "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n"
                        "1\r\nx\r\n0\r\n\r\n"
                        "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}},
             .want = {{0, 0, 405}},
             .closes = true,
             .statusLine = "HTTP/1."},
    // RFC 9112, 2.2: an empty line before the request line.
    EdgeCase{.name = "d_empty_line_before_the_request",
             .http2 = false,
             .steps = {{std::nullopt, 0, "\r\nGET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}},
             .want = {{0, 0, 200}}},
    // RFC 9110, 2.5: a higher minor version is answered with the highest one supported.
    EdgeCase{.name = "e_http12_answered_as_http11",
             .http2 = false,
             .steps = {{std::nullopt, 0, "GET /health HTTP/1.2\r\nHost: 127.0.0.1\r\n\r\n"}},
             .want = {{0, 0, 200}},
             .statusLine = "HTTP/1.1 200"},
    // RFC 9113, 3.4: the server's preface, one SETTINGS frame.
    EdgeCase{.name = "f_first_settings_carry_the_stream_bound",
             .http2 = true,
             .firstSettings = {{kMaxConcurrentStreams, 100},
                               {kMaxHeaderListSize, 64 * 1024},
                               {kNoRFC7540Priorities, 1}}}};

// One row per edge, each on a server of its own.
TEST(RFCEdgeTest, EachEdgeAnsweredAsTheRFCsAsk) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::APIFixture fx;
    const auto port = fx.Start();
    if (c.http2) {
      runHTTP2(c, port);
    } else {
      runHTTP11(c, port);
    }
  }
}

}  // namespace
}  // namespace vrx::api
