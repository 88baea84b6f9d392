#include "platform/discard_ring.h"

#ifdef __linux__

#include <liburing.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <cerrno>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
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
// Once completions come in numbers, a wait collects up to this many, or what comes within
// kBatchWindow: fewer, larger batches for one system call each.
constexpr unsigned kBatch = 32;
constexpr auto kBatchWindow = std::chrono::milliseconds(1);
// A batch at least this large says the ring is busy enough to wait for a full one.
constexpr unsigned kBusyBatch = 8;

// user_data of what is not a stream's receive.
constexpr std::uint64_t kIgnored = 0;  // cancellations: their target's completion says it all
constexpr std::uint64_t kWakeUp = 1;   // the read of the wake-up eventfd
constexpr std::uint64_t kFirstStream = 2;

__kernel_timespec timespecOf(Clock::duration d) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(d, Clock::duration{}));
  return {.tv_sec = ns.count() / 1'000'000'000, .tv_nsec = ns.count() % 1'000'000'000};
}

}  // namespace

struct DiscardRing::Impl {
  struct Stream {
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

  // What other threads ask of the ring thread.
  struct Request {
    std::unique_ptr<Stream> add;  // a new stream, or else
    std::uint64_t cancel = 0;     // the stream to cancel
  };

  ~Impl() {
    if (eventFd >= 0) ::close(eventFd);
  }

  // --- any thread ---

  void ask(Request request) {
    {
      const std::lock_guard lock(mu);
      requests.push_back(std::move(request));
    }
    wake();
  }

  void wake() const {
    const std::uint64_t one = 1;
    // A full counter already means a pending wake-up; nothing else can fail here.
    [[maybe_unused]] const auto n = ::write(eventFd, &one, sizeof one);
  }

  // --- the ring thread ---

  // Sets the ring up on the thread that will submit to it, as a single-issuer ring requires.
  error_code setUp() {
    io_uring_params params{};
    params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_CQSIZE;
    // Room for a completion of every receive and cancellation in flight, with many connections.
    params.cq_entries = kCompletionEntries;
    if (const int r = io_uring_queue_init_params(kEntries, &ring, &params); r < 0) {
      // EINVAL: a kernel before 6.1, without the flags; the receive's poll-first comes with them.
      return {-r, asio::error::get_system_category()};
    }
    return {};
  }

  void run() {
    armWakeUp();
    while (!quit.load(std::memory_order_acquire)) {
      takeRequests();
      waitAndSubmit();
      now = Clock::now();
      const unsigned taken = reap();
      busy = taken >= kBusyBatch;
      tallyAndFinish();
      if (now >= nextSweep) sweep();
    }
    io_uring_queue_exit(&ring);
  }

  // A free entry; a full queue goes in first, which frees them all.
  io_uring_sqe* sqe() {
    io_uring_sqe* e = nullptr;
    while ((e = io_uring_get_sqe(&ring)) == nullptr) io_uring_submit(&ring);
    return e;
  }

  void armWakeUp() {
    io_uring_sqe* e = sqe();
    io_uring_prep_read(e, eventFd, &wakeUpCount, sizeof wakeUpCount, 0);
    io_uring_sqe_set_data64(e, kWakeUp);
  }

  void arm(const Stream& s) {
    io_uring_sqe* e = sqe();
    // The kernel never writes the buffer under MSG_TRUNC; one serves every receive of the ring.
    io_uring_prep_recv(e, s.fd, discardBuffer.get(), kMaxDiscard, MSG_TRUNC);
    // A drained socket has nothing yet: the receive waits for data in the kernel without trying
    // first. After a full read more is waiting, as a rule, and the receive takes it at once.
    if (s.drained) e->ioprio |= IORING_RECVSEND_POLL_FIRST;
    io_uring_sqe_set_data64(e, s.id);
  }

  void end(Stream& s, error_code why) {
    if (s.ending) return;
    s.ending = why;
    io_uring_sqe* e = sqe();
    io_uring_prep_cancel64(e, s.id, 0);
    io_uring_sqe_set_data64(e, kIgnored);
  }

  void takeRequests() {
    std::vector<Request> taken;
    {
      const std::lock_guard lock(mu);
      taken.swap(requests);
    }
    for (auto& r : taken) {
      if (r.add) {
        Stream& s = *r.add;
        s.deadline = Clock::now() + s.silence;
        nextSweep = std::min(nextSweep, s.deadline);
        streams.emplace(s.id, std::move(r.add));
        arm(s);
      } else if (const auto it = streams.find(r.cancel); it != streams.end()) {
        end(*it->second, asio::error::operation_aborted);
      }
    }
  }

  // One system call: what is queued goes in, and completions are waited for: a batch once busy,
  // else the first one or the next deadline.
  void waitAndSubmit() {
    if (io_uring_cq_ready(&ring) > 0) {
      io_uring_submit(&ring);
      return;
    }
    io_uring_cqe* cqe = nullptr;
    if (busy) {
      // Never more than half the receives in flight: with few connections, waiting for a full
      // batch would only wait out the window.
      const auto batch = static_cast<unsigned>(
          std::clamp<std::size_t>(streams.size() / 2, 1, kBatch));
      auto ts = timespecOf(kBatchWindow);
      io_uring_submit_and_wait_timeout(&ring, &cqe, batch, &ts, nullptr);
    } else if (streams.empty()) {
      io_uring_submit_and_wait_timeout(&ring, &cqe, 1, nullptr, nullptr);
    } else {
      auto ts = timespecOf(nextSweep - Clock::now());
      io_uring_submit_and_wait_timeout(&ring, &cqe, 1, &ts, nullptr);
    }
  }

