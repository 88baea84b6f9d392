#include "api/connection_loop.h"

#include <algorithm>
#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "api/http1_session.h"
#include "api/http2_session.h"
#include "api/request_head.h"
#include "common/asio_util.h"
#include "common/log.h"

// GCC 12 at -O2 pairs a coroutine frame's class-specific operator delete with the global operator
// new after inlining, and warns; Asio allocates and frees the frame with its own matching pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vrx::api {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// What the loop asks of a session beyond what both protocols have.
template <class Session>
bool wantsRead(const Session& session) {
  if constexpr (requires { session.WantsRead(); }) {
    return session.WantsRead();
  } else {
    return true;
  }
}

template <class Session>
bool aborted(const Session& session) {
  if constexpr (requires { session.Aborted(); }) {
    return session.Aborted();
  } else {
    return false;
  }
}

// One connection's I/O, driven by the completions of its operations: each read, write and timer
// wait ends in `step`, which feeds the session and starts what is due next; `decide` is the one
// place that says what that is. The handlers of requests run inline, on the connection's strand.
// Nothing is allocated per event: no channel, no race of operations, one timer that is moved
// only when the next deadline comes earlier than the one it waits for.
template <class Session>
class Loop : public std::enable_shared_from_this<Loop<Session>> {
 public:
  using Clock = std::chrono::steady_clock;
  /// Says once, at the end, that the loop is over.
  using Finished = asio::experimental::channel<void(error_code, bool)>;
  static constexpr std::chrono::seconds kFarewellWait{1};
  // How often a cut connection whose operations have not ended cancels them again.
  static constexpr std::chrono::milliseconds kRecut{100};

  Loop(TlsStream& stream, const std::string& remoteAddr, const Handler& handler,
       const config::HTTPSettings& settings, std::atomic<std::size_t>& idle,
       const asio::any_io_executor& strand)
      : stream_(stream),
        handler_(handler),
        settings_(settings),
        idle_(idle),
        strand_(strand),
        remoteAddr_(remoteAddr),
        session_(settings, remoteAddr,
                 [this](std::int32_t id, Request request) {
                   requests_.emplace_back(id, std::move(request));
                 }),
        timer_(strand),
        finished_(strand, 1) {}

  void Start() { step(); }
  /// The graceful stop.
  void Stop() {
    goAway();
    step();
  }
  /// Wakes the caller once the loop is over (or when the caller is cancelled).
  Finished& Ended() { return finished_; }
  [[nodiscard]] bool Over() const { return state_ == State::Done; }
  [[nodiscard]] bool Orderly() const { return orderly_; }

 private:
  static constexpr std::size_t kChunk = Http2Limits::kWriteChunk;
  static constexpr std::size_t kReadBytes = std::size_t{16} * 1024;
  // An idle connection reads into a few bytes of its own, not a buffer that would sit unused
  // for as long as the client is quiet: a request's head or a client's first frames fit.
  static constexpr std::size_t kIdleReadBytes = 1024;
  // How long queued bytes may wait for the answers still being made: far longer than a batch of
  // cheap answers takes, far shorter than anything a client would notice.
  static constexpr std::chrono::milliseconds kBatchWindow{1};

  enum class State {
    Open,       // serving: requests come in, answers go out
    GoingAway,  // the session is going away (a stop, or idle for too long): what is open finishes
    Closing,    // nothing more is read: what is queued goes out, then the end
    Cut,        // the socket's operations are cancelled: their ends are awaited, nothing else
    Done,       // over: a completion that comes late does nothing
  };
  enum class Next { Write, Read, Answer, Finish, Close, Cut, Wait, End };

  void step() {
    if (state_ == State::Done) return;
    if (Clock::now() >= deadline()) expire();
    for (;;) {
      countIdle();
      if (!writing_ && out_.empty() && state_ != State::Cut) {
        if (!session_.Produce(out_, kChunk)) {
          cut();  // the session itself failed: nothing sensible can follow
        } else if (!out_.empty()) {
          heldSince_ = Clock::now();
        }
      }
      switch (decide()) {
        case Next::Write:
          startWrite();
          break;
        case Next::Read:
          startRead();
          break;
        case Next::Answer:
          answer();
          break;
        case Next::Finish:
          orderly_ = !failed_;
          state_ = State::Closing;
          break;
        case Next::Close:
          state_ = State::Closing;
          break;
        case Next::Cut:
          cut(!orderly_);
          break;
        case Next::Wait:
          arm();
          return;
        case Next::End:
          end();
          return;
      }
    }
  }

