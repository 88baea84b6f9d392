#include "platform/discard_ring.h"

#ifdef __linux__

#include <liburing.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/net.h"

namespace vrx::platform {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Submission queue entries. Each stream has at most a receive and a cancellation queued at once,
// and a full queue is submitted early, so this bounds only how many go in per system call.
constexpr unsigned kEntries = 1024;
constexpr unsigned kCompletionEntries = 8192;
// A ring's wait in the kernel collects up to this many completions, or what comes within
// kBatchWindow: fewer, larger batches for one system call each.
constexpr unsigned kBatch = 32;

// user_data of what is not a stream's receive: cancellations, whose target's completion says it
// all. A receive's is its stream, which lives until that receive has completed: a stream has one
// receive in flight at a time, and ends only from the completion of its last.
constexpr std::uint64_t kIgnored = 0;
constexpr std::uint64_t kFirstStream = 1;

__kernel_timespec timespecOf(Clock::duration d) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(d, Clock::duration{}));
  return {.tv_sec = ns.count() / 1'000'000'000, .tv_nsec = ns.count() % 1'000'000'000};
}

error_code systemError(int error) { return {error, asio::error::get_system_category()}; }

}  // namespace

struct DiscardRing::Impl : std::enable_shared_from_this<Impl> {
  struct Stream {
    Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    // A stream that never got its socket back (the ring went first) closes the descriptor.
    ~Stream() {
      if (fd >= 0) ::close(fd);
    }

    std::uint64_t id = 0;
    int fd = -1;
    asio::ip::tcp::socket* socket = nullptr;
    asio::ip::tcp protocol = asio::ip::tcp::v4();
    DiscardCounter* counter = nullptr;
    const void* tag = nullptr;
    Duration silence{};
    Clock::time_point deadline;
    // Emplaced, never assigned: Asio 1.81's move assignment of the type-erased handler recurses.
    std::optional<Handler> handler;
    asio::any_io_executor executor;  // the handler's, holding work until it completes
    bool drained = true;             // the last receive took less than a frame
    std::uint64_t frames = 0;        // since the last tally
    std::uint64_t bytes = 0;
    std::optional<error_code> ending;  // why it ends, once a cancellation has gone in
  };

  explicit Impl(asio::any_io_executor ex)
      : executor(std::move(ex)), sweepTimer(executor), turnTimer(executor) {}

  // --- any thread, before the ring is handed out ---

  error_code open() {
    io_uring_params params{};
    // Disabled until the executor's thread enables it: a single-issuer ring belongs to the thread
    // that enables it, and only that thread may submit to it. Completions are deferred task work,
    // run only when that thread asks for them: a completion wakes the thread only while it waits
    // in the ring. So a ring that waits out its window elsewhere (see startTurns) is woken once
    // per window, not once per completion, as it would be if completions ran as task work that
    // interrupts any wait (COOP_TASKRUN).
    params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_CQSIZE |
                   IORING_SETUP_R_DISABLED;
    // Room for a completion of every receive and cancellation in flight, with many connections.
    params.cq_entries = kCompletionEntries;
    int r = io_uring_queue_init_params(kEntries, &ring, &params);
    if (r == -EINVAL) {
      // 6.0 has no deferred task work: completions then wake the thread wherever it waits.
      params = {};
      params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN |
                     IORING_SETUP_TASKRUN_FLAG | IORING_SETUP_CQSIZE | IORING_SETUP_R_DISABLED;
      params.cq_entries = kCompletionEntries;
      r = io_uring_queue_init_params(kEntries, &ring, &params);
    }
    if (r < 0) {
      // EINVAL: a kernel before 6.0, without the flags; the receive's poll-first comes with them.
      return systemError(-r);
    }
    ringOpen = true;
    return {};
  }

  // --- the ring's thread ---

  // Makes the calling thread the ring's, the first time; true once it is.
  bool enable() {
    if (enabled) return true;
    if (enableError) return false;
    // liburing 2.3 declares io_uring_enable_rings but does not export it.
    if (::syscall(__NR_io_uring_register, ring.ring_fd, IORING_REGISTER_ENABLE_RINGS, nullptr, 0) <
        0) {
      enableError = systemError(errno);
      return false;
    }
    enabled = true;
    return true;
  }

  // A free entry; a full queue goes in first, which frees them all.
  io_uring_sqe* sqe() {
    io_uring_sqe* e = nullptr;
    while ((e = io_uring_get_sqe(&ring)) == nullptr) io_uring_submit(&ring);
    return e;
  }

