#include "api/http2_connection.h"

#include <algorithm>
#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "api/http2_session.h"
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

// One HTTP/2 connection's I/O. A single coroutine owns the session and the socket's use: it
// starts each read, each write and each request's handler, and learns of their ends as events
// from one channel, its wait raced against one timer for the session's deadlines. `decide` is
// the one place that says what happens next.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kFarewellWait{1};

  Connection(TlsStream& stream, const std::string& remoteAddr, const Handler& handler,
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
        events_(strand, kEventRoom),
        timer_(strand) {}

  asio::awaitable<bool> Run() {
    for (;;) {
      countIdle();
      if (!writing_ && out_.empty() && state_ != State::Cut) {
        if (!session_.Produce(out_, kChunk)) {
          cut();  // nghttp2 itself failed: nothing sensible can follow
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
          startAnswer();
          break;
        case Next::Finish:
          orderly_ = !failed_;
          state_ = State::Closing;
          break;
        case Next::Close:
          state_ = State::Closing;
          break;
        case Next::Cut:
          cut();
          break;
        case Next::Wait:
          co_await nextEvent();
          break;
        case Next::End:
          co_return end();
      }
    }
  }

 private:
  static constexpr std::size_t kChunk = Http2Limits::kWriteChunk;
  static constexpr std::size_t kEventRoom = 4;
  // How long queued bytes may wait for the answers still being made: far longer than a batch of
  // cheap answers takes, far shorter than anything a client would notice.
  static constexpr std::chrono::milliseconds kBatchWindow{1};

  enum class State {
    Open,       // serving: requests come in, answers go out
    GoingAway,  // GOAWAY is queued (a stop, or idle for too long): the open streams finish
    Closing,    // nothing more is read: what is queued goes out, then the end
    Cut,        // the socket's operations are cancelled: their ends are awaited, nothing else
    Done,       // over: a handler task that comes late does nothing
  };
  enum class Next { Write, Read, Answer, Finish, Close, Cut, Wait, End };

  struct Event {
    enum class Kind { None, Read, Wrote, Answered } kind = Kind::None;
    std::size_t bytes = 0;
    std::int32_t stream = 0;
    std::optional<Response> answer;  // none: the handler failed
  };
  using Events = asio::experimental::channel<void(error_code, Event)>;

  [[nodiscard]] Next decide() const {
    if (state_ == State::Cut || state_ == State::Done) {
      return reading_ || writing_ ? Next::Wait : Next::End;
    }
    // Requests in hand are answered before what is queued is written, so that one TLS record and
    // one send carry the answers of a whole batch of requests, not one each; but only for a
    // moment, so that a slow handler does not hold back the answers made before it.
    const bool answerFirst = (state_ == State::Open || state_ == State::GoingAway) &&
                             (answering_ || canAnswer()) &&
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
    if (!reading_ && !readEnded_ && !(writing_ && session_.WantsWrite())) return Next::Read;
    // One handler at a time, and none while the answers not yet taken are at their bound.
    if (canAnswer()) return Next::Answer;
    return Next::Wait;
  }

  [[nodiscard]] bool canAnswer() const {
    return !answering_ && !requests_.empty() && session_.MayHoldMore();
  }

  void startRead() {
    reading_ = true;
    stream_.async_read_some(
        asio::buffer(buffer_),
        asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t n) {
          self->events_.async_send(ec, Event{.kind = Event::Kind::Read, .bytes = n},
                                   asio::detached);
        }));
  }

  // Never cancelled half way, which would leave the TLS stream broken: only a cut ends it.
  void startWrite() {
    writing_ = true;
    writeStarted_ = Clock::now();
    asio::async_write(
        stream_, asio::buffer(out_),
        asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t) {
          self->events_.async_send(ec, Event{.kind = Event::Kind::Wrote}, asio::detached);
        }));
  }

  // Each request on a task of its own, after the bytes in hand are taken in.
  void startAnswer() {
    answering_ = true;
    auto [id, request] = std::move(requests_.front());
    requests_.pop_front();
    asio::post(strand_, [self = shared_from_this(), id, request = std::move(request)] {
      if (self->state_ == State::Done) return;
      Event done{.kind = Event::Kind::Answered, .stream = id};
      try {
        Response res;
        self->handler_(res, request);
        done.answer = std::move(res);
      } catch (const std::exception& e) {
        // As a connection's task that fails: logged, and only this stream ends.
        log::Printf("api: task failed: {}", e.what());
      }
      self->events_.async_send(error_code(), std::move(done), asio::detached);
    });
  }

  asio::awaitable<void> nextEvent() {
    // The calling task's cancellation is a graceful stop, seen between waits or ending one.
    if (state_ == State::Open && co_await Cancelled()) {
      goAway();
      co_return;
    }
    // An event already queued is taken at once, without arming the timer for a race: under load
    // that is most of them. The deadline is still kept, checked here by hand.
    if (events_.try_receive([this](error_code ec, Event event) { handle(ec, std::move(event)); })) {
      if (Clock::now() >= deadline()) expire();
      if (state_ == State::Open && co_await Cancelled()) goAway();
      co_return;
    }
    timer_.expires_at(deadline());
    // Both ends are looked at: an event may have been taken from the channel just as the timer
    // won the race, and must not be lost with the loser's result.
    auto [order, timerError, eventError, event] =
        co_await asio::experimental::make_parallel_group(timer_.async_wait(asio::deferred),
                                                         events_.async_receive(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (event.kind != Event::Kind::None) handle(eventError, std::move(event));
    if (!timerError) expire();
    if (state_ == State::Open && co_await Cancelled()) goAway();
  }

  void handle(error_code ec, Event event) {
    switch (event.kind) {
      case Event::Kind::Read:
        reading_ = false;
        if (ec) {
          readEnded_ = true;
        } else if (state_ == State::Open || state_ == State::GoingAway) {
          if (!session_.Receive(std::string_view(buffer_.data(), event.bytes))) {
            failed_ = true;
            state_ = State::Closing;
          }
        }
        break;
      case Event::Kind::Wrote:
        writing_ = false;
        out_.clear();
        if (ec) cut();
        break;
      case Event::Kind::Answered:
        answering_ = false;
        if (event.answer) {
          session_.Respond(event.stream, std::move(*event.answer));
        } else {
          session_.Reset(event.stream);
        }
        break;
      case Event::Kind::None:
        break;
    }
  }

  [[nodiscard]] Clock::time_point deadline() const {
    auto next = Clock::time_point::max();
    // Once going away, an idle connection has nothing left to time out but its last write.
    if (state_ == State::Open || !session_.Idle()) next = session_.NextDeadline();
    if (writing_) next = std::min(next, writeStarted_ + writeLimit());
    return next;
  }

  void expire() {
    const auto now = Clock::now();
    if (writing_ && now >= writeStarted_ + writeLimit()) {
      cut();  // the client takes no bytes: nothing more can reach it
      return;
    }
    if (session_.Expire(now)) goAway();
  }

  // A failed connection's last GOAWAY gets a moment, not the whole write time-out: the client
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

  // Ends both directions at once: the pending read and write complete with operation_aborted.
  void cut() {
    state_ = State::Cut;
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

  bool end() {
    state_ = State::Done;
    countIdle();
    timer_.cancel();
    events_.close();
    if (!session_.Failure().empty()) {
      log::Printf("api: HTTP/2 connection from {} closed: {}", remoteAddr_, session_.Failure());
    }
    return orderly_;
  }

  TlsStream& stream_;
  const Handler& handler_;
  const config::HTTPSettings& settings_;
  std::atomic<std::size_t>& idle_;
  asio::any_io_executor strand_;
  std::string remoteAddr_;
  Http2Session session_;
  Events events_;
  asio::steady_timer timer_;  // the deadline that the wait for the next event races
  State state_ = State::Open;
  std::array<char, std::size_t{16} * 1024> buffer_{};
  std::string out_;  // taken from the session, being written or about to be
  std::deque<std::pair<std::int32_t, Request>> requests_;  // waiting for their handler
  Clock::time_point writeStarted_;
  Clock::time_point heldSince_;  // when what `out_` holds was taken from the session
  bool reading_ = false;
  bool readEnded_ = false;
  bool writing_ = false;
  bool answering_ = false;
  bool failed_ = false;
  bool orderly_ = false;
  bool idleCounted_ = false;
};

}  // namespace

asio::awaitable<bool> ServeHttp2(TlsStream& stream, const std::string& remoteAddr,
                                 const Handler& handler, const config::HTTPSettings& settings,
                                 std::atomic<std::size_t>& idle) {
  auto connection = std::make_shared<Connection>(stream, remoteAddr, handler, settings, idle,
                                                 co_await asio::this_coro::executor);
  co_return co_await connection->Run();
}

}  // namespace vrx::api
