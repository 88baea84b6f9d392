#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "api/answer_budget.h"
#include "api/http.h"
#include "config/settings.h"

struct nghttp2_session;

namespace vrx::api {

/// The bounds of every HTTP/2 connection beyond those of `HTTPSettings`, and what each defends.
/// The version of the nghttp2 library the process runs with, such as "1.52.0".
std::string_view HTTP2LibraryVersion();

struct Http2Limits {
  /// Streams open at once per connection; more are refused (REFUSED_STREAM), each on its own,
  /// whether or not the client has acknowledged the bound, and the connection goes on. Bounds the
  /// requests and responses that one connection holds in memory.
  static constexpr std::uint32_t kMaxConcurrentStreams = 100;
  /// Streams that the client may reset (RST_STREAM), as a token bucket: a burst, then so many a
  /// second. Past it the connection gets GOAWAY and closes: the rapid-reset flood, which makes a
  /// server start work for requests it never has to answer.
  static constexpr std::uint64_t kResetBurst = 200;
  static constexpr std::uint64_t kResetsPerSecond = 33;
  /// CONTINUATION frames after one HEADERS frame; past it the connection closes. With the
  /// header-list bound (`HTTPSettings::MaxHeaderBytes`, checked while the block arrives) this
  /// bounds the work and memory of a header block that never ends.
  static constexpr std::size_t kMaxContinuations = 8;
  /// Acknowledgements (PING, SETTINGS) queued for a client that does not read them; past it the
  /// connection closes: the PING and SETTINGS floods.
  static constexpr std::size_t kMaxQueuedAcks = 100;
  /// Entries in one SETTINGS frame.
  static constexpr std::size_t kMaxSettingsEntries = 32;
  /// Our HPACK encoder's table, whatever size the client allows it.
  static constexpr std::size_t kEncoderTableBytes = 4096;
  /// Bytes of answers that one connection may hold before it is let out; further requests wait
  /// for their answer until the client has taken enough. With the stream bound this keeps a
  /// client that reads slowly, or never opens its window, from making the server hold a hundred
  /// answers at a time.
  static constexpr std::size_t kMaxHeldAnswerBytes = std::size_t{1024} * 1024;
  /// Streams remembered after they closed, to tell a frame that the client sends on a stream it
  /// ended or reset (an error) from one that was under way when the server reset the stream
  /// (discarded), and a stream that was never opened from one that was.
  static constexpr std::size_t kRememberedStreams = std::size_t{4} * kMaxConcurrentStreams;
  /// Streams that the server resets because the client broke their states (a frame on a stream
  /// it closed, a stream that depends on itself); past it the connection closes: each reset is
  /// a frame queued for a client that may not read.
  static constexpr std::size_t kMaxStreamErrors = 100;
  /// Bytes taken from nghttp2 per socket write.
  static constexpr std::size_t kWriteChunk = std::size_t{64} * 1024;
};

/// One HTTP/2 connection's protocol state, without any I/O: bytes from the client go in through
/// `Receive`, bytes for the client come out of `Produce`. Each complete request is handed to the
/// dispatcher, and its answer comes back through `Respond`, possibly later. Every call is made on
/// the connection's strand.
class Http2Session {
 public:
  using Clock = std::chrono::steady_clock;
  /// Receives each complete request with its stream's number and whether it is a HEAD request.
  using Dispatch = std::function<void(std::int32_t stream, Request request)>;

  Http2Session(const config::HTTPSettings& settings, std::string remoteAddr, Dispatch dispatch);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  /// Takes bytes from the client; false when the connection must end once `Produce` has given
  /// out the GOAWAY that says why (`Failure` says it to the log).
  bool Receive(std::string_view bytes);
  /// Appends up to about `limit` bytes that are due to the client to `out`; false on a failure
  /// of the session itself.
  bool Produce(std::string& out, std::size_t limit);
  /// The answer to a request that the dispatcher received; ignored when the client has reset the
  /// stream meanwhile.
  void Respond(std::int32_t stream, Response&& res);
  /// Ends a stream without an answer, for a request whose handler failed.
  void Reset(std::int32_t stream);
  /// A graceful end: GOAWAY naming the last stream taken; those finish, no new one starts.
  void GoAway();
  /// Resets the streams whose request or answer is overdue, and says whether the connection has
  /// been idle for too long.
  bool Expire(Clock::time_point now);
  /// When `Expire` next has something to do.
  [[nodiscard]] Clock::time_point NextDeadline() const;

