#pragma once

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/http.h"
#include "config/settings.h"

namespace vrx::api {

/// One HTTP/1.1 connection's protocol state, without any I/O: bytes from the client go in through
/// `Receive`, bytes for the client come out of `Produce`. Requests are taken one at a time, in the
/// order they came: each complete one is handed to the dispatcher, and the next is not looked at
/// until the answer to it has been produced and written. The same shape as `Http2Session`, so
/// that one loop drives either. Every call is made on the connection's strand.
///
/// The time limits of `HTTPSettings`: the first request must have arrived whole within the read
/// time of the session's start (the end of the TLS handshake), a later one within the read time
/// of its first byte; the next request's first byte within the idle time of the last answer;
/// each answer must be out within the write time of its request's head. A limit that passes
/// makes the session `Aborted`: the connection is dropped without an answer.
class Http1Session {
 public:
  using Clock = std::chrono::steady_clock;
  /// Receives each complete request with a number of its own, for `Respond`.
  using Dispatch = std::function<void(std::int32_t id, Request request)>;

  Http1Session(const config::HTTPSettings& settings, std::string remoteAddr, Dispatch dispatch,
               Clock::time_point start = Clock::now());
  ~Http1Session();
  Http1Session(const Http1Session&) = delete;
  Http1Session& operator=(const Http1Session&) = delete;

  /// Takes bytes from the client; always true: a request the session cannot take is answered
  /// with a refusal, after which the session is done.
  bool Receive(std::string_view bytes);
  /// Appends up to about `limit` bytes that are due to the client to `out`. The driver calls it
  /// again only once what it gave before has been written: that is how the session learns an
  /// answer is out, and moves on to the next request. Always true.
  bool Produce(std::string& out, std::size_t limit);
  /// The answer to the request the dispatcher received.
  void Respond(std::int32_t id, Response&& res);
  /// The request's handler failed: the server's own 500 goes out, then the connection closes.
  void Reset(std::int32_t id);
  /// A graceful end: an idle connection is done at once; a request under way is answered with
  /// "Connection: close", and no further one is read.
  void GoAway();
  /// Aborts the session when a limit of time has passed; never asks for a go-away (false).
  bool Expire(Clock::time_point now);
  /// When `Expire` next has something to do.
  [[nodiscard]] Clock::time_point NextDeadline() const;

  [[nodiscard]] bool WantsWrite() const { return !out_.empty(); }
  /// Whether more input is of use: not while a request is being answered (the pipelined ones
  /// wait in the socket), nor once the session is done.
  [[nodiscard]] bool WantsRead() const;
  /// Nothing more to read or to write: the last answer is out, or the session was aborted.
  [[nodiscard]] bool Finished() const;
  /// A time limit passed: the connection ends without an answer and without a TLS close.
  [[nodiscard]] bool Aborted() const { return phase_ == Phase::Aborted; }
  /// Waiting for the first byte of a request.
  [[nodiscard]] bool Idle() const;
  /// Bytes of answers produced and not yet taken.
  [[nodiscard]] std::size_t HeldAnswerBytes() const { return out_.size(); }
  /// Whether an answer may be made now: always, as the next request is not read before the
  /// last answer is written, so a connection holds one answer at the most.
  [[nodiscard]] static bool MayHoldMore() { return true; }
  /// Why the session ended the connection, for the log; HTTP/1.1 says it to the client only.
  [[nodiscard]] const std::string& Failure() const { return failure_; }

 private:
  struct Parser;

  enum class Phase {
    Waiting,   // for the first byte of a request
    Reading,   // a request's head or body is arriving
    Handling,  // the dispatcher has the request; its answer has not come back
    Answered,  // the answer is produced; the next request waits until it is written
    Closing,   // the last answer is produced; the connection ends once it is written
    Done,
    Aborted,
  };

  /// Parses what has come in, as far as it goes; dispatches or refuses.
  void advance();
  /// Starts a request once a byte of it is in; false while nothing is.
  bool begin();
  /// Feeds the parser what has come in; the parser's failure, if any.
  boost::system::error_code parse();
  /// Checks a head that has come in whole; false when it is refused.
  bool admit(bool bodyInHand);
  [[nodiscard]] int statusFor(const boost::system::error_code& ec) const;
  /// Hands the request whose body is in to the dispatcher.
  void dispatch();
  /// Starts the next request, or ends the session after an answer that was written.
  void next();
  void refuse(int status);
  void queueAnswer(Response&& res, bool keepAlive);
  /// Lets go of buffers that an idle connection does not need.
  void release();

  const config::HTTPSettings settings_;
  const std::string remoteAddr_;
  const Dispatch dispatch_;
  std::unique_ptr<Parser> parser_;  // the request being read; none between requests
  std::string in_;                  // bytes received and not yet parsed
  std::string out_;                 // bytes for the client, not yet taken
  Phase phase_ = Phase::Waiting;
  Clock::time_point deadline_;
  std::int32_t requests_ = 0;  // the number of the request in hand
  bool first_ = true;          // the request in hand, or the one awaited, is the first
  bool goingAway_ = false;
  std::string failure_;
  // Of the request in hand, for its answer.
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool head_ = false;
};

/// The bytes of an answer of the server itself, for a request the pipeline never saw or failed
/// to answer: "400 Bad Request" and the like as plain text, with "Connection: close".
std::string PlainAnswer(int status, unsigned version, bool head);

}  // namespace vrx::api