  [[nodiscard]] Next decide() const {
    if (state_ == State::Cut || state_ == State::Done) {
      return reading_ || writing_ ? Next::Wait : Next::End;
    }
    // Requests in hand are answered before what is queued is written, so that one TLS record and
    // one send carry the answers of a whole batch of requests, not one each; but only for a
    // moment, so that a slow handler does not hold back the answers made before it.
    const bool answerFirst = (state_ == State::Open || state_ == State::GoingAway) && canAnswer() &&
                             Clock::now() < heldSince_ + kBatchWindow;
    if (!writing_ && !out_.empty() && !answerFirst) return Next::Write;
    if (state_ == State::Closing) {
      if (writing_) return Next::Wait;
      // A read can only be ended by cancelling the socket's operations, safe with no write.
      return reading_ ? Next::Cut : Next::End;
    }
    if (!writing_ && session_.Finished()) return Next::Finish;
    if (readEnded_ && !writing_) return Next::Close;
    // While the client does not take what is written, more requests would only queue more
    // answers in memory: its own reading paces what it may send.
    if (!reading_ && !readEnded_ && wantsRead(session_) && !(writing_ && session_.WantsWrite())) {
      return Next::Read;
    }
    // None while the answers not yet taken are at their bound.
    if (canAnswer()) return Next::Answer;
    return Next::Wait;
  }

  [[nodiscard]] bool canAnswer() const {
    return !requests_.empty() && session_.MayHoldMore();
  }

  void startRead() {
    reading_ = true;
    // The large buffer only while bytes move: a connection between requests lets it go, unless
    // its last read filled what it read into, and more is likely on its way.
    asio::mutable_buffer into;
    if (session_.Idle() && !lastReadFull_) {
      buffer_.reset();
      into = asio::buffer(idleBuffer_);
    } else {
      if (!buffer_) buffer_ = std::make_unique<char[]>(kReadBytes);
      into = asio::buffer(buffer_.get(), kReadBytes);
    }
    stream_.async_read_some(
        into, asio::bind_executor(
                  strand_, [self = this->shared_from_this(), into](error_code ec, std::size_t n) {
                    self->onRead(ec, std::string_view(static_cast<const char*>(into.data()), n),
                                 n == into.size());
                    self->step();
                  }));
  }

  void onRead(const error_code& ec, std::string_view bytes, bool full) {
    reading_ = false;
    lastReadFull_ = full;
    if (ec) {
      readEnded_ = true;
    } else if ((state_ == State::Open || state_ == State::GoingAway) && !session_.Receive(bytes)) {
      failed_ = true;
      state_ = State::Closing;
    }
  }

  // Never cancelled half way, which would leave the TLS stream broken: only a cut ends it.
  void startWrite() {
    writing_ = true;
    writeStarted_ = Clock::now();
    asio::async_write(stream_, asio::buffer(out_),
                      asio::bind_executor(strand_, [self = this->shared_from_this()](
                                                       error_code ec, std::size_t /*n*/) {
                        self->writing_ = false;
                        self->out_.clear();
                        if (self->session_.Idle()) std::string().swap(self->out_);
                        if (ec) self->cut();
                        self->step();
                      }));
  }

  // The one boundary of a handler's failure, the same for both protocols.
  void answer() {
    auto [id, request] = std::move(requests_.front());
    requests_.pop_front();
    Response res;
    try {
      handler_(res, request);
    } catch (const std::exception& e) {
      log::Printf("api: task failed: {}", e.what());
      failHandler(id);
      return;
    }
    session_.Respond(id, std::move(res));
  }

  // What the handler had made is dropped: the server's own 500 goes out, and the connection
  // ends after the requests under way, as its state is unknown.
  void failHandler(std::int32_t id) {
    if constexpr (std::is_same_v<Session, Http1Session>) {
      session_.Reset(id);
    } else {
      Response res{.Status = 500};
      res.Header.Set("Content-Type", "text/plain; charset=utf-8");
      res.Body = RefusalText(500);
      session_.Respond(id, std::move(res));
      goAway();
    }
  }

  [[nodiscard]] Clock::time_point deadline() const {
    // A cut connection waits only for its operations' ends, which the cut brings about.
    if (state_ == State::Cut) return cutAt_ + kRecut;
    auto next = Clock::time_point::max();
    // Once going away, an idle connection has nothing left to time out but its last write.
    if (state_ == State::Open || !session_.Idle()) next = session_.NextDeadline();
    if (writing_) next = std::min(next, writeStarted_ + writeLimit());
    return next;
  }

  // One timer for every deadline, moved only when the next one comes earlier than the one it is
  // set for; one that wakes too early finds nothing due and sets it again.
  void arm() {
    const auto at = deadline();
    if (at == Clock::time_point::max() || (timerSet_ && at >= armedFor_)) return;
    armedFor_ = at;
    timerSet_ = true;
    timer_.expires_at(at);
    timer_.async_wait(asio::bind_executor(
        strand_, [self = this->shared_from_this(), generation = ++generation_](error_code ec) {
          if (generation != self->generation_ || self->state_ == State::Done) return;
          self->timerSet_ = false;
          if (!ec) self->step();
        }));
  }

