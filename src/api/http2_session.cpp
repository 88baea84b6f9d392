#include "api/http2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <variant>
#include <vector>

#include "api/request_head.h"
#include "common/text.h"

namespace vrx::api {

namespace {

constexpr std::size_t kFrameHead = 9;
constexpr std::size_t kClientMagic = 24;  // "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
constexpr std::uint8_t kFlagEndHeaders = 0x4;
constexpr std::uint8_t kFlagPadded = 0x8;
constexpr std::uint8_t kFlagPriority = 0x20;
constexpr std::size_t kPriorityBlock = 5;
// The largest frame the client may send: we announce no SETTINGS_MAX_FRAME_SIZE.
constexpr std::size_t kMaxFrame = 16384;
// nghttp2's decoder takes no string literal longer than this, whatever the header-list bound: it
// ends the connection (COMPRESSION_ERROR) at a longer one, and no option changes it.
constexpr std::size_t kLongestDecodedString = 65536;
// The client's encoder may use this much table (SETTINGS_HEADER_TABLE_SIZE): we announce no other.
constexpr std::size_t kDecoderTableBytes = 4096;

std::uint32_t readU32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8U) | static_cast<unsigned char>(s[at + i]);
  return v;
}

void putU32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += static_cast<char>((v >> static_cast<unsigned>(shift)) & 0xFFU);
  }
}

// A frame of 32-bit values and no flags, for the frames that nghttp2 cannot send.
std::string controlFrame(std::uint8_t type, std::int32_t stream,
                         std::initializer_list<std::uint32_t> values) {
  std::string out({0, 0, static_cast<char>(values.size() * 4), static_cast<char>(type), 0});
  putU32(out, static_cast<std::uint32_t>(stream));
  for (const std::uint32_t v : values) putU32(out, v);
  return out;
}

void putLength(std::string& frame, std::size_t length) {
  frame[0] = static_cast<char>((length >> 16U) & 0xFFU);
  frame[1] = static_cast<char>((length >> 8U) & 0xFFU);
  frame[2] = static_cast<char>(length & 0xFFU);
}

// Where a frame's priority block starts in its payload, or npos for a frame without one.
std::size_t priorityAt(std::uint8_t type, std::uint8_t flags) {
  if (type == NGHTTP2_PRIORITY) return 0;
  if (type == NGHTTP2_HEADERS && (flags & kFlagPriority) != 0) {
    return (flags & kFlagPadded) != 0 ? 1 : 0;
  }
  return std::string_view::npos;
}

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

// A header block on its way to nghttp2, fragment by fragment. HPACK is read only as far as
// where each string literal starts and how long it is; nothing is decoded. A string longer than
// nghttp2's decoder takes is replaced by a shorter one of the same effect on the decoding table:
// the long field would be added to the table only if it fit, and it cannot (a field larger than
// the whole table empties it, RFC 7541, 4.4), so the replacement is larger than the table too. A
// fragment never grows, and no byte moves to another frame: a string's length that began in an
// earlier fragment, already passed on, is finished with bytes that make a replacement's length.
class Http2Session::LongFieldFilter {
 public:
  /// A new header block starts.
  void Begin() { *this = LongFieldFilter(); }
  /// Whether a string of this block has been replaced.
  [[nodiscard]] bool Replaced() const { return replaced_; }

