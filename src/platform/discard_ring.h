#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"

// The data phase of mesh connections on a Linux io_uring ring: bytes are counted and dropped in
// the kernel, and one system call serves a batch of reads on every connection of the ring.
namespace vrx::platform {

/// The engine that reads mesh connections where no ring does: the reactor of the platform.
#ifdef _WIN32
inline constexpr std::string_view NativeMeshEngine = "iocp";
#else
inline constexpr std::string_view NativeMeshEngine = "epoll";
#endif

/// What one stream took in since its last tally.
struct DiscardTally {
  const void* Tag;  ///< the stream's tag, as given to `AsyncDiscard`
  std::uint64_t Frames;
  std::uint64_t Bytes;
};

/// Takes the tallies of a batch, on the ring's thread, before any stream of the batch ends: one
/// call per counter and batch, so that the counter can take them in one holding of its lock.
class DiscardCounter {
 public:
  virtual void Count(std::span<const DiscardTally> tallies) = 0;

 protected:
  DiscardCounter() = default;
  ~DiscardCounter() = default;
  DiscardCounter(const DiscardCounter&) = default;
  DiscardCounter& operator=(const DiscardCounter&) = default;
};

/// One ring, reaped on the thread of the executor it was opened on. Each stream keeps one receive
/// in flight that waits in the kernel (no readiness round trip); every receive takes at most
/// `kMaxDiscard` bytes, which the kernel drops (MSG_TRUNC) and counts as one frame. Completions
/// are taken in turns, and the receives they re-arm go in with the next one. While the ring has
/// streams, a turn comes every `kBatchWindow` (up to `kQuietWindow` while they are quiet), the
/// thread running the executor's other handlers meanwhile; while receives come back full, the
/// thread waits for a batch in the ring itself, at most `kBatchWindow`. A ring without streams
/// costs its thread nothing.
class DiscardRing {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  /// The time between turns: the longest a completion waits to be counted, and the longest the
  /// executor's other handlers wait behind a ring that waits in the kernel.
  static constexpr std::chrono::milliseconds kBatchWindow{1};
  /// The longest time between turns, which a ring's windows grow to while its streams are quiet:
  /// the most that a frame after a silence waits to be counted.
  static constexpr std::chrono::milliseconds kQuietWindow{4};

  /// A ring reaped on `executor`, or why the kernel refuses one (io_uring missing, forbidden by a
  /// seccomp filter, out of locked memory, or older than 6.0). The executor must run its handlers
  /// on one thread, always the same (an io_context run by one thread): the kernel ties the ring
  /// to the thread that submits to it, and that thread alone takes its completions.
  static Result<std::shared_ptr<DiscardRing>> Open(boost::asio::any_io_executor executor);

  ~DiscardRing();
  DiscardRing(const DiscardRing&) = delete;
  DiscardRing& operator=(const DiscardRing&) = delete;

  /// Counts and drops what arrives on `socket` until the stream ends: eof at its end,
  /// timed_out after `silence` without a byte, operation_aborted when the operation is cancelled
  /// (a read under way first finishes and is counted), or the receive's error. While it runs the
  /// ring holds the socket's descriptor, and Asio's reactor no longer watches it; the socket has
  /// it back, open, when the handler runs. Tallies go to `counter` with `tag`.
  template <typename Token>
  auto AsyncDiscard(boost::asio::ip::tcp::socket& socket, DiscardCounter& counter, const void* tag,
                    Duration silence, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler, boost::asio::ip::tcp::socket* s, DiscardCounter* c, const void* t,
               Duration d) {
          boost::asio::any_io_executor executor =
              boost::asio::get_associated_executor(handler, s->get_executor());
          start(*s, *c, t, d, std::move(executor), Handler(std::move(handler)));
        },
        token, &socket, &counter, tag, silence);
  }

  /// Stops the ring. Streams still running never complete: their handlers, and their
  /// descriptors, go here. Called after the executors of every handler have stopped running and
  /// before the ring's own executor's context goes; a second call does nothing.
  void Shutdown();

 private:
  struct Impl;
  explicit DiscardRing(std::shared_ptr<Impl> impl);
  void start(boost::asio::ip::tcp::socket& socket, DiscardCounter& counter, const void* tag,
             Duration silence, boost::asio::any_io_executor executor, Handler handler);

  std::shared_ptr<Impl> impl_;  // shared with the handlers the ring has in its executor
};

}  // namespace vrx::platform