  void arm(Stream& s) {
    io_uring_sqe* e = sqe();
    // The kernel never writes the buffer under MSG_TRUNC; one serves every receive of the ring.
    io_uring_prep_recv(e, s.fd, discardBuffer.get(), kMaxDiscard, MSG_TRUNC);
    // A drained socket has nothing yet: the receive waits for data in the kernel without trying
    // first. After a full read more is waiting, as a rule, and the receive takes it at once.
    if (s.drained) e->ioprio |= IORING_RECVSEND_POLL_FIRST;
    io_uring_sqe_set_data(e, &s);
  }

  void end(Stream& s, error_code why) {
    if (s.ending) return;
    s.ending = why;
    io_uring_sqe* e = sqe();
    io_uring_prep_cancel(e, &s, 0);
    io_uring_sqe_set_data64(e, kIgnored);
  }

  void add(std::unique_ptr<Stream> stream) {
    if (closed) return;  // the stream closes its descriptor; its handler goes uncalled
    if (!enable()) {
      stream->ending = enableError.value_or(asio::error::operation_not_supported);
      return post(std::move(stream));
    }
    Stream& s = *stream;
    s.deadline = Clock::now() + s.silence;
    streams.emplace(s.id, std::move(stream));
    arm(s);
    sweepBy(s.deadline);
    startTurns();
  }

  void cancel(std::uint64_t id) {
    if (closed) return;
    const auto it = streams.find(id);
    if (it == streams.end()) return;
    end(*it->second, asio::error::operation_aborted);
    submitSoon();
  }

  // What was queued goes in now, unless a turn takes it within the window anyway.
  void submitSoon() {
    if (!turning) io_uring_submit(&ring);
  }

  // While the ring has streams it takes their completions in turns, one per window. While every
  // stream's last receive drained its socket (frames now and then, from many connections), the
  // thread waits out the window in the executor, running its other handlers, and the completions
  // that come meanwhile wake nothing (deferred task work): the turn takes them all with the
  // submission of the receives re-armed last time, in one system call, and a receive that finds
  // its frame waiting when it goes in completes then and there. So a frame is counted within one
  // window, and steady traffic costs one wake per window however many connections it comes from
  // (windows grow while they bring nothing; see turn).
  // While some stream's receive came back full, more is waiting on it: the ring then waits in the
  // kernel for a batch, as when it had a thread of its own, at most the window. Nothing wakes a
  // ring without streams. (The kernel can signal an eventfd for deferred completions, but late:
  // 20 to 40 ms, measured on 6.18; a reactor waiting on one would count a quiet stream's frames
  // that much late.)
  void startTurns() {
    if (turning || closed) return;
    turning = true;
    nextTurn();
  }

