#include "api/http2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <variant>
#include <vector>

#include "api/request_head.h"
#include "common/asio_util.h"
#include "common/log.h"
#include "common/text.h"

// GCC 12 at -O2 pairs a coroutine frame's class-specific operator delete with the global operator
// new after inlining, and warns; Asio allocates and frees the frame with its own matching pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vrx::api {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

std::string_view view(const std::uint8_t* data, std::size_t len) {
  return {reinterpret_cast<const char*>(data), len};
}

// Header fields that belong to one HTTP/1.1 connection and must not appear in HTTP/2.
bool connectionSpecific(std::string_view name) {
  return EqualFold(name, "Connection") || EqualFold(name, "Keep-Alive") ||
         EqualFold(name, "Proxy-Connection") || EqualFold(name, "Transfer-Encoding") ||
         EqualFold(name, "Upgrade");
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

nghttp2_nv field(std::string_view name, std::string_view value) {
  // nghttp2 copies both while the response is submitted.
  return nghttp2_nv{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
                    const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())),
                    name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

struct Http2Session::Stream {
  std::int32_t id = 0;
  Clock::time_point opened;
  Clock::time_point headersDone = Clock::time_point::max();
  std::string method;
  std::string target;
  Headers fields;
  std::size_t headerBytes = 0;
  bool headerTooLarge = false;
  std::uint64_t bodyBytes = 0;
  bool requestDone = false;
  bool answered = false;  // a response is submitted, or the server refused the request
  bool reset = false;     // reset by the server for a time-out
  std::string body;       // the response's, sent from `sent` on
  std::size_t sent = 0;
};

// nghttp2's callbacks, each forwarding to the session named by its user data.
struct Http2Session::Callbacks {
  static Http2Session& self(void* userData) { return *static_cast<Http2Session*>(userData); }

  static int onBeginHeaders(nghttp2_session* /*session*/, const nghttp2_frame* frame,
                            void* userData) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      return 0;
    }
    auto& s = self(userData);
    auto stream = std::make_unique<Stream>();
    stream->id = frame->hd.stream_id;
    stream->opened = Clock::now();
    s.streams_[stream->id] = std::move(stream);
    return 0;
  }

  static int onHeader(nghttp2_session* /*session*/, const nghttp2_frame* frame,
                      const std::uint8_t* name, std::size_t nameLength, const std::uint8_t* value,
                      std::size_t valueLength, std::uint8_t /*flags*/, void* userData) {
    auto& s = self(userData);
    Stream* stream = s.find(frame->hd.stream_id);
    if (stream == nullptr) return 0;
    // Counted as HTTP/2 counts a header list (RFC 9113, 6.5.2), the trailers included, while
    // the block arrives: past the bound nothing more is kept.
    stream->headerBytes += nameLength + valueLength + 32;
    if (stream->headerBytes > s.settings_.MaxHeaderBytes) {
      if (!stream->headerTooLarge) {
        stream->headerTooLarge = true;
        stream->fields = Headers();
      }
      return 0;
    }
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers: read, not kept
    const auto n = view(name, nameLength);
    const auto v = view(value, valueLength);
    if (n == ":method") {
      stream->method = v;
    } else if (n == ":path") {
      stream->target = v;
    } else if (!n.starts_with(':')) {
      stream->fields.Add(n, v);
    }
    return 0;
  }

  static int onDataChunk(nghttp2_session* /*session*/, std::uint8_t /*flags*/,
                         std::int32_t streamID, const std::uint8_t* /*data*/, std::size_t length,
                         void* userData) {
    auto& s = self(userData);
    Stream* stream = s.find(streamID);
    if (stream == nullptr) return 0;
    // Bodies are read and dropped, as on HTTP/1.1.
    stream->bodyBytes += length;
    if (stream->bodyBytes > s.settings_.MaxBodyBytes && !stream->answered) s.refuse(*stream, 413);
    return 0;
  }

  static int onFrameReceived(nghttp2_session* /*session*/, const nghttp2_frame* frame,
                             void* userData) {
    auto& s = self(userData);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* stream = s.find(frame->hd.stream_id);
    if (stream == nullptr) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      stream->headersDone = Clock::now();
      if (stream->headerTooLarge) s.refuse(*stream, 431);
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0 || stream->requestDone) return 0;
    stream->requestDone = true;
    if (stream->answered) return 0;
    auto read = ReadHead(RequestHead{.Method = stream->method,
                                     .Target = stream->target,
                                     .Version = 20,
                                     .Fields = std::move(stream->fields)},
                         s.remoteAddr_);
    if (const auto* refusal = std::get_if<Refusal>(&read)) {
      s.refuse(*stream, refusal->Status);
      return 0;
    }
    s.servedOne_ = true;
    stream->answered = true;
    s.dispatch_(stream->id, std::move(std::get<Request>(read)));
    return 0;
  }

  static int onStreamClose(nghttp2_session* /*session*/, std::int32_t streamID,
                           std::uint32_t /*errorCode*/, void* userData) {
    auto& s = self(userData);
    if (Stream* stream = s.find(streamID)) s.drop(*stream);
    s.streams_.erase(streamID);
    if (s.streams_.empty()) s.idleSince_ = Clock::now();
    return 0;
  }

  static int onFrameSent(nghttp2_session* /*session*/, const nghttp2_frame* frame, void* userData) {
    // A GOAWAY with an error is the one trace a misbehaving connection leaves in the log, once
    // per connection whatever it sent.
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
      auto& s = self(userData);
      if (s.failure_.empty()) s.failure_ = nghttp2_http2_strerror(frame->goaway.error_code);
    }
    return 0;
  }

  // A DATA frame's length is chosen here; its bytes go out in `sendBody`, straight from the
  // answer into the output, never through nghttp2's own buffer.
  static ssize_t readBody(nghttp2_session* /*session*/, std::int32_t /*streamID*/,
                          std::uint8_t* /*buf*/, std::size_t length, std::uint32_t* flags,
                          nghttp2_data_source* source, void* /*userData*/) {
    const auto& stream = *static_cast<const Stream*>(source->ptr);
    const std::size_t n = std::min(length, stream.body.size() - stream.sent);
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (stream.sent + n == stream.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int sendBody(nghttp2_session* /*session*/, nghttp2_frame* frame,
                      const std::uint8_t* frameHead, std::size_t length,
                      nghttp2_data_source* source, void* userData) {
    auto& s = self(userData);
    auto& stream = *static_cast<Stream*>(source->ptr);
    if (s.producing_ == nullptr || frame->data.padlen != 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
    s.producing_->append(view(frameHead, 9));
    s.producing_->append(stream.body, stream.sent, length);
    stream.sent += length;
    s.held_ -= length;
    if (stream.sent == stream.body.size()) {
      std::string().swap(stream.body);
      stream.sent = 0;
    }
    return 0;
  }
};

Http2Session::Http2Session(const config::HTTPSettings& settings, std::string remoteAddr,
                           Dispatch dispatch)
    : settings_(settings),
      remoteAddr_(std::move(remoteAddr)),
      dispatch_(std::move(dispatch)),
      idleSince_(Clock::now()) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Callbacks::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::onDataChunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::onFrameReceived);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::onStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, Callbacks::onFrameSent);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, Callbacks::sendBody);

  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  nghttp2_option_set_stream_reset_rate_limit(option, Http2Limits::kResetBurst,
                                             Http2Limits::kResetsPerSecond);
  nghttp2_option_set_max_continuations(option, Http2Limits::kMaxContinuations);
  nghttp2_option_set_max_outbound_ack(option, Http2Limits::kMaxQueuedAcks);
  nghttp2_option_set_max_settings(option, Http2Limits::kMaxSettingsEntries);
  nghttp2_option_set_max_deflate_dynamic_table_size(option, Http2Limits::kEncoderTableBytes);
  // A field value with blanks at its ends reaches the pipeline as it came, as on HTTP/1.1: a
  // credential followed by a blank is refused there as a wrong credential, never trimmed.
  nghttp2_option_set_no_rfc9113_leading_and_trailing_ws_validation(option, 1);
  // Closed streams are forgotten at once: no priority tree to keep them for.
  nghttp2_option_set_no_closed_streams(option, 1);

  nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);

  const std::array<nghttp2_settings_entry, 3> entries{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, Http2Limits::kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, settings_.MaxHeaderBytes},
      // No stream priorities: nothing for a client to make the server reorder or keep.
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  }};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries.data(), entries.size());
}

