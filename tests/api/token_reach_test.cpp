// Which API tokens a request can carry as its bearer credential, found with the server's own
// HTTP/1.x and HTTP/2 parsers, against the start's judgement (config::TokenProblem): a token that
// gets its warning must be one that no request of either protocol brings through, and one that
// gets none must come through on at least one of them.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <string>

#include "config/start_checks.h"
#include "support/api_fixture.h"
#include "support/h2_client.h"

namespace vrx {
namespace {

namespace h2 = test::h2;

// An answer of the pipeline past authentication: not refused by the parser (0: no answer or a
// reset stream, 400, 431) and not by the bearer check (401).
bool authenticated(int status) {
  return status != 0 && status != 400 && status != 401 && status != 431;
}

// The status of the answer to `head`, sent whole on a new HTTP/1.1 connection; 0 for none.
int http1Status(std::uint16_t port, const std::string& head) {
  test::TlsClient client(port, test::TlsOffer{.alpn = {"http/1.1"}});
  if (client.Handshake() || !client.Write(head)) return 0;
  const auto reply = client.ReadResponse();
  return reply ? reply->status : 0;
}

// The ":status" in a response's header block, decoded on a table of its own (a new connection's).
int statusIn(const std::string& block) {
  nghttp2_hd_inflater* inflater = nullptr;
  if (nghttp2_hd_inflate_new(&inflater) != 0) return 0;
  int status = 0;
  const auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
  std::size_t left = block.size();
  for (;;) {
    nghttp2_nv nv{};
    int flags = 0;
    const auto used = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
    if (used < 0) break;
    in += used;
    left -= static_cast<std::size_t>(used);
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0 &&
        std::string_view(reinterpret_cast<const char*>(nv.name), nv.namelen) == ":status") {
      status = std::stoi(std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
    }
    if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) break;
    if (used == 0 && left == 0) break;
  }
  nghttp2_hd_inflate_del(inflater);
  return status;
}

// The status of the answer to one request of `fields`, sent as they are (no client library to
// check or change them) on a new HTTP/2 connection; 0 when the stream was reset or nothing came.
int http2Status(std::uint16_t port, const h2::Fields& fields) {
  test::TlsClient tls(port, test::TlsOffer{.alpn = {"h2"}});
  if (tls.Handshake() || tls.Protocol() != "h2") return 0;
  if (!tls.Write(h2::Preface() + h2::RequestFrame(1, fields))) return 0;
  h2::FrameReader frames(tls);
  while (auto frame = frames.Next()) {
    if (frame->stream != 1) continue;
    if (frame->type == h2::kRstStream) return 0;
    if (frame->type == h2::kHeaders) return statusIn(frame->payload);
  }
  return 0;
}

// The smallest requests that carry `token`: HTTP/1.0 needs no Host; HTTP/2 needs a method, a
// scheme, a path and an authority, each as short as its parser takes it.
std::string smallestHTTP1(const std::string& token) {
  return "GET / HTTP/1.0\r\nAuthorization:Bearer " + token + "\r\n\r\n";
}
h2::Fields smallestHTTP2(const std::string& token) {
  return {{":method", "A"},
          {":scheme", "a"},
          {":path", "/"},
          {"host", "a"},
          {"authorization", "Bearer " + token}};
}

const std::string kHex = test::kTestToken;

struct ByteCase {
  const char* name;
  std::string token;
  bool overHTTP1;
  bool overHTTP2;
};

TEST(TokenReachTest, TheBytesOfATokenThatArriveAreThoseTheStartTakesWithoutAWarning) {
  const ByteCase cases[] = {
      {"hex", kHex, true, true},
      {"inner_blanks", "correct horse battery staple 42!", true, true},
      {"inner_tab", kHex.substr(0, 20) + "\t" + kHex.substr(20), true, true},
      {"leading_blank", " " + kHex, true, true},
      {"leading_tab", "\t" + kHex, true, true},
      {"utf8", kHex + "\xC3\xA9", true, true},
      {"not_utf8", kHex + "\xFF\x80", true, true},
      {"every_printable",
       "!\"#$%&'()*+,-./"
       "0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~",
       true, true},
      // HTTP/1.1 drops blanks at the end of a value; the HTTP/2 session keeps them.
      {"trailing_blank", kHex + " ", false, true},
      {"trailing_tab", kHex + "\t", false, true},
      {"trailing_line_feed", kHex + "\n", false, false},
      {"trailing_crlf", kHex + "\r\n", false, false},
      {"inner_cr", kHex.substr(0, 10) + "\r" + kHex.substr(10), false, false},
      {"inner_line_feed", kHex.substr(0, 10) + "\n" + kHex.substr(10), false, false},
      {"nul", kHex.substr(0, 12) + std::string(1, '\0') + kHex.substr(12), false, false},
      {"soh", kHex + "\x01", false, false},
      {"unit_separator", "\x1F" + kHex, false, false},
      {"escape", kHex.substr(0, 30) + "\x1B" + kHex.substr(30), false, false},
      {"del", kHex + "\x7F", false, false},
  };
  test::APIFixture fx;
  const auto port = fx.Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fx.API().Reload(c.token).Token);
    const bool one = authenticated(http1Status(port, smallestHTTP1(c.token)));
    const bool two = authenticated(http2Status(port, smallestHTTP2(c.token)));
    EXPECT_EQ(one, c.overHTTP1);
    EXPECT_EQ(two, c.overHTTP2);
    const auto problem = config::TokenProblem(c.token, config::HTTPSettings{}.MaxHeaderBytes);
    EXPECT_EQ(problem.has_value(), !one && !two) << problem.value_or("no problem");
  }
}