  void expire() {
    const auto now = Clock::now();
    if (state_ == State::Cut) {
      cancel();  // an operation begun after the cut, between two steps of a composed one
      return;
    }
    if (writing_ && now >= writeStarted_ + writeLimit()) {
      cut();  // the client takes no bytes: nothing more can reach it
      return;
    }
    if (session_.Expire(now)) goAway();
    if (aborted(session_)) cut();
  }

  // A failed connection's last words get a moment, not the whole write time-out: the client
  // that flooded it is often the one that reads nothing.
  [[nodiscard]] Clock::duration writeLimit() const {
    return failed_ ? std::min<Clock::duration>(settings_.WriteTimeout, kFarewellWait)
                   : settings_.WriteTimeout;
  }

  void goAway() {
    if (state_ != State::Open) return;
    state_ = State::GoingAway;
    session_.GoAway();
  }

  // Ends both directions at once: the pending read and write complete with an error. A
  // connection given up on is also shut down, which makes that stick for an operation that a
  // composed one starts afterwards (a cancellation alone would miss it); one that ends in good
  // order only has its read cancelled, as its TLS close is still to go out, and cancels again
  // until that read has ended.
  void cut(bool givenUp = true) {
    if (state_ == State::Cut || state_ == State::Done) return;
    state_ = State::Cut;
    if (givenUp) {
      error_code ignored;
      stream_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    }
    cancel();
  }

  void cancel() {
    cutAt_ = Clock::now();
    error_code ignored;
    stream_.next_layer().cancel(ignored);
  }

  void countIdle() {
    const bool idle = session_.Idle() && state_ != State::Done;
    if (idle == idleCounted_) return;
    if (idle) {
      ++idle_;
    } else {
      --idle_;
    }
    idleCounted_ = idle;
  }

  void end() {
    state_ = State::Done;
    countIdle();
    ++generation_;
    timer_.cancel();
    if (!session_.Failure().empty()) {
      log::Printf("api: HTTP/2 connection from {} closed: {}", remoteAddr_, session_.Failure());
    }
    (void)finished_.try_send(error_code(), orderly_);
  }

  TlsStream& stream_;
  const Handler& handler_;
  const config::HTTPSettings& settings_;
  std::atomic<std::size_t>& idle_;
  asio::any_io_executor strand_;
  std::string remoteAddr_;
  Session session_;
  asio::steady_timer timer_;
  Finished finished_;
  State state_ = State::Open;
  std::unique_ptr<char[]> buffer_;  // while bytes move
  std::array<char, kIdleReadBytes> idleBuffer_{};
  std::string out_;  // taken from the session, being written or about to be
  std::deque<std::pair<std::int32_t, Request>> requests_;  // waiting for their handler
  Clock::time_point writeStarted_;
  Clock::time_point heldSince_;  // when what `out_` holds was taken from the session
  Clock::time_point armedFor_;
  Clock::time_point cutAt_;
  std::uint64_t generation_ = 0;  // of the timer's wait that counts
  bool timerSet_ = false;
  bool reading_ = false;
  bool lastReadFull_ = false;
  bool readEnded_ = false;
  bool writing_ = false;
  bool failed_ = false;
  bool orderly_ = false;
  bool idleCounted_ = false;
};

template <class Session>
asio::awaitable<bool> serve(TlsStream& stream, const std::string& remoteAddr,
                            const Handler& handler, const config::HTTPSettings& settings,
                            std::atomic<std::size_t>& idle) {
  auto loop = std::make_shared<Loop<Session>>(stream, remoteAddr, handler, settings, idle,
                                              co_await asio::this_coro::executor);
  if (co_await Cancelled()) loop->Stop();
  loop->Start();
  // The wait ends with the loop; the calling task's cancellation only ends one wait, and is the
  // loop's graceful stop. The loop's own state says whether it is over: a cancellation that meets
  // the end may take the channel's word with it.
  for (;;) {
    (void)co_await loop->Ended().async_receive(kAwait);
    if (!loop->Over()) loop->Stop();
    if (loop->Over()) co_return loop->Orderly();
  }
}

}  // namespace

asio::awaitable<bool> ServeConnection(Protocol protocol, TlsStream& stream,
                                      const std::string& remoteAddr, const Handler& handler,
                                      const config::HTTPSettings& settings,
                                      std::atomic<std::size_t>& idle) {
  if (protocol == Protocol::Http2) {
    co_return co_await serve<Http2Session>(stream, remoteAddr, handler, settings, idle);
  }
  co_return co_await serve<Http1Session>(stream, remoteAddr, handler, settings, idle);
}

}  // namespace vrx::api