Http2Session::~Http2Session() { nghttp2_session_del(session_); }

Http2Session::Stream* Http2Session::find(std::int32_t id) {
  const auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

bool Http2Session::Receive(std::string_view bytes) {
  if (broken_) return false;
  const auto used = nghttp2_session_mem_recv(
      session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (used >= 0) return true;
  // The session is done for (flooded, a header block without end, not HTTP/2 at all) and must
  // not be used again; the client still learns why, from a GOAWAY written here.
  const auto code = static_cast<int>(used);
  if (failure_.empty()) failure_ = nghttp2_strerror(code);
  const std::uint32_t error =
      code == NGHTTP2_ERR_FLOODED || code == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS
          ? NGHTTP2_ENHANCE_YOUR_CALM
          : (code == NGHTTP2_ERR_BAD_CLIENT_MAGIC ? NGHTTP2_PROTOCOL_ERROR
                                                  : NGHTTP2_INTERNAL_ERROR);
  const auto last = static_cast<std::uint32_t>(nghttp2_session_get_last_proc_stream_id(session_));
  // The frame's head: a payload of 8 bytes, the type, no flags, stream 0.
  farewell_ = std::string({0, 0, 8, static_cast<char>(NGHTTP2_GOAWAY), 0, 0, 0, 0, 0});
  for (const std::uint32_t v : {last, error}) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      farewell_ += static_cast<char>((v >> static_cast<unsigned>(shift)) & 0xFFU);
    }
  }
  broken_ = true;
  return false;
}