  void nextTurn() {
    if (full > 0) {
      asio::post(executor, [self = shared_from_this()] { self->turn(); });
      return;
    }
    turnTimer.expires_after(window);
    turnTimer.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec || self->closed) return;
      self->turn();
    });
  }

  void turn() {
    if (closed) return;
    if (full > 0) {
      // Never more than half the receives in flight: with few connections, waiting for a full
      // batch would only wait out the window.
      const auto batch =
          static_cast<unsigned>(std::clamp<std::size_t>(streams.size() / 2, 1, kBatch));
      auto ts = timespecOf(std::min<Clock::duration>(kBatchWindow, nextSweep - Clock::now()));
      io_uring_cqe* cqe = nullptr;
      io_uring_submit_and_wait_timeout(&ring, &cqe, batch, &ts, nullptr);
    } else {
      io_uring_submit_and_get_events(&ring);
    }
    // A turn that took nothing makes the next window longer, up to kQuietWindow: quiet streams
    // cost their thread few wakes, and the first frame after a silence is counted that late at
    // most. Any completion brings the window back to kBatchWindow.
    window = take() > 0 ? kBatchWindow : std::min<Clock::duration>(2 * window, kQuietWindow);
    if (!streams.empty()) return nextTurn();
    turning = false;
    full = 0;
    // Cancellations whose streams ended meanwhile, say: their completions say nothing.
    io_uring_submit(&ring);
  }

  // Takes the completions there are, tallies them, ends the streams that ended, and cancels the
  // ones past their deadline. Returns how many it took.
  unsigned take() {
    now = Clock::now();
    full = 0;
    const unsigned taken = reap();
    tallyAndFinish();
    if (now >= nextSweep) sweep();
    return taken;
  }

  unsigned reap() {
    unsigned head = 0;
    unsigned taken = 0;
    io_uring_cqe* cqe = nullptr;
    io_uring_for_each_cqe(&ring, head, cqe) {
      ++taken;
      complete(static_cast<Stream*>(io_uring_cqe_get_data(cqe)), cqe->res);
    }
    io_uring_cq_advance(&ring, taken);
    return taken;
  }

  void complete(Stream* stream, int res) {
    if (stream == nullptr) return;  // kIgnored
    Stream& s = *stream;
    if (res > 0) {
      if (s.frames == 0) touched.push_back(&s);
      ++s.frames;
      s.bytes += static_cast<std::uint64_t>(res);
      s.drained = static_cast<std::size_t>(res) < kMaxDiscard;
      if (!s.drained) ++full;
      s.deadline = now + s.silence;
      if (s.ending) {
        finish(s);
      } else {
        arm(s);
      }
      return;
    }
    if (res == -EAGAIN || res == -EINTR) {
      if (s.ending) {
        finish(s);
      } else {
        arm(s);
      }
      return;
    }
    if (res == 0) {
      s.ending = s.ending.value_or(asio::error::eof);
    } else if (res != -ECANCELED || !s.ending) {
      s.ending = systemError(-res);
    }
    finish(s);
  }

  void finish(const Stream& s) {
    const auto it = streams.find(s.id);
    finished.push_back(std::move(it->second));
    streams.erase(it);
  }

  // The batch's counts first, one call per counter, then the ends of the streams that ended.
  void tallyAndFinish() {
    if (!touched.empty()) {
      std::vector<DiscardTally> tallies;
      tallies.reserve(touched.size());
      while (!touched.empty()) {
        DiscardCounter* counter = touched.front()->counter;
        tallies.clear();
        std::erase_if(touched, [&](Stream* s) {
          if (s->counter != counter) return false;
          tallies.push_back({.Tag = s->tag, .Frames = s->frames, .Bytes = s->bytes});
          s->frames = 0;
          s->bytes = 0;
          return true;
        });
        counter->Count(tallies);
      }
    }
    for (auto& s : finished) post(std::move(s));
    finished.clear();
  }

  // Every stream past its deadline is cancelled; the earliest deadline left is the next sweep.
  void sweep() {
    nextSweep = Clock::time_point::max();
    for (auto& [id, s] : streams) {
      if (s->ending) continue;
      if (s->deadline <= now) {
        end(*s, asio::error::timed_out);
      } else {
        nextSweep = std::min(nextSweep, s->deadline);
      }
    }
    sweepAt(nextSweep);
    submitSoon();
  }

  // The sweep comes no later than `deadline`.
  void sweepBy(Clock::time_point deadline) {
    if (deadline >= nextSweep) return;
    nextSweep = deadline;
    sweepAt(deadline);
  }

  // The sweep is a timer of the executor's; a turn also sweeps when it is due.
  void sweepAt(Clock::time_point at) {
    if (at == Clock::time_point::max()) {
      sweepTimer.cancel();
      return;
    }
    sweepTimer.expires_at(at);
    sweepTimer.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec || self->closed) return;
      self->now = Clock::now();
      if (self->now >= self->nextSweep) self->sweep();
    });
  }

  // The socket gets its descriptor back on the handler's own thread, before the handler runs.
  // The stream travels whole: a lambda holding the handler itself would look copyable to Asio,
  // whose type-erased handler takes any argument, and a copy would recurse.
  static void post(std::unique_ptr<Stream> s) {
    auto executor = std::move(s->executor);
    asio::post(executor, [s = std::move(s)]() mutable {
      asio::get_associated_cancellation_slot(*s->handler).clear();
      error_code ec;
      s->socket->assign(s->protocol, s->fd, ec);
      if (!ec) s->fd = -1;  // the socket's now
      std::move (*s->handler)(*s->ending);
    });
  }

  void shutdown() {
    if (closed) return;
    closed = true;
    sweepTimer.cancel();
    turnTimer.cancel();
    // The ring goes, and with it every receive in flight.
    if (ringOpen) io_uring_queue_exit(&ring);
    ringOpen = false;
    streams.clear();
    touched.clear();
    finished.clear();
  }

  asio::any_io_executor executor;
  io_uring ring{};
  bool ringOpen = false;
  asio::steady_timer sweepTimer;
  asio::steady_timer turnTimer;  // the window between turns, while the streams drain their sockets
  std::unique_ptr<char[]> discardBuffer = std::make_unique_for_overwrite<char[]>(kMaxDiscard);
  std::atomic<std::uint64_t> nextID{kFirstStream};

  // The ring's thread's own, once the ring is handed out (Shutdown aside, which runs when that
  // thread runs nothing of the ring's).
  bool enabled = false;
  std::optional<error_code> enableError;
  bool closed = false;
  bool turning = false;                   // a turn is due: the ring has streams
  Clock::duration window = kBatchWindow;  // until the next turn, while no receive came back full
  unsigned full = 0;  // receives of the last batch that came back full: more is waiting
  std::unordered_map<std::uint64_t, std::unique_ptr<Stream>> streams;
  std::vector<Stream*> touched;  // streams with counts in this batch
  std::vector<std::unique_ptr<Stream>> finished;
  Clock::time_point now;
  Clock::time_point nextSweep = Clock::time_point::max();
};