// At the longest token that the start takes without a warning some request brings it through;
// one byte more, and none of the smallest requests of either protocol does.
TEST(TokenReachTest, TheLongestTokenThatArrivesIsTheLongestTheStartTakesWithoutAWarning) {
  struct Case {
    const char* name;
    std::uint32_t maxHeaderBytes;
    char last;  // the token's last byte: a blank leaves HTTP/2 alone to carry it
    bool tryHTTP2;
  };
  const Case cases[] = {
      {"small_head", 1024, 'a', true},
      {"small_head_trailing_blank", 1024, ' ', true},
      // Arrives in several TLS records; too large for one HTTP/2 frame of these tests.
      {"default_head", config::HTTPSettings{}.MaxHeaderBytes, 'a', false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = test::ShortAPIOptions();
    options.MaxHeaderBytes = c.maxHeaderBytes;
    test::APIFixture fx(options);
    const auto port = fx.Start();
    const auto tokenOf = [&](std::size_t n) { return std::string(n - 1, 'a') + c.last; };
    // The judgement grows with the length alone: halve the range between a length it takes
    // (32) and one it warns of (one more than the bound).
    std::size_t longest = 32;
    std::size_t tooLong = c.maxHeaderBytes + 1;
    ASSERT_FALSE(config::TokenProblem(tokenOf(longest), c.maxHeaderBytes).has_value());
    ASSERT_TRUE(config::TokenProblem(tokenOf(tooLong), c.maxHeaderBytes).has_value());
    while (tooLong - longest > 1) {
      const std::size_t mid = longest + (tooLong - longest) / 2;
      (config::TokenProblem(tokenOf(mid), c.maxHeaderBytes) ? tooLong : longest) = mid;
    }
    for (const std::size_t n : {longest, longest + 1}) {
      SCOPED_TRACE(n);
      const std::string token = tokenOf(n);
      ASSERT_TRUE(fx.API().Reload(token).Token);
      const bool one = authenticated(http1Status(port, smallestHTTP1(token)));
      const bool two = c.tryHTTP2 && authenticated(http2Status(port, smallestHTTP2(token)));
      EXPECT_EQ(one || two, n == longest);
    }
  }
}

}  // namespace
}  // namespace vrx