  void Pass(std::string_view in, std::string& out) {
    for (std::size_t i = 0; i < in.size();) {
      const auto b = static_cast<std::uint8_t>(in[i]);
      switch (state_) {
        case State::kPassAll:
          out.append(in.substr(i));
          return;
        case State::kOpcode:
          out += static_cast<char>(b);
          ++i;
          opcode(b);
          break;
        case State::kInteger:
          out += static_cast<char>(b);
          ++i;
          if (addDigit(b)) integerDone();
          break;
        case State::kString:
          ++i;
          prefix_.assign(1, static_cast<char>(b));
          committed_ = 0;
          huffman_ = (b & 0x80U) != 0;
          if ((b & 0x7FU) < 0x7FU) {
            lengthDone(b & 0x7FU, out);
          } else {
            value_ = 0x7F;
            shift_ = 0;
            state_ = State::kStringLength;
          }
          break;
        case State::kStringLength:
          ++i;
          prefix_ += static_cast<char>(b);
          if (addDigit(b)) {
            lengthDone(value_, out);
          } else if (state_ == State::kPassAll) {
            out.append(prefix_, committed_);
          }
          break;
        case State::kStringBody: {
          const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size() - i));
          if (replacement_ == 0) {
            if (keepName_) shortName_.append(in.substr(i, n));
            out.append(in.substr(i, n));
          } else {
            for (std::size_t k = 0; k < n && written_ < replacement_; ++k, ++written_) {
              out += static_cast<char>(replacementByte(written_));
            }
          }
          i += n;
          left_ -= n;
          if (left_ == 0) stringDone();
          break;
        }
      }
    }
  }

  /// The fragment ends: a string's length begun in it goes on as it came.
  void EndFragment(std::string& out) {
    if (state_ != State::kStringLength) return;
    out.append(prefix_, committed_);
    committed_ = prefix_.size();
  }

 private:
  enum class State : std::uint8_t {
    kOpcode,
    kInteger,
    kString,
    kStringLength,
    kStringBody,
    kPassAll
  };
  enum class Kind : std::uint8_t { kIndexed, kSizeUpdate, kLiteral };
  static constexpr std::size_t kShortName = 8;

  void opcode(std::uint8_t b) {
    shortName_.clear();
    unsigned bits = 4;
    kind_ = Kind::kLiteral;
    if ((b & 0x80U) != 0) {
      kind_ = Kind::kIndexed;
      bits = 7;
    } else if ((b & 0xC0U) == 0x40U) {
      bits = 6;
    } else if ((b & 0xE0U) == 0x20U) {
      kind_ = Kind::kSizeUpdate;
      bits = 5;
    }
    const unsigned mask = (1U << bits) - 1;
    value_ = b & mask;
    shift_ = 0;
    if (value_ < mask) {
      integerDone();
    } else {
      state_ = State::kInteger;
    }
  }

  // One more byte of an integer (RFC 7541, 5.1); true when it was the last. One that nghttp2
  // would not take either leaves the rest of the block as it is.
  bool addDigit(std::uint8_t b) {
    if (shift_ > 28) {
      state_ = State::kPassAll;
      return false;
    }
    value_ += std::uint64_t{b & 0x7FU} << shift_;
    shift_ += 7;
    return (b & 0x80U) == 0;
  }

  void integerDone() {
    if (kind_ != Kind::kLiteral) {
      state_ = State::kOpcode;
      return;
    }
    nameIndex_ = value_;
    name_ = value_ == 0;
    state_ = State::kString;
  }

  void lengthDone(std::uint64_t length, std::string& out) {
    left_ = length;
    replacement_ = 0;
    keepName_ = name_ && !huffman_ && length <= kShortName;
    if (length <= kLongestDecodedString) {
      out.append(prefix_, committed_);
    } else {
      // The length's bytes still to come; those passed on stay. Each case ends at a length
      // between the table's size and what nghttp2 takes, in no more bytes than the original
      // has left (a length over 65536 takes four).
      const auto digit = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<std::uint8_t>(prefix_[at]) & 0x7FU);
      };
      std::size_t shorter = kDecoderTableBytes + 1;  // 127 + 2 + 31 * 128
      switch (committed_) {
        case 0:
          huffman_ = false;
          out += std::string{'\x7f', '\x82', '\x1f'};
          break;
        case 1:
          out += std::string{'\x82', '\x1f'};
          break;
        case 2:
          shorter = 127 + digit(1) + std::size_t{32} * 128;
          out += '\x20';
          break;
        case 3:
          shorter = 127 + digit(1) + digit(2) * 128 + 16384;
          out += '\x01';
          break;
        default:
          // Begun with more digits than a header block can hold bytes: nghttp2 ends the
          // connection, as the bound on CONTINUATION frames would.
          out.append(prefix_, committed_);
          state_ = State::kPassAll;
          return;
      }
      replacement_ = shorter;
      written_ = 0;
      path_ = !name_ && (nameIndex_ == 4 || nameIndex_ == 5 || shortName_ == ":path");
      replaced_ = true;
    }
    prefix_.clear();
    state_ = State::kStringBody;
    if (left_ == 0) stringDone();
  }

  void stringDone() {
    if (name_) {
      name_ = false;
      state_ = State::kString;
    } else {
      state_ = State::kOpcode;
    }
  }

  // Byte `i` of the replacement: 'a's, after a '/' for a path (which must start with one), as
  // they are or Huffman-coded as the original was: '/' is 011000, 'a' 00011, and the codes end
  // in ones up to the byte's end (RFC 7541, 5.2 and Appendix B).
  [[nodiscard]] std::uint8_t replacementByte(std::size_t i) const {
    if (!huffman_) return path_ && i == 0 ? '/' : 'a';
    const std::size_t lead = path_ ? 6 : 0;
    const std::size_t coded = lead + (8 * replacement_ - lead) / 5 * 5;
    unsigned byte = 0;
    for (std::size_t k = 0; k < 8; ++k) {
      const std::size_t j = 8 * i + k;
      unsigned bit = 1;
      if (j < lead) {
        bit = (0x18U >> (5 - j)) & 1U;
      } else if (j < coded) {
        bit = (0x03U >> (4 - (j - lead) % 5)) & 1U;
      }
      byte = (byte << 1U) | bit;
    }
    return static_cast<std::uint8_t>(byte);
  }

  State state_ = State::kOpcode;
  Kind kind_ = Kind::kIndexed;
  std::uint64_t value_ = 0;
  unsigned shift_ = 0;
  std::uint64_t nameIndex_ = 0;
  bool name_ = false;          // the string being read is a field's name
  bool keepName_ = false;      // and short enough to keep
  std::string shortName_;      // a short name as it came, to tell a path
  std::string prefix_;         // a string's length, held until it is whole
  std::size_t committed_ = 0;  // of it, bytes passed on with an earlier fragment
  bool huffman_ = false;
  std::uint64_t left_ = 0;       // of the string's bytes
  std::size_t replacement_ = 0;  // its replacement's length; 0: passed on as it is
  std::size_t written_ = 0;      // of the replacement
  bool path_ = false;
  bool replaced_ = false;
};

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
    // A stream that broke its state's rules in this very frame gets nothing but its reset.
    stream->reset = stream->answered = stream->id == s.rejected_.first;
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
    // A field too long for the decoder came as a shorter one: past the bound all the same.
    if (stream->headerBytes > s.settings_.MaxHeaderBytes || s.oversized_ == stream->id) {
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

  static int onFrameReceived(nghttp2_session* session, const nghttp2_frame* frame, void* userData) {
    auto& s = self(userData);
    // Called before nghttp2 closes the stream that the client resets.
    if (frame->hd.type == NGHTTP2_RST_STREAM &&
        nghttp2_session_find_stream(session, frame->hd.stream_id) != nullptr) {
      s.remember(frame->hd.stream_id, Ended::kResetByClient, false);
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* stream = s.find(frame->hd.stream_id);
    if (stream == nullptr || stream->reset) return 0;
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
    // Not reset by either side: closed both ways, so the client ended it.
    s.remember(streamID, Ended::kByClient, false);
    if (Stream* stream = s.find(streamID)) s.drop(*stream);
    s.streams_.erase(streamID);
    if (s.streams_.empty()) s.idleSince_ = Clock::now();
    return 0;
  }

  static int onFrameSent(nghttp2_session* /*session*/, const nghttp2_frame* frame, void* userData) {
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      auto& s = self(userData);
      s.remember(frame->hd.stream_id, Ended::kResetByServer, true);
      if (frame->hd.stream_id == s.awaitingReset_) s.awaitingReset_ = 0;
    }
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
    s.held_.Release(length);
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
      idleSince_(Clock::now()),
      magicLeft_(kClientMagic),
      filter_(std::make_unique<LongFieldFilter>()) {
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

  const std::array<nghttp2_settings_entry, 2> entries{{
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, settings_.MaxHeaderBytes},
      // No stream priorities: nothing for a client to make the server reorder or keep.
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  }};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries.data(), entries.size());
  if (!pump(early_, Http2Limits::kWriteChunk, 0)) sendFailed_ = true;
  // The bound on open streams goes out in nghttp2's SETTINGS frame, added to it here, and
  // nghttp2 never learns of it: once the client has acknowledged a bound that nghttp2 knows,
  // nghttp2 takes a stream beyond it for a connection error, where a refusal of that one stream
  // (REFUSED_STREAM) is what the client can retry (RFC 9113, 5.1.2). `judge` refuses those
  // streams itself. The client's acknowledgement is of nghttp2's frame, so nghttp2 takes it.
  const std::size_t length = entries.size() * 6;
  if (early_.size() < kFrameHead + length || readU32(early_, 0) >> 8U != length ||
      static_cast<std::uint8_t>(early_[3]) != NGHTTP2_SETTINGS || early_[4] != 0) {
    sendFailed_ = true;
    return;
  }
  std::string bound;
  bound += static_cast<char>(0);
  bound += static_cast<char>(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  putU32(bound, Http2Limits::kMaxConcurrentStreams);
  early_.insert(kFrameHead + length, bound);
  putLength(early_, length + bound.size());
}

Http2Session::~Http2Session() { nghttp2_session_del(session_); }

Http2Session::Stream* Http2Session::find(std::int32_t id) {
  const auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

bool Http2Session::Receive(std::string_view bytes) {
  while (!bytes.empty() && !broken_ && !terminated_) {
    if (magicLeft_ > 0 || payloadLeft_ > 0) {
      std::size_t& left = magicLeft_ > 0 ? magicLeft_ : payloadLeft_;
      const bool payload = magicLeft_ == 0;
      const std::size_t n = std::min(left, bytes.size());
      if (!feed(bytes.substr(0, n))) return false;
      left -= n;
      bytes.remove_prefix(n);
      if (payload && left == 0 && !endFrame()) return false;
      continue;
    }
    const std::size_t n = std::min(wanted() - frame_.size(), bytes.size());
    frame_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (frame_.size() < wanted()) continue;
    const std::size_t length = readU32(frame_, 0) >> 8U;
    payloadLeft_ = kFrameHead + length - frame_.size();
    if (!judge()) return false;
    if (payloadLeft_ == 0) filterHeaderBlock();
    if (!feed(frame_)) return false;
    // A header block's frame may have been a large one.
    if (frame_.capacity() > 1024) {
      std::string().swap(frame_);
    } else {
      frame_.clear();
    }
    if (payloadLeft_ == 0 && !endFrame()) return false;
  }
  return !broken_ && !terminated_;
}

std::size_t Http2Session::wanted() const {
  if (frame_.size() < kFrameHead) return kFrameHead;
  const std::size_t length = readU32(frame_, 0) >> 8U;
  const auto type = static_cast<std::uint8_t>(frame_[3]);
  // A larger one is nghttp2's to refuse (FRAME_SIZE_ERROR).
  if ((type == NGHTTP2_HEADERS || type == NGHTTP2_CONTINUATION) && length <= kMaxFrame) {
    return kFrameHead + length;
  }
  const std::size_t at = priorityAt(type, static_cast<std::uint8_t>(frame_[4]));
  if (at == std::string_view::npos) return kFrameHead;
  return kFrameHead + std::min(length, at + kPriorityBlock);
}

void Http2Session::filterHeaderBlock() {
  const auto type = static_cast<std::uint8_t>(frame_[3]);
  const auto flags = static_cast<std::uint8_t>(frame_[4]);
  if (type != NGHTTP2_HEADERS && type != NGHTTP2_CONTINUATION) return;
  if (type == NGHTTP2_HEADERS) {
    filter_->Begin();
    oversized_ = 0;
  }
  std::size_t start = kFrameHead;
  std::size_t end = frame_.size();
  if (type == NGHTTP2_HEADERS) {
    std::size_t pad = 0;
    if ((flags & kFlagPadded) != 0 && start < end) pad = static_cast<std::uint8_t>(frame_[start++]);
    if ((flags & kFlagPriority) != 0) start += kPriorityBlock;
    if (start + pad > end) return;  // nghttp2's to refuse
    end -= pad;
  }
  std::string out = frame_.substr(0, start);
  filter_->Pass(std::string_view(frame_).substr(start, end - start), out);
  if ((flags & kFlagEndHeaders) == 0) filter_->EndFragment(out);
  out.append(frame_, end);
  putLength(out, out.size() - kFrameHead);
  if (filter_->Replaced()) oversized_ = static_cast<std::int32_t>(readU32(frame_, 5) & 0x7FFFFFFFU);
  frame_ = std::move(out);
}

bool Http2Session::judge() {
  const auto type = static_cast<std::uint8_t>(frame_[3]);
  const auto flags = static_cast<std::uint8_t>(frame_[4]);
  const auto id = static_cast<std::int32_t>(readU32(frame_, 5) & 0x7FFFFFFFU);
  const std::size_t at = priorityAt(type, flags);
  const bool selfDependent =
      at != std::string_view::npos && id != 0 &&
      frame_.size() >= kFrameHead + at + kPriorityBlock &&
      static_cast<std::int32_t>(readU32(frame_, kFrameHead + at) & 0x7FFFFFFFU) == id;
  if (type == NGHTTP2_PRIORITY) {
    // With priorities switched off nghttp2 passes over PRIORITY frames, but they still have
    // rules of their own (RFC 9113, 5.3.1 and 6.3).
    if (id == 0) return connectionError(NGHTTP2_PROTOCOL_ERROR);
    return selfDependent ? streamError(id, NGHTTP2_PROTOCOL_ERROR) : true;
  }
  if (selfDependent) {
    // A stream that depends on itself: a stream error, which nghttp2 makes one of the
    // connection. The header block must still reach the decoder, so the dependency goes and
    // the reset follows the frame.
    std::fill_n(frame_.begin() + static_cast<std::ptrdiff_t>(kFrameHead + at), 4, '\0');
    rejected_ = {id, NGHTTP2_PROTOCOL_ERROR};
  }
  if (id % 2 == 0 || (type != NGHTTP2_HEADERS && type != NGHTTP2_DATA)) return true;
  if (type == NGHTTP2_HEADERS && id > highest_) {  // a new stream
    highest_ = id;
    opening_ = id;
    // One too many: its header block still goes through the decoder, which the client's later
    // blocks build on, and only then is the stream refused.
    if (streams_.size() >= Http2Limits::kMaxConcurrentStreams && rejected_.first != id) {
      rejected_ = {id, NGHTTP2_REFUSED_STREAM};
    }
    return true;
  }
  if (id > highest_) return true;  // idle: nghttp2 refuses what may not come there
  // A stream nghttp2 holds: its state is nghttp2's. HEADERS on one the client has ended ends
  // the connection there (STREAM_CLOSED); DATA would too, where the RFC asks for a stream error
  // (RFC 9113, 5.1, half-closed).
  if (const int ended = nghttp2_session_get_stream_remote_close(session_, id); ended >= 0) {
    if (ended == 1 && type == NGHTTP2_DATA) return streamError(id, NGHTTP2_STREAM_CLOSED);
    return true;
  }
  // A stream nghttp2 has let go of (RFC 9113, 5.1, closed).
  const auto it = ended_.find(id);
  if (it == ended_.end()) {
    if (id <= forgotten_) return true;  // long closed: discarded
    // Never opened: the first stream above it closed it.
    if (type == NGHTTP2_HEADERS) return connectionError(NGHTTP2_PROTOCOL_ERROR);
    return streamError(id, NGHTTP2_STREAM_CLOSED);
  }
  switch (it->second) {
    case Ended::kResetByServer:
      return true;  // sent before the client learned of the reset: discarded
    case Ended::kResetByClient:
      return streamError(id, NGHTTP2_STREAM_CLOSED);
    case Ended::kByClient:
      // A header block on it could only start the stream anew.
      return type == NGHTTP2_HEADERS ? connectionError(NGHTTP2_STREAM_CLOSED)
                                     : streamError(id, NGHTTP2_STREAM_CLOSED);
  }
  return true;
}

void Http2Session::remember(std::int32_t id, Ended how, bool overwrite) {
  if (id <= forgotten_ || id % 2 == 0) return;
  if (overwrite) {
    ended_[id] = how;
  } else {
    ended_.try_emplace(id, how);
  }
  while (ended_.size() > Http2Limits::kRememberedStreams) {
    forgotten_ = std::max(forgotten_, ended_.begin()->first);
    ended_.erase(ended_.begin());
  }
}

bool Http2Session::endFrame() {
  // A new stream that nghttp2 did not take (after a GOAWAY): what follows on it is discarded.
  if (const auto id = std::exchange(opening_, 0);
      id != 0 && nghttp2_session_get_stream_remote_close(session_, id) < 0) {
    remember(id, Ended::kResetByServer, false);
  }
  if (rejected_.first == 0) return true;
  const auto [id, code] = std::exchange(rejected_, {0, 0});
  if (code == NGHTTP2_REFUSED_STREAM) {
    // Not a broken rule but a race a client may lose before it has our SETTINGS: no count
    // against it. Its reading paces how many it can have refused.
    resetStream(id, code);
    return true;
  }
  return streamError(id, code);
}

bool Http2Session::streamError(std::int32_t id, std::uint32_t code) {
  if (++streamErrors_ > Http2Limits::kMaxStreamErrors) {
    return connectionError(NGHTTP2_ENHANCE_YOUR_CALM);
  }
  resetStream(id, code);
  return true;
}

void Http2Session::resetStream(std::int32_t id, std::uint32_t code) {
  remember(id, Ended::kResetByServer, true);
  if (Stream* stream = find(id)) {
    stream->reset = true;
    drop(*stream);
  }
  if (id > highest_) {
    // nghttp2 sends nothing for a stream it has never seen; between frames, this goes as well.
    early_ += controlFrame(NGHTTP2_RST_STREAM, id, {code});
    return;
  }
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
  // nghttp2 forgets a stream once its RST_STREAM is out; before, it would take the frame that
  // broke the stream's state for a connection error. So the reset goes out first.
  if (nghttp2_session_find_stream(session_, id) != nullptr) {
    awaitingReset_ = id;
    if (!pump(early_, 0, id)) sendFailed_ = true;
    awaitingReset_ = 0;
  }
}

bool Http2Session::connectionError(std::uint32_t code) {
  nghttp2_session_terminate_session(session_, code);
  terminated_ = true;
  return false;
}

bool Http2Session::feed(std::string_view bytes) {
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
  farewell_ = controlFrame(NGHTTP2_GOAWAY, 0, {last, error});
  broken_ = true;
  return false;
}

bool Http2Session::Produce(std::string& out, std::size_t limit) {
  if (!early_.empty()) {
    out += early_;
    early_.clear();
  }
  if (broken_) {
    out += farewell_;
    farewell_.clear();
    return true;
  }
  return !sendFailed_ && pump(out, limit, 0);
}

bool Http2Session::pump(std::string& out, std::size_t limit, std::int32_t untilReset) {
  producing_ = &out;
  bool ok = true;
  while (untilReset != 0 ? awaitingReset_ == untilReset : out.size() < limit) {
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
  if (res.Status != 304) nva.push_back(field("content-length", length));  // as on HTTP/1.1

  nghttp2_data_provider provider{};
  const bool withBody = stream.method != "HEAD" && !res.Body.empty();
  if (withBody) {
    stream.body = std::move(res.Body);
    stream.sent = 0;
    held_.Hold(stream.body.size());
    provider.source.ptr = &stream;
    provider.read_callback = Callbacks::readBody;
  }
  nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(),
                          withBody ? &provider : nullptr);
}

void Http2Session::drop(Stream& stream) {
  held_.Release(stream.body.size() - stream.sent);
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
  if (!early_.empty()) return true;
  if (broken_) return !farewell_.empty();
  return nghttp2_session_want_write(session_) != 0;
}

bool Http2Session::Finished() const {
  if (!early_.empty()) return false;
  if (broken_) return farewell_.empty();
  return nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0;
}

std::string_view HTTP2LibraryVersion() { return nghttp2_version(0)->version_str; }

}  // namespace vrx::api
