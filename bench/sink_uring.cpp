// The counting sink on io_uring: the epoll sink's reads (65599 bytes, discarded in the kernel with
// MSG_TRUNC unless copying) with one ring per thread, each ring created by its thread with
// SINGLE_ISSUER and DEFER_TASKRUN, so that completions are run only when that thread waits.
//
// One multishot accept on the first ring takes every connection, and IORING_OP_MSG_RING hands
// each to the next ring in turn. A multishot accept on every ring would not spread them: each
// arms an exclusive waiter on the shared listener, a woken io_uring waiter always takes the
// wake-up, and the first armed stays first in the queue, so one ring gets them all (tried: 500 of
// 500 connections on one of two rings, whether the nodes streamed or were paced).
//
// Every connection has one IORING_OP_RECV in flight, re-armed from its completion, with
// IORING_RECVSEND_POLL_FIRST: a read armed right after one that emptied the socket would find
// nothing if it were tried at once.
#include <liburing.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <latch>

#include "sink.h"

namespace vrx::bench {

struct UringSink::Shared {
  Shared(int listenerFd, bool copyBytes, unsigned rings)
      : listener(listenerFd), copy(copyBytes), ringFds(rings, -1), ready(rings) {}

  const int listener;
  const bool copy;
  /// The rings' descriptors, for handing connections over; each written before `ready`.
  std::vector<int> ringFds;
  std::latch ready;
  /// An eventfd every ring polls (multishot): written on stop and when the last connection ends.
  int wake = -1;
  std::atomic<bool> stopping{false};
  /// The accept has ended for good: no connection will be handed out any more.
  std::atomic<bool> acceptDone{false};
  /// Connections accepted and not yet closed, counted at the accept, before any hand-over.
  std::atomic<int> open{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> reads{0};
};

namespace {

// Room for a completion per connection in flight: the completion queue is twice this.
constexpr unsigned kRingEntries = 4096;
// A busy wait gathers this many completions (or kBusyWaitNs passes) before it returns, and never
// more than half the reads in flight: each connection completes one read at a time, so a wait for
// more than the ring has in flight would always last the whole time-out, and one for all of them
// waits on the slowest (with 25 streaming connections a ring, half took 0.6 of the CPU per GB).
constexpr unsigned kBatch = 32;
constexpr long kBusyWaitNs = 1'000'000;
// A batch smaller than this counts as idle: the next wait is for one completion, with no time-out,
// so that a quiet sink sleeps instead of waking every millisecond.
constexpr unsigned kBusyBatch = 2;

// What a completion is about: the kind in the high half of user_data, a descriptor in the low.
enum class Op : std::uint64_t {
  kRecv = 1,
  kAccept,
  kGive,  // MSG_RING to another ring; its own completion comes only when it failed
  kTake,  // a connection handed over by the first ring; the result is its descriptor
  kWake,
  kCancel,
};

constexpr std::uint64_t tag(Op op, int fd = 0) {
  return (static_cast<std::uint64_t>(op) << 32U) | static_cast<std::uint32_t>(fd);
}
constexpr Op opOf(std::uint64_t data) { return static_cast<Op>(data >> 32U); }
constexpr int fdOf(std::uint64_t data) { return static_cast<int>(data & 0xffffffffU); }

// MSG_TRUNC reads never write it; it is there because a read needs a valid buffer.
alignas(64) char discardBuffer[kReadSize];

[[noreturn]] void die(const char* what, int error) {
  std::fprintf(stderr, "sink: %s: %s\n", what, std::strerror(error));
  std::exit(1);
}

void notify(int eventFd) {
  const std::uint64_t one = 1;
  if (::write(eventFd, &one, sizeof one) < 0) die("write eventfd", errno);
}

class Ring {
 public:
  Ring(UringSink::Shared& shared, unsigned index)
      : shared_(shared), index_(index), copyBuffer_(shared.copy ? kReadSize : 0) {
    buffer_ = shared.copy ? copyBuffer_.data() : discardBuffer;
    io_uring_params params{};
    params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    int rc = io_uring_queue_init_params(kRingEntries, &ring_, &params);
    if (rc == -EINVAL) {  // a kernel before 6.1
      if (index == 0) {
        std::fprintf(stderr,
                     "sink: the kernel refused SINGLE_ISSUER|DEFER_TASKRUN; rings without them\n");
      }
      params = {};
      rc = io_uring_queue_init_params(kRingEntries, &ring_, &params);
    }
    if (rc < 0) die("io_uring_queue_init", -rc);
  }
  ~Ring() { io_uring_queue_exit(&ring_); }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  int fd() const { return ring_.ring_fd; }

  void run() {
    armWake();
    if (index_ == 0) armAccept();
    unsigned batch = 0;
    while (!finished()) {
      if (index_ == 0 && accepting_ && !cancelSent_ && shared_.stopping.load()) {
        io_uring_sqe* sqe = getSqe();
        io_uring_prep_cancel64(sqe, tag(Op::kAccept), 0);
        io_uring_sqe_set_data64(sqe, tag(Op::kCancel));
        cancelSent_ = true;
      }
      io_uring_cqe* cqe = nullptr;
      int rc = 0;
      const unsigned want = std::clamp(connections_ / 2, 1U, kBatch);
      if (batch >= kBusyBatch && want > 1) {
        __kernel_timespec busyWait{.tv_sec = 0, .tv_nsec = kBusyWaitNs};
        rc = io_uring_submit_and_wait_timeout(&ring_, &cqe, want, &busyWait, nullptr);
      } else {
        rc = io_uring_submit_and_wait(&ring_, 1);
      }
      if (rc < 0 && rc != -ETIME && rc != -EINTR && rc != -EAGAIN && rc != -EBUSY) {
        die("io_uring_enter", -rc);
      }
      batch = 0;
      unsigned head = 0;
      io_uring_for_each_cqe(&ring_, head, cqe) {
        handle(*cqe);
        ++batch;
      }
      io_uring_cq_advance(&ring_, batch);
    }
    shared_.bytes.fetch_add(bytes_);
    shared_.reads.fetch_add(reads_);
  }