  [[nodiscard]] bool WantsWrite() const;
  /// Both sides are done: nothing more to read or to write.
  [[nodiscard]] bool Finished() const;
  /// No stream is open.
  [[nodiscard]] bool Idle() const { return streams_.empty(); }
  /// Bytes of answer bodies submitted and not yet taken by `Produce`.
  [[nodiscard]] std::size_t HeldAnswerBytes() const { return held_.Bytes(); }
  /// Whether another request may be answered now: under this connection's bound on held answer
  /// bytes and the process's (`HTTPSettings::MaxHeldAnswerBytes`).
  [[nodiscard]] bool MayHoldMore() const {
    return held_.MayHoldMore(Http2Limits::kMaxHeldAnswerBytes, settings_.MaxHeldAnswerBytes);
  }
  /// Why `Receive` ended the connection, for the log; empty for an orderly end.
  [[nodiscard]] const std::string& Failure() const { return failure_; }

 private:
  struct Stream;
  struct Callbacks;
  /// How a stream the client opened ended, kept a while after nghttp2 has let go of it: closed
  /// both ways (so the client ended it), reset by the client, or reset (or never taken) by the
  /// server.
  enum class Ended : std::uint8_t { kByClient, kResetByClient, kResetByServer };
  /// Passes header blocks on to nghttp2 with every string too long for its decoder replaced by
  /// one that leaves the decoding table as the client expects it.
  class LongFieldFilter;

  /// Hands bytes to nghttp2; false when it failed for good.
  bool feed(std::string_view bytes);
  /// The bytes of a frame that must be in hand before any of it goes to nghttp2: a whole
  /// header-block frame, else its head and a priority block.
  [[nodiscard]] std::size_t wanted() const;
  /// Checks the stream states that a frame's start shows, before nghttp2 sees the frame; false
  /// when the frame ends the connection.
  bool judge();
  /// Passes a whole HEADERS or CONTINUATION frame in `frame_` through the long-field filter.
  void filterHeaderBlock();
  /// Notes how a stream ended; lets go of the oldest notes past the bound.
  void remember(std::int32_t id, Ended how, bool overwrite);
  bool endFrame();
  /// A stream error for a broken rule: counted against `kMaxStreamErrors`; false when that ends
  /// the connection.
  bool streamError(std::int32_t id, std::uint32_t code);
  void resetStream(std::int32_t id, std::uint32_t code);
  bool connectionError(std::uint32_t code);
  /// Takes output from nghttp2 until `out` holds `limit` bytes, or (with `untilReset`) until that
  /// stream's RST_STREAM is out.
  bool pump(std::string& out, std::size_t limit, std::int32_t untilReset);

  Stream* find(std::int32_t id);
  void answer(Stream& stream, Response&& res);
  void refuse(Stream& stream, int status);
  /// Lets go of the rest of a stream's answer.
  void drop(Stream& stream);

  const config::HTTPSettings settings_;
  const std::string remoteAddr_;
  const Dispatch dispatch_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  Clock::time_point idleSince_;
  bool servedOne_ = false;
  HeldAnswers held_;
  std::string* producing_ = nullptr;  // where `Produce` puts the bytes, while it runs
  std::string failure_;
  bool broken_ = false;   // nghttp2 failed and must not be called again
  std::string farewell_;  // the GOAWAY still to send after a failure

  // The frame scanner in front of nghttp2: the client magic still to pass on, the start of the
  // frame being read (a header-block frame whole), the rest of its payload still to pass on.
  std::size_t magicLeft_;
  std::string frame_;
  std::size_t payloadLeft_ = 0;
  std::unique_ptr<LongFieldFilter> filter_;
  std::int32_t oversized_ = 0;  // the stream whose header block had a string replaced
  // The state of the streams that nghttp2 has let go of; those it holds are its to tell.
  std::int32_t highest_ = 0;             // the highest stream the client opened
  std::int32_t opening_ = 0;             // the new stream whose HEADERS frame is on its way in
  std::map<std::int32_t, Ended> ended_;  // the last streams that closed
  std::int32_t forgotten_ = 0;           // streams up to it are no longer remembered
  std::int32_t awaitingReset_ = 0;  // the stream whose RST_STREAM must go out before more input
  std::string early_;               // output taken before `Produce` asked for it
  // The stream to reset, and with which code, once its HEADERS frame has been decoded.
  std::pair<std::int32_t, std::uint32_t> rejected_{0, 0};
  std::size_t streamErrors_ = 0;
  bool terminated_ = false;  // a connection error is queued: no more input
  bool sendFailed_ = false;
};

}  // namespace vrx::api
