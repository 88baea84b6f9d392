// The HTTP/2 session without a socket: header fields longer than its decoder takes, in every
// way a client's encoder may send one, are refused on their stream while the decoding table
// stays as the client's encoder expects it.
#include "api/http2_session.h"

#include <gtest/gtest.h>

#include "support/h2_client.h"

namespace vrx::api {
namespace {

namespace h2 = test::h2;

const std::string kBearer = "Bearer letmein";

using h2::Event;

// A session whose every request is answered at once: 200 with the right credential, else 401.
class Session {
 public:
  Session()
      : session_(config::HTTPSettings{}, "127.0.0.1:40000", [this](std::int32_t id, Request req) {
          waiting_.emplace_back(id, std::move(req));
        }) {
    Send(h2::Preface());
  }

  /// False when the session ends the connection.
  bool Send(std::string_view bytes) {
    const bool open = session_.Receive(bytes);
    for (auto& [id, req] : waiting_) {
      Response res;
      res.Status = req.Header.Get("authorization") == kBearer ? 200 : 401;
      session_.Respond(id, std::move(res));
    }
    waiting_.clear();
    std::string out;
    EXPECT_TRUE(session_.Produce(out, std::size_t{1} << 20));
    out_ += out;
    return open;
  }

  /// The answers, resets and GOAWAY so far.
  std::vector<Event> Events() {
    while (out_.size() >= 9) {
      const std::size_t length = (std::size_t{static_cast<std::uint8_t>(out_[0])} << 16U) |
                                 (std::size_t{static_cast<std::uint8_t>(out_[1])} << 8U) |
                                 static_cast<std::uint8_t>(out_[2]);
      if (out_.size() < 9 + length) break;
      h2::Frame f;
      f.type = static_cast<std::uint8_t>(out_[3]);
      f.stream = (static_cast<std::uint8_t>(out_[5]) & 0x7F) << 24 |
                 static_cast<std::uint8_t>(out_[6]) << 16 |
                 static_cast<std::uint8_t>(out_[7]) << 8 | static_cast<std::uint8_t>(out_[8]);
      f.payload = out_.substr(9, length);
      out_.erase(0, 9 + length);
      if (f.type == h2::kHeaders) {
        std::uint32_t status = 0;
        for (const auto& [name, value] : decoder_.Decode(f.payload).value_or(h2::Fields{})) {
          if (name == ":status") status = static_cast<std::uint32_t>(std::stoi(value));
        }
        events_.push_back(Event{f.type, f.stream, status});
      } else if (f.type == h2::kRstStream || f.type == h2::kGoAway) {
        events_.push_back(Event{f.type, f.type == h2::kGoAway ? 0 : f.stream, f.ErrorCode()});
      }
    }
    return events_;
  }