bool Http2Session::Produce(std::string& out, std::size_t limit) {
  if (broken_) {
    out += farewell_;
    farewell_.clear();
    return true;
  }
  producing_ = &out;
  bool ok = true;
  while (out.size() < limit) {
    const std::size_t before = out.size();
    const std::uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      if (failure_.empty()) failure_ = nghttp2_strerror(static_cast<int>(n));
      ok = false;
      break;
    }
    // Nothing returned and nothing sent through `sendBody` either: all is out.
    if (n == 0 && out.size() == before) break;
    out.append(view(data, static_cast<std::size_t>(n)));
  }
  producing_ = nullptr;
  return ok;
}

void Http2Session::Respond(std::int32_t id, Response&& res) {
  Stream* stream = find(id);
  if (stream == nullptr || stream->reset) return;
  answer(*stream, std::move(res));
}

void Http2Session::answer(Stream& stream, Response&& res) {
  stream.answered = true;
  const std::string status = std::to_string(res.Status);
  const std::string length = std::to_string(res.Body.size());
  std::vector<std::string> names;
  names.reserve(res.Header.Fields().size());
  std::vector<nghttp2_nv> nva;
  nva.reserve(res.Header.Fields().size() + 3);
  nva.push_back(field(":status", status));
  for (const auto& f : res.Header.Fields()) {
    if (connectionSpecific(f.Name) || EqualFold(f.Name, "Content-Length") ||
        EqualFold(f.Name, "Date")) {
      continue;
    }
    names.push_back(lowerASCII(f.Name));
    nva.push_back(field(names.back(), f.Value));
  }
  nva.push_back(field("date", HttpDate()));
  nva.push_back(field("content-length", length));

  nghttp2_data_provider provider{};
  const bool withBody = stream.method != "HEAD" && !res.Body.empty();
  if (withBody) {
    stream.body = std::move(res.Body);
    stream.sent = 0;
    held_ += stream.body.size();
    provider.source.ptr = &stream;
    provider.read_callback = Callbacks::readBody;
  }
  nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(),
                          withBody ? &provider : nullptr);
}

void Http2Session::drop(Stream& stream) {
  held_ -= stream.body.size() - stream.sent;
  std::string().swap(stream.body);
  stream.sent = 0;
}

void Http2Session::refuse(Stream& stream, int status) {
  Response res;
  res.Status = status;
  res.Header.Set("Content-Type", "text/plain; charset=utf-8");
  res.Body = RefusalText(status);
  answer(stream, std::move(res));
}

void Http2Session::Reset(std::int32_t id) {
  Stream* stream = find(id);
  if (stream == nullptr || stream->reset) return;
  stream->reset = true;
  drop(*stream);
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
}

void Http2Session::GoAway() {
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
}