Result<std::shared_ptr<DiscardRing>> DiscardRing::Open(asio::any_io_executor executor) {
  auto impl = std::make_shared<Impl>(std::move(executor));
  if (const error_code ec = impl->open(); ec) {
    impl->shutdown();
    return Fail(Error::FromCode(ec));
  }
  // The first of the ring's handlers makes the executor's thread the ring's.
  asio::post(impl->executor, [impl] {
    if (!impl->closed) impl->enable();
  });
  return std::shared_ptr<DiscardRing>(new DiscardRing(std::move(impl)));
}

DiscardRing::DiscardRing(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

DiscardRing::~DiscardRing() { Shutdown(); }

void DiscardRing::Shutdown() { impl_->shutdown(); }

void DiscardRing::start(asio::ip::tcp::socket& socket, DiscardCounter& counter, const void* tag,
                        Duration silence, asio::any_io_executor handlerExecutor, Handler handler) {
  asio::any_io_executor executor =
      asio::prefer(handlerExecutor, asio::execution::outstanding_work.tracked);
  const auto failed = [&](error_code ec) {
    auto h = std::make_unique<Handler>(std::move(handler));
    asio::post(executor, [h = std::move(h), ec]() mutable { std::move (*h)(ec); });
  };
  error_code ec;
  const auto local = socket.local_endpoint(ec);
  if (ec) return failed(ec);
  auto s = std::make_unique<Impl::Stream>();
  s->id = impl_->nextID.fetch_add(1, std::memory_order_relaxed);
  s->protocol = local.protocol();
  s->socket = &socket;
  s->fd = socket.release(ec);
  if (ec) return failed(ec);
  s->counter = &counter;
  s->tag = tag;
  s->silence = silence;
  s->executor = std::move(executor);
  // A cancellation may come from any thread; the ring's own thread acts on it.
  if (auto slot = asio::get_associated_cancellation_slot(handler); slot.is_connected()) {
    slot.assign([impl = impl_, id = s->id](asio::cancellation_type) {
      asio::dispatch(impl->executor, [impl, id] { impl->cancel(id); });
    });
  }
  s->handler.emplace(std::move(handler));
  // On the ring's thread (as a connection of its executor is) the receive goes in at once.
  asio::dispatch(impl_->executor,
                 [impl = impl_, s = std::move(s)]() mutable { impl->add(std::move(s)); });
}

}  // namespace vrx::platform

#else  // not Linux

namespace vrx::platform {

struct DiscardRing::Impl {};

Result<std::shared_ptr<DiscardRing>> DiscardRing::Open(boost::asio::any_io_executor /*executor*/) {
  return Fail(Errorf("io_uring is Linux only"));
}

DiscardRing::DiscardRing(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
DiscardRing::~DiscardRing() = default;
void DiscardRing::Shutdown() {}

void DiscardRing::start(boost::asio::ip::tcp::socket& /*socket*/, DiscardCounter& /*counter*/,
                        const void* /*tag*/, Duration /*silence*/,
                        boost::asio::any_io_executor executor, Handler handler) {
  auto h = std::make_unique<Handler>(std::move(handler));
  boost::asio::post(executor, [h = std::move(h)]() mutable {
    std::move (*h)(boost::asio::error::operation_not_supported);
  });
}

}  // namespace vrx::platform

#endif