 private:
  Http2Session session_;
  std::vector<std::pair<std::int32_t, Request>> waiting_;
  std::string out_;
  h2::HeaderDecoder decoder_;
  std::vector<Event> events_;
};

constexpr std::size_t kLong = 70000;  // longer than the whole header list may be
constexpr std::uint32_t kCompressionError = 0x9;

// The credential, added to the decoding table (static entry 23's name, incremental indexing).
std::string credential() { return '\x57' + h2::HpackString(kBearer); }

// A long field's value as a client's Huffman coder may send it ('a' repeated).
std::string huffmanAs(std::size_t n) {
  std::string out;
  while (out.size() < n) out += "\x18\xc6\x31\x8c\x63";
  out.resize(n);
  return out;
}

struct LongFieldCase {
  const char* name;
  /// Stream 1's header block, after the request's own fields.
  std::string block;
  /// Where the long string's length starts in `block`, and how many of its bytes end the
  /// first frame (0: the frames are cut at 16 KiB only).
  std::size_t lengthAt = 0;
  std::size_t lengthBytesFirst = 0;
  /// Stream 3's fields after the request's own: index 62 for the credential.
  std::string next = "\xbe";
  /// The block carries its own path.
  bool ownPath = false;
  /// How stream 3 goes: its answer, or the connection's end for an index that is not there.
  Event third{h2::kHeaders, 3, 200};
  friend void PrintTo(const LongFieldCase& c, std::ostream* os) { *os << c.name; }
};

class LongFieldTest : public ::testing::TestWithParam<LongFieldCase> {};

TEST_P(LongFieldTest, RefusedOnItsStreamAndTheTableKept) {
  const auto& c = GetParam();
  Session s;
  const std::string start = h2::HeaderBlock(h2::RequestFields("GET", c.ownPath ? "" : "/health"));
  std::vector<std::size_t> cuts;
  if (c.lengthBytesFirst > 0) cuts.push_back(start.size() + c.lengthAt + c.lengthBytesFirst);
  EXPECT_TRUE(s.Send(h2::HeaderFrames(1, start + c.block, true, cuts)));
  s.Send(h2::HeaderFrames(3, h2::HeaderBlock(h2::RequestFields("GET", "/health")) + c.next, true));
  EXPECT_EQ(s.Events(), (std::vector<Event>{{h2::kHeaders, 1, 431}, c.third}));
}

// A field of `name` (a new name) and a long value, without indexing, after the credential.
std::string afterCredential(const std::string& value, bool huffman = false) {
  return credential() + '\0' + h2::HpackString("x-big") + h2::HpackString(value, huffman);
}
// Where that long value's length starts.
const std::size_t kValueAt = credential().size() + 1 + h2::HpackString("x-big").size();

INSTANTIATE_TEST_SUITE_P(
    Cases, LongFieldTest,
    ::testing::Values(
        LongFieldCase{.name = "without_indexing",
                      .block = afterCredential(std::string(kLong, 'b'))},
        LongFieldCase{.name = "huffman_coded", .block = afterCredential(huffmanAs(kLong), true)},
        // The field would be added to the table if it fit; it does not, so the table is
        // emptied and the credential's index is gone.
        LongFieldCase{.name = "with_indexing_empties_the_table",
                      .block = credential() + '\x40' + h2::HpackString("x-big") +
                               h2::HpackString(std::string(kLong, 'b')),
                      .third = {h2::kGoAway, 0, kCompressionError}},
        // And what follows it in the block is decoded: the credential, now first in the table.
        LongFieldCase{.name = "with_indexing_then_a_field_that_stays",
                      .block = '\x40' + h2::HpackString("x-big") +
                               h2::HpackString(huffmanAs(kLong), true) + credential()},
        // The long string's length begun in one frame and ended in the next.
        LongFieldCase{.name = "length_cut_after_one_byte",
                      .block = afterCredential(std::string(kLong, 'b')),
                      .lengthAt = kValueAt,
                      .lengthBytesFirst = 1},
        LongFieldCase{.name = "length_cut_after_two_bytes",
                      .block = afterCredential(huffmanAs(kLong), true),
                      .lengthAt = kValueAt,
                      .lengthBytesFirst = 2},
        LongFieldCase{.name = "length_cut_after_three_bytes",
                      .block = afterCredential(std::string(kLong, 'b')),
                      .lengthAt = kValueAt,
                      .lengthBytesFirst = 3},
        LongFieldCase{.name = "huffman_length_cut_after_three_bytes",
                      .block = '\x40' + h2::HpackString("x-big") +
                               h2::HpackString(huffmanAs(kLong), true) + credential(),
                      .lengthAt = 1 + h2::HpackString("x-big").size(),
                      .lengthBytesFirst = 3},
        // A long path (static entry 4's name) and a long name are refused the same way.
        LongFieldCase{
            .name = "long_path",
            .block = '\x04' + h2::HpackString("/" + std::string(kLong, 'p')) + credential(),
            .ownPath = true},
        LongFieldCase{.name = "long_name",
                      .block = credential() + '\0' + h2::HpackString(std::string(kLong, 'n')) +
                               h2::HpackString("v")}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace vrx::api