  unsigned reap() {
    unsigned head = 0;
    unsigned taken = 0;
    io_uring_cqe* cqe = nullptr;
    io_uring_for_each_cqe(&ring, head, cqe) {
      ++taken;
      complete(io_uring_cqe_get_data64(cqe), cqe->res);
    }
    io_uring_cq_advance(&ring, taken);
    return taken;
  }

  void complete(std::uint64_t id, int res) {
    if (id == kIgnored) return;
    if (id == kWakeUp) {
      if (!quit.load(std::memory_order_acquire)) armWakeUp();
      return;
    }
    const auto it = streams.find(id);
    if (it == streams.end()) return;
    Stream& s = *it->second;
    if (res > 0) {
      if (s.frames == 0) touched.push_back(&s);
      ++s.frames;
      s.bytes += static_cast<std::uint64_t>(res);
      s.drained = static_cast<std::size_t>(res) < kMaxDiscard;
      s.deadline = now + s.silence;
      if (s.ending) {
        finish(it);
      } else {
        arm(s);
      }
      return;
    }
    if (res == -EAGAIN || res == -EINTR) {
      if (s.ending) {
        finish(it);
      } else {
        arm(s);
      }
      return;
    }
    if (res == 0) {
      s.ending = s.ending.value_or(asio::error::eof);
    } else if (res != -ECANCELED || !s.ending) {
      s.ending = error_code(-res, asio::error::get_system_category());
    }
    finish(it);
  }

  void finish(std::unordered_map<std::uint64_t, std::unique_ptr<Stream>>::iterator it) {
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
      if (ec) ::close(s->fd);
      std::move (*s->handler)(*s->ending);
    });
  }

  io_uring ring{};
  int eventFd = -1;
  std::uint64_t wakeUpCount = 0;
  std::unique_ptr<char[]> discardBuffer = std::make_unique_for_overwrite<char[]>(kMaxDiscard);
  std::thread thread;
  std::atomic<bool> quit{false};
  std::atomic<std::uint64_t> nextID{kFirstStream};

  std::mutex mu;
  std::vector<Request> requests;  // guarded by mu

  // The ring thread's own.
  std::unordered_map<std::uint64_t, std::unique_ptr<Stream>> streams;
  std::vector<Stream*> touched;  // streams with counts in this batch
  std::vector<std::unique_ptr<Stream>> finished;
  Clock::time_point now;
  Clock::time_point nextSweep = Clock::time_point::max();
  bool busy = false;
};

Result<std::shared_ptr<DiscardRing>> DiscardRing::Open() {
  auto impl = std::make_unique<Impl>();
  // Blocking, so that the ring's read of it waits in the kernel instead of failing at once.
  impl->eventFd = ::eventfd(0, EFD_CLOEXEC);
  if (impl->eventFd < 0) {
    return Fail(Error::FromCode(std::error_code(errno, std::system_category())));
  }
  std::promise<error_code> ready;
  auto setUp = ready.get_future();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw, &ready] {
    const error_code ec = raw->setUp();
    ready.set_value(ec);
    if (!ec) raw->run();
  });
  if (const error_code ec = setUp.get(); ec) {
    impl->thread.join();
    return Fail(Error::FromCode(ec));
  }
  return std::shared_ptr<DiscardRing>(new DiscardRing(std::move(impl)));
}

DiscardRing::DiscardRing(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DiscardRing::~DiscardRing() { Shutdown(); }

void DiscardRing::Shutdown() {
  if (!impl_->thread.joinable()) return;
  impl_->quit.store(true, std::memory_order_release);
  impl_->wake();
  impl_->thread.join();
  // The ring is gone, and with it every receive in flight.
  for (auto& [id, s] : impl_->streams) ::close(s->fd);
  impl_->streams.clear();
  std::vector<Impl::Request> left;
  {
    const std::lock_guard lock(impl_->mu);
    left.swap(impl_->requests);
  }
  for (auto& r : left) {
    if (r.add) ::close(r.add->fd);
  }
}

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
  if (auto slot = asio::get_associated_cancellation_slot(handler); slot.is_connected()) {
    slot.assign([impl = impl_.get(), id = s->id](asio::cancellation_type) {
      impl->ask(Impl::Request{.add = nullptr, .cancel = id});
    });
  }
  s->handler.emplace(std::move(handler));
  impl_->ask(Impl::Request{.add = std::move(s), .cancel = 0});
}

}  // namespace vrx::platform

#else  // not Linux

namespace vrx::platform {

struct DiscardRing::Impl {};

Result<std::shared_ptr<DiscardRing>> DiscardRing::Open() {
  return Fail(Errorf("io_uring is Linux only"));
}

DiscardRing::DiscardRing(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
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