 private:
  bool finished() const {
    return shared_.stopping.load() && shared_.acceptDone.load() && shared_.open.load() == 0;
  }

  io_uring_sqe* getSqe() {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    while (sqe == nullptr) {  // the queue is full: hand it to the kernel first
      const int rc = io_uring_submit(&ring_);
      if (rc < 0 && rc != -EINTR && rc != -EBUSY) die("io_uring_submit", -rc);
      sqe = io_uring_get_sqe(&ring_);
    }
    return sqe;
  }

  void armWake() {
    io_uring_sqe* sqe = getSqe();
    io_uring_prep_poll_multishot(sqe, shared_.wake, POLLIN);
    io_uring_sqe_set_data64(sqe, tag(Op::kWake));
  }

  void armAccept() {
    io_uring_sqe* sqe = getSqe();
    io_uring_prep_multishot_accept(sqe, shared_.listener, nullptr, nullptr, SOCK_CLOEXEC);
    io_uring_sqe_set_data64(sqe, tag(Op::kAccept));
    accepting_ = true;
  }

  // A connection this ring reads from now on.
  void own(int fd) {
    ++connections_;
    armRecv(fd);
  }

  void armRecv(int fd) {
    io_uring_sqe* sqe = getSqe();
    io_uring_prep_recv(sqe, fd, buffer_, kReadSize, shared_.copy ? 0 : MSG_TRUNC);
    sqe->ioprio |= IORING_RECVSEND_POLL_FIRST;
    io_uring_sqe_set_data64(sqe, tag(Op::kRecv, fd));
  }

  // Hands `fd` to the next ring in turn, or reads it here when that is this ring.
  void give(int fd) {
    const unsigned target = next_++ % static_cast<unsigned>(shared_.ringFds.size());
    if (target == index_) {
      own(fd);
      return;
    }
    io_uring_sqe* sqe = getSqe();
    io_uring_prep_msg_ring(sqe, shared_.ringFds[target], static_cast<unsigned>(fd), tag(Op::kTake),
                           0);
    io_uring_sqe_set_data64(sqe, tag(Op::kGive, fd));
    sqe->flags |= IOSQE_CQE_SKIP_SUCCESS;
  }

  void closeConnection(int fd) {
    ::close(fd);
    --connections_;
    if (shared_.open.fetch_sub(1) == 1 && shared_.acceptDone.load()) notify(shared_.wake);
  }

  void handle(const io_uring_cqe& cqe) {
    const bool more = (cqe.flags & IORING_CQE_F_MORE) != 0;
    switch (opOf(cqe.user_data)) {
      case Op::kRecv: {
        const int fd = fdOf(cqe.user_data);
        if (cqe.res > 0) {
          bytes_ += static_cast<std::uint64_t>(cqe.res);
          ++reads_;
          armRecv(fd);
        } else if (cqe.res == -EINTR || cqe.res == -EAGAIN) {
          armRecv(fd);
        } else {
          closeConnection(fd);  // end of stream or an error
        }
        break;
      }
      case Op::kAccept:
        if (cqe.res >= 0) {
          shared_.open.fetch_add(1);
          give(cqe.res);
        }
        if (!more) {
          if (!shared_.stopping.load()) {
            armAccept();  // ended by an error such as EMFILE: keep accepting
            break;
          }
          accepting_ = false;
          shared_.acceptDone = true;
          if (shared_.open.load() == 0) notify(shared_.wake);
        }
        break;
      case Op::kGive:  // the other ring could not take it
        if (cqe.res < 0) own(fdOf(cqe.user_data));
        break;
      case Op::kTake:
        own(cqe.res);
        break;
      case Op::kWake:
        if (!more) armWake();
        break;
      case Op::kCancel:
        break;
    }
  }

  UringSink::Shared& shared_;
  const unsigned index_;
  io_uring ring_{};
  std::vector<char> copyBuffer_;
  char* buffer_ = nullptr;
  bool accepting_ = false;
  bool cancelSent_ = false;
  unsigned next_ = 0;
  unsigned connections_ = 0;  // each with one read in flight whenever the ring waits
  std::uint64_t bytes_ = 0;
  std::uint64_t reads_ = 0;
};

void runRing(UringSink::Shared& shared, unsigned index) {
  // The thread that submits must be the one that made the ring (SINGLE_ISSUER).
  Ring ring(shared, index);
  shared.ringFds[index] = ring.fd();
  shared.ready.arrive_and_wait();  // the first ring hands out to every ring's descriptor
  ring.run();
}

}  // namespace

UringSink::UringSink(int listener, bool copy, unsigned threads)
    : shared_(std::make_unique<Shared>(listener, copy, threads)) {
  shared_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared_->wake < 0) die("eventfd", errno);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back(runRing, std::ref(*shared_), i);
}

UringSink::~UringSink() {
  if (!threads_.empty() && threads_.front().joinable()) {
    Stop();
    Join();
  }
  ::close(shared_->wake);
}

void UringSink::Stop() {
  shared_->stopping = true;
  notify(shared_->wake);
}

SinkTotals UringSink::Join() {
  for (auto& t : threads_) t.join();
  return {shared_->bytes.load(), shared_->reads.load()};
}

}  // namespace vrx::bench