bool Http2Session::Expire(Clock::time_point now) {
  for (auto& [id, stream] : streams_) {
    if (stream->reset) continue;
    const bool readOverdue = !stream->requestDone && now >= stream->opened + settings_.ReadTimeout;
    const bool writeOverdue = stream->requestDone &&
                              stream->headersDone != Clock::time_point::max() &&
                              now >= stream->headersDone + settings_.WriteTimeout;
    if (readOverdue || writeOverdue) {
      stream->reset = true;
      drop(*stream);
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
  }
  return streams_.empty() &&
         now >= idleSince_ + (servedOne_ ? settings_.IdleTimeout : settings_.ReadTimeout);
}

Http2Session::Clock::time_point Http2Session::NextDeadline() const {
  if (streams_.empty()) {
    return idleSince_ + (servedOne_ ? settings_.IdleTimeout : settings_.ReadTimeout);
  }
  auto next = Clock::time_point::max();
  for (const auto& [id, stream] : streams_) {
    if (stream->reset) continue;
    if (!stream->requestDone) {
      next = std::min(next, stream->opened + settings_.ReadTimeout);
    } else if (stream->headersDone != Clock::time_point::max()) {
      next = std::min(next, stream->headersDone + settings_.WriteTimeout);
    }
  }
  return next;
}

bool Http2Session::WantsWrite() const {
  if (broken_) return !farewell_.empty();
  return nghttp2_session_want_write(session_) != 0;
}

bool Http2Session::Finished() const {
  if (broken_) return farewell_.empty();
  return nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0;
}

namespace {

// The I/O around one session: a reader, a writer and a watchdog on the connection's strand, and
// one task per request. The reader is the connection's own task; the others hold the driver
// alive by a shared pointer and touch neither the stream nor the handler once `ended` is set.
class Driver : public std::enable_shared_from_this<Driver> {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kFarewellWait{1};

  Driver(TlsStream& stream, const std::string& remoteAddr, const Handler& handler,
         const config::HTTPSettings& settings, std::atomic<std::size_t>& idle,
         const asio::any_io_executor& strand)
      : stream_(stream),
        handler_(handler),
        settings_(settings),
        idle_(idle),
        strand_(strand),
        remoteAddr_(remoteAddr),
        session_(settings, remoteAddr,
                 [this](std::int32_t id, Request request) { dispatch(id, std::move(request)); }),
        wake_(strand),
        joined_(strand),
        drained_(strand),
        watch_(strand) {}

  asio::awaitable<bool> Run() {
    auto self = shared_from_this();
    countIdle();
    asio::co_spawn(strand_, writeLoop(self), [self](const std::exception_ptr& /*e*/) {
      self->writerDone_ = true;
      self->joined_.cancel();
    });
    asio::co_spawn(strand_, watchLoop(self), [self](const std::exception_ptr& /*e*/) {});
    co_await readLoop();
    readerDone_ = true;
    wake_.cancel();
    while (!writerDone_) {
      joined_.expires_at(Clock::time_point::max());
      co_await joined_.async_wait(AwaitUncancellable());
    }
    ended_ = true;
    watch_.cancel();
    if (idleCounted_) --idle_;
    idleCounted_ = false;
    if (!session_.Failure().empty()) {
      log::Printf("api: HTTP/2 connection from {} closed: {}", remoteAddr_, session_.Failure());
    }
    co_return orderly_;
  }

 private:
  // Each request on a task of its own, after the bytes in hand are taken in.
  void dispatch(std::int32_t id, Request request) {
    asio::post(strand_, [self = shared_from_this(), id, request = std::move(request)]() mutable {
      self->answer(id, std::move(request));
    });
  }

  void answer(std::int32_t id, Request request) {
    if (ended_) return;
    // Answers the client has not taken yet are at their bound: this one waits until it has.
    if (session_.HeldAnswerBytes() >= Http2Limits::kMaxHeldAnswerBytes) {
      parked_.emplace_back(id, std::move(request));
      return;
    }
    Response res;
    try {
      handler_(res, request);
      session_.Respond(id, std::move(res));
    } catch (const std::exception& e) {
      // As a connection's task that fails: logged, and only this stream ends.
      log::Printf("api: task failed: {}", e.what());
      session_.Reset(id);
    }
    kick();
  }

  // Something changed: the writer may have bytes to send, the watchdog an earlier deadline,
  // parked requests room for their answers.
  void kick() {
    wake_.cancel();
    if (nextDeadline() < armedFor_) watch_.cancel();
    countIdle();
    if (!parked_.empty() && session_.HeldAnswerBytes() < Http2Limits::kMaxHeldAnswerBytes) {
      for (auto& [id, request] : parked_) dispatch(id, std::move(request));
      parked_.clear();
    }
  }

  void countIdle() {
    const bool idle = session_.Idle() && !ended_;
    if (idle == idleCounted_) return;
    if (idle) {
      ++idle_;
    } else {
      --idle_;
    }
    idleCounted_ = idle;
  }

  Clock::time_point nextDeadline() const {
    auto next = session_.NextDeadline();
    if (writing_) next = std::min(next, writeStarted_ + writeLimit());
    return next;
  }

  // A failed connection's last GOAWAY gets a moment, not the whole write time-out: the client
  // that flooded it is often the one that reads nothing.
  Clock::duration writeLimit() const {
    return failed_ ? std::min<Clock::duration>(settings_.WriteTimeout, kFarewellWait)
                   : settings_.WriteTimeout;
  }

  // Ends both directions at once: the pending read and write complete with operation_aborted.
  void cut() {
    closing_ = true;
    drained_.cancel();
    error_code ignored;
    stream_.next_layer().cancel(ignored);
  }

  void goAway() {
    if (goingAway_) return;
    goingAway_ = true;
    session_.GoAway();
    kick();
  }

  asio::awaitable<void> readLoop() {
    while (!closing_ && !session_.Finished()) {
      if (!goingAway_ && co_await Cancelled()) goAway();
      // While the writer is behind, more requests would only queue more answers in memory: the
      // client's own reading paces what it may send.
      while (writing_ && session_.WantsWrite() && !closing_) {
        drained_.expires_at(Clock::time_point::max());
        co_await drained_.async_wait(AwaitUncancellable());
      }
      if (closing_) break;
      auto [ec, n] =
          goingAway_ ? co_await stream_.async_read_some(asio::buffer(buffer_), AwaitUncancellable())
                     : co_await stream_.async_read_some(asio::buffer(buffer_), kAwait);
      if (ec) {
        // A graceful stop: GOAWAY, then the streams in progress finish while reading goes on.
        if (ec == asio::error::operation_aborted && !closing_ && !goingAway_ &&
            co_await Cancelled()) {
          goAway();
          continue;
        }
        break;
      }
      if (!session_.Receive(std::string_view(buffer_.data(), n))) {
        failed_ = true;
        kick();
        break;
      }
      kick();
    }
  }

  asio::awaitable<void> writeLoop(std::shared_ptr<Driver> /*self*/) {  // kept alive meanwhile
    std::string out;
    while (true) {
      out.clear();
      if (closing_ || !session_.Produce(out, Http2Limits::kWriteChunk)) {
        cut();
        break;
      }
      if (out.empty()) {
        if (session_.Finished()) {
          orderly_ = !failed_;
          cut();
          break;
        }
        if (readerDone_) {
          cut();
          break;
        }
        wake_.expires_at(Clock::time_point::max());
        co_await wake_.async_wait(AwaitUncancellable());
        continue;
      }
      writing_ = true;
      writeStarted_ = Clock::now();
      kick();
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out), AwaitUncancellable());
      writing_ = false;
      drained_.cancel();
      if (ec) {
        cut();
        break;
      }
    }
  }

  asio::awaitable<void> watchLoop(std::shared_ptr<Driver> /*self*/) {  // kept alive meanwhile
    while (!ended_) {
      armedFor_ = nextDeadline();
      watch_.expires_at(armedFor_);
      co_await watch_.async_wait(AwaitUncancellable());
      if (ended_) break;
      const auto now = Clock::now();
      if (writing_ && now >= writeStarted_ + writeLimit()) {
        // The client takes no bytes: nothing more can reach it.
        cut();
        continue;
      }
      if (session_.Expire(now)) goAway();
      kick();
    }
  }

  TlsStream& stream_;
  const Handler& handler_;
  const config::HTTPSettings& settings_;
  std::atomic<std::size_t>& idle_;
  asio::any_io_executor strand_;
  std::string remoteAddr_;
  Http2Session session_;
  asio::steady_timer wake_;     // the writer waits on it for bytes to send
  asio::steady_timer joined_;   // the reader waits on it for the writer to end
  asio::steady_timer drained_;  // the reader waits on it for the writer to catch up
  asio::steady_timer watch_;    // the watchdog's
  Clock::time_point armedFor_ = Clock::time_point::max();
  Clock::time_point writeStarted_;
  std::array<char, std::size_t{16} * 1024> buffer_{};
  std::vector<std::pair<std::int32_t, Request>> parked_;  // waiting for room for their answer
  bool writing_ = false;
  bool goingAway_ = false;
  bool closing_ = false;
  bool failed_ = false;
  bool orderly_ = false;
  bool readerDone_ = false;
  bool writerDone_ = false;
  bool ended_ = false;
  bool idleCounted_ = false;
};

}  // namespace

asio::awaitable<bool> ServeHttp2(TlsStream& stream, const std::string& remoteAddr,
                                 const Handler& handler, const config::HTTPSettings& settings,
                                 std::atomic<std::size_t>& idle) {
  auto driver = std::make_shared<Driver>(stream, remoteAddr, handler, settings, idle,
                                         co_await asio::this_coro::executor);
  co_return co_await driver->Run();
}

}  // namespace vrx::api
