#pragma once

// HTTP/2 for tests, two ways: a client on nghttp2 that speaks the protocol as a well-behaved
// client does, and raw frames that a test writes and reads itself, for the ones that don't.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/tls_client.h"

struct nghttp2_session;
struct nghttp2_hd_inflater;

namespace vrx::test::h2 {

using namespace std::chrono_literals;

enum FrameType : std::uint8_t {
  kData = 0,
  kHeaders = 1,
  kPriority = 2,
  kRstStream = 3,
  kSettings = 4,
  kPing = 6,
  kGoAway = 7,
  kWindowUpdate = 8,
  kContinuation = 9,
};
inline constexpr std::uint8_t kEndStream = 0x1;
inline constexpr std::uint8_t kAck = 0x1;
inline constexpr std::uint8_t kEndHeaders = 0x4;
inline constexpr std::uint8_t kPriorityFlag = 0x20;

inline constexpr std::uint16_t kSettingsHeaderTableSize = 0x1;
inline constexpr std::uint16_t kSettingsInitialWindowSize = 0x4;

inline constexpr std::uint32_t kProtocolError = 0x1;
inline constexpr std::uint32_t kStreamClosed = 0x5;
inline constexpr std::uint32_t kRefusedStream = 0x7;
inline constexpr std::uint32_t kCancel = 0x8;

using Fields = std::vector<std::pair<std::string, std::string>>;

/// What a server sent that a test is about: an answer's status on a stream (HEADERS), a stream's
/// reset (RST_STREAM and its code) or the connection's end (GOAWAY and its code).
struct Event {
  std::uint8_t type;
  std::int32_t stream;
  std::uint32_t value;
  friend bool operator==(const Event&, const Event&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << "{type " << int{e.type} << ", stream " << e.stream << ", " << e.value << "}";
  }
};

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::int32_t stream = 0;
  std::string payload;
  /// The error code of a RST_STREAM or GOAWAY frame.
  [[nodiscard]] std::uint32_t ErrorCode() const;
};

std::string EncodeFrame(std::uint8_t type, std::uint8_t flags, std::int32_t stream,
                        std::string_view payload);
/// The client's connection preface with a SETTINGS frame of these entries.
std::string Preface(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& settings = {});
/// An HPACK header block of literal fields, neither indexed nor Huffman-coded.
std::string HeaderBlock(const Fields& fields);
/// An HPACK string literal of any length: `bytes` as they are, or marked as Huffman-coded (the
/// bytes are then taken to be coded already).
std::string HpackString(std::string_view bytes, bool huffman = false);
/// A header block in a HEADERS frame and CONTINUATION frames, cut at each of `cuts` (offsets in
/// the block, ascending) and wherever a frame would pass 16 KiB.
std::string HeaderFrames(std::int32_t stream, std::string_view block, bool endStream,
                         const std::vector<std::size_t>& cuts = {});
/// The pseudo-header fields of a request for `path` on the test server, then `extra`.
Fields RequestFields(const std::string& method, const std::string& path, const Fields& extra = {});
/// A PRIORITY frame's payload (or the priority block of a HEADERS frame): the stream it depends on,
/// not exclusive, the default weight.
std::string PriorityBlock(std::int32_t dependsOn);
/// A whole request head in one HEADERS frame.
std::string RequestFrame(std::int32_t stream, const Fields& fields, bool endStream = true);

/// Reads the frames that the server sends on a raw connection.
class FrameReader {
 public:
  explicit FrameReader(TlsClient& client) : client_(client) {}
  /// The next frame; nothing when the connection ended or `timeout` passed (`Closed` tells).
  std::optional<Frame> Next(std::chrono::milliseconds timeout = 5s);
  /// Frames up to and including the first of `type`, or up to the connection's end.
  std::vector<Frame> Until(std::uint8_t type, std::chrono::milliseconds timeout = 5s);
  /// Reads until the connection ends: true if it did within `timeout`.
  bool WaitClosed(std::chrono::milliseconds timeout = 5s);
  [[nodiscard]] bool Closed() const { return closed_; }
  /// Bytes read so far, frames and all.
  [[nodiscard]] std::size_t Received() const { return received_; }

 private:
  bool read(std::chrono::milliseconds timeout, bool& timedOut);

  TlsClient& client_;
  std::string pending_;
  bool closed_ = false;
  std::size_t received_ = 0;
};

/// Decodes the header blocks that the server sends on a raw connection, each in the order it came,
/// as the server's encoder expects.
class HeaderDecoder {
 public:
  HeaderDecoder();
  ~HeaderDecoder();
  HeaderDecoder(const HeaderDecoder&) = delete;
  HeaderDecoder& operator=(const HeaderDecoder&) = delete;
  /// The fields of one whole header block; nothing when it does not decode.
  std::optional<Fields> Decode(std::string_view block);

 private:
  nghttp2_hd_inflater* inflater_ = nullptr;
};

struct Reply {
  int status = 0;
  Fields headers;
  std::string body;
  bool reset = false;  ///< closed by RST_STREAM instead of an answer
  std::uint32_t resetCode = 0;
  [[nodiscard]] std::optional<std::string> Header(std::string_view name) const;
};

struct Request {
  std::string method = "GET";
  std::string path;  ///< none for CONNECT
  Fields headers;
  std::string body;
};

/// A client on nghttp2 over TLS with ALPN, for tests.
class Client {
 public:
  explicit Client(std::uint16_t port, std::vector<std::string> alpn = {"h2", "http/1.1"});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// The protocol the server chose; the client speaks HTTP/2 only when it is "h2".
  [[nodiscard]] std::string Protocol() const { return tls_.Protocol(); }
  /// Sends the requests together, each on a stream of its own, and waits for every answer;
  /// nothing when the connection ended or `timeout` passed first.
  std::optional<std::vector<Reply>> Send(const std::vector<Request>& requests,
                                         std::chrono::milliseconds timeout = 10s);
  std::optional<Reply> Get(const std::string& path, const Fields& headers = {});
  /// The error code of the GOAWAY that the server sent, if it sent one.
  [[nodiscard]] std::optional<std::uint32_t> GoAway() const { return goAway_; }
  /// Reads until the connection ends: true if it did within `timeout`.
  bool WaitClosed(std::chrono::milliseconds timeout = 5s);

 private:
  struct Callbacks;
  bool flush();
  bool receive(std::chrono::milliseconds timeout);

  TlsClient tls_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Reply*> open_;
  std::optional<std::uint32_t> goAway_;
  bool failed_ = false;
};

}  // namespace vrx::test::h2
