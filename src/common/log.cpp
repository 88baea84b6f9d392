#include "common/log.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/text.h"
#include "common/utf8.h"
#include "platform/platform.h"
#include "platform/service.h"

namespace vrx::log {

namespace {

std::string_view baseName(std::string_view path) {
  // A Windows build's source paths may use either separator.
  const auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void appendEscaped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t len = utf8::SequenceLength(text, i);
    if (len == 0 || c < 0x20U || c == 0x7FU) {
      out += "\\x";
      AppendHex(out, c, /*upper=*/true);
      ++i;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
  }
}

std::string formatLine(const std::source_location& where, std::string_view message) {
  const std::tm local = platform::LocalTime(std::time(nullptr));
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string line =
      fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}:{}: ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  baseName(where.file_name()), where.line());
  appendEscaped(line, message);
  line += '\n';
  return line;
}

// The lines on their way to standard error, and the one thread that writes them. Callers only
// append to a buffer; the writer swaps the buffer out and writes it with the lock released, so a
// destination that takes nothing (a pipe nobody reads, a paused terminal, a console in selection
// mode) holds up the writer alone. The queue lives as long as the process, never destroyed: the
// writer may still be blocked in a write when the process ends.
class Queue {
 public:
  void Put(std::string_view line) {
    const std::lock_guard lock(mu_);
    if (!started_) start();
    if (direct_) {
      writeNow(line);
      return;
    }
    // Once a line has been dropped, none is taken until the count of the lost ones is queued
    // behind what came before them, so the gap shows exactly where it was.
    if (gap_ || pending_.size() + line.size() > QueueCapacity) {
      gap_ = true;
      ++lost_;
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const bool wasEmpty = pending_.empty();
    pending_.append(line);
    ++accepted_;
    if (wasEmpty) work_.notify_one();
  }

  bool Flush(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    const std::uint64_t target = accepted_;
    return done_.wait_until(lock, deadline, [&] { return finished_ >= target; });
  }

  void UseFile(std::shared_ptr<platform::RotatingFile> file) {
    const std::lock_guard lock(mu_);
    file_ = std::move(file);
  }

  [[nodiscard]] std::uint64_t Dropped() const noexcept {
    return dropped_.load(std::memory_order_relaxed);
  }

 private:
  void start() {
    started_ = true;
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error&) {
      direct_ = true;  // no thread to be had: written by the caller, as a last resort
    }
  }

  // The destination of the lines: standard error, or the file that takes its place.
  static std::size_t out(platform::RotatingFile* file, std::string_view text) {
    return file != nullptr ? file->Write(text) : platform::WriteStandardError(text);
  }

  // mu_ is held.
  void writeNow(std::string_view line) {
    if (out(file_.get(), line) < line.size()) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // The notice goes behind the lines queued before the loss; mu_ is held.
  void queueNotice() {
    pending_ += formatLine(std::source_location::current(),
                           fmt::format("log: {} lines lost: standard error did not take them",
                                       std::exchange(lost_, 0)));
    noticeEnd_ = pending_.size();
    ++accepted_;
    gap_ = false;
  }

  void run() {
    // A stop or reload signal must find a thread of the relay's own, never this one: it may
    // outlive them all, blocked in a write.
    platform::HoldSignals();
    std::string batch;
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return !pending_.empty(); });
      batch.swap(pending_);
      const std::uint64_t upTo = accepted_;
      const std::size_t noticeEnd = std::exchange(noticeEnd_, 0);
      const std::shared_ptr<platform::RotatingFile> file = file_;
      lock.unlock();

      const std::size_t written = out(file.get(), batch);
      // A line cut short by a failing write counts as lost; the notice among them does not.
      std::size_t lost = 0;
      if (written < batch.size()) {
        const std::string_view rest = std::string_view(batch).substr(written);
        lost = static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\n'));
        if (noticeEnd > written) --lost;
      }
      batch.clear();

      lock.lock();
      finished_ = upTo;
      if (lost > 0) {
        lost_ += lost;
        dropped_.fetch_add(lost, std::memory_order_relaxed);
      } else if (lost_ > 0) {
        queueNotice();  // standard error takes lines again
      }
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_;  // the writer waits here for lines
  std::condition_variable done_;  // Flush waits here for the writer
  std::string pending_;           // guarded by mu_: whole lines, in order
  std::size_t noticeEnd_ = 0;     // guarded by mu_: where a queued notice ends in pending_
  std::uint64_t accepted_ = 0;    // guarded by mu_: lines queued since the start
  std::uint64_t finished_ = 0;    // guarded by mu_: of those, written or given up
  std::uint64_t lost_ = 0;        // guarded by mu_: lost since the last notice
  bool gap_ = false;              // guarded by mu_: dropped for want of room, not yet told
  bool started_ = false;          // guarded by mu_
  bool direct_ = false;           // guarded by mu_
  std::shared_ptr<platform::RotatingFile> file_;  // guarded by mu_: none for standard error
  std::atomic<std::uint64_t> dropped_{0};
};

Queue& queue() {
  static auto* const q = new Queue;  // never destroyed: see Queue
  return *q;
}

std::mutex& sinkMutex() {
  static std::mutex mu;
  return mu;
}

// Guarded by sinkMutex().
Sink& currentSink() {
  static Sink sink;
  return sink;
}

// Whether a sink is set, so that a relay, which never sets one, takes no second lock per line.
std::atomic<bool> sinkSet{false};

}  // namespace

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text);
  return out;
}

void Write(const std::source_location& where, std::string_view message) {
  const std::string line = formatLine(where, message);
  if (sinkSet.load(std::memory_order_acquire)) {
    const std::lock_guard lock(sinkMutex());
    if (currentSink()) {
      currentSink()(line);
      return;
    }
  }
  queue().Put(line);
}

bool Flush(std::chrono::steady_clock::time_point deadline) { return queue().Flush(deadline); }

std::uint64_t Dropped() noexcept { return queue().Dropped(); }

void WriteToFile(std::string path, std::uint64_t maxBytes, int files) {
  queue().UseFile(std::make_shared<platform::RotatingFile>(std::move(path), maxBytes, files));
}

void SetSink(Sink sink) {
  const std::lock_guard lock(sinkMutex());
  currentSink() = std::move(sink);
  sinkSet.store(static_cast<bool>(currentSink()), std::memory_order_release);
}

}  // namespace vrx::log
