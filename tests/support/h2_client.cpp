#include "support/h2_client.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace vrx::test::h2 {

namespace {

std::uint32_t readU32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8U) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// HPACK's integer with a prefix of `bits` bits (RFC 7541, 5.1); `first` holds the other bits.
void putInteger(std::string& out, std::uint8_t first, unsigned bits, std::size_t value) {
  const std::size_t limit = (std::size_t{1} << bits) - 1;
  if (value < limit) {
    out += static_cast<char>(first | value);
    return;
  }
  out += static_cast<char>(first | limit);
  value -= limit;
  while (value >= 128) {
    out += static_cast<char>((value % 128) | 128U);
    value /= 128;
  }
  out += static_cast<char>(value);
}

void putString(std::string& out, std::string_view s) {
  putInteger(out, 0, 7, s.size());
  out += s;
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

nghttp2_nv field(const std::string& name, const std::string& value) {
  return nghttp2_nv{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
                    const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())),
                    name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

std::uint32_t Frame::ErrorCode() const {
  if (type == kRstStream && payload.size() >= 4) return readU32(payload, 0);
  if (type == kGoAway && payload.size() >= 8) return readU32(payload, 4);
  return 0;
}

std::string EncodeFrame(std::uint8_t type, std::uint8_t flags, std::int32_t stream,
                        std::string_view payload) {
  std::string out;
  const auto length = payload.size();
  out += static_cast<char>((length >> 16U) & 0xFFU);
  out += static_cast<char>((length >> 8U) & 0xFFU);
  out += static_cast<char>(length & 0xFFU);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  const auto id = static_cast<std::uint32_t>(stream);
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += static_cast<char>((id >> static_cast<unsigned>(shift)) & 0xFFU);
  }
  out += payload;
  return out;
}

std::string Preface(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& settings) {
  std::string payload;
  for (const auto& [id, value] : settings) {
    payload += static_cast<char>(id >> 8U);
    payload += static_cast<char>(id & 0xFFU);
    for (int shift = 24; shift >= 0; shift -= 8) {
      payload += static_cast<char>((value >> static_cast<unsigned>(shift)) & 0xFFU);
    }
  }
  return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + EncodeFrame(kSettings, 0, 0, payload);
}

std::string HeaderBlock(const Fields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    out += '\0';  // literal without indexing, new name
    putString(out, name);
    putString(out, value);
  }
  return out;
}

std::string HpackString(std::string_view bytes, bool huffman) {
  std::string out;
  putInteger(out, huffman ? 0x80 : 0, 7, bytes.size());
  return out.append(bytes);
}

std::string HeaderFrames(std::int32_t stream, std::string_view block, bool endStream,
                         const std::vector<std::size_t>& cuts) {
  constexpr std::size_t kMaxFrame = 16384;
  std::vector<std::size_t> ends;
  std::size_t at = 0;
  for (const std::size_t cut : cuts) {
    for (; at + kMaxFrame < cut; at += kMaxFrame) ends.push_back(at + kMaxFrame);
    ends.push_back(at = cut);
  }
  for (; at + kMaxFrame < block.size(); at += kMaxFrame) ends.push_back(at + kMaxFrame);
  ends.push_back(block.size());
  std::string out;
  std::size_t from = 0;
  for (const std::size_t end : ends) {
    auto flags = static_cast<std::uint8_t>(end == block.size() ? kEndHeaders : 0);
    if (from == 0 && endStream) flags |= kEndStream;
    out += EncodeFrame(from == 0 ? kHeaders : kContinuation, flags, stream,
                       block.substr(from, end - from));
    from = end;
  }
  return out;
}

Fields RequestFields(const std::string& method, const std::string& path, const Fields& extra) {
  Fields fields{{":method", method}, {":scheme", "https"}, {":authority", "127.0.0.1"}};
  if (!path.empty()) fields.emplace_back(":path", path);
  fields.insert(fields.end(), extra.begin(), extra.end());
  return fields;
}

std::string PriorityBlock(std::int32_t dependsOn) {
  std::string out;
  const auto id = static_cast<std::uint32_t>(dependsOn);
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += static_cast<char>((id >> static_cast<unsigned>(shift)) & 0xFFU);
  }
  out += static_cast<char>(15);  // weight 16
  return out;
}

std::string RequestFrame(std::int32_t stream, const Fields& fields, bool endStream) {
  return EncodeFrame(kHeaders,
                     static_cast<std::uint8_t>(kEndHeaders | (endStream ? kEndStream : 0)), stream,
                     HeaderBlock(fields));
}

std::optional<Frame> FrameReader::Next(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pending_.size() >= 9) {
      const std::size_t length = readU32(pending_, 0) >> 8U;
      if (pending_.size() >= 9 + length) {
        Frame f;
        f.type = static_cast<std::uint8_t>(pending_[3]);
        f.flags = static_cast<std::uint8_t>(pending_[4]);
        f.stream = static_cast<std::int32_t>(readU32(pending_, 5) & 0x7FFFFFFFU);
        f.payload = pending_.substr(9, length);
        pending_.erase(0, 9 + length);
        return f;
      }
    }
    if (closed_) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    bool timedOut = false;
    if (left.count() <= 0) return std::nullopt;
    if (!read(left, timedOut)) {
      if (timedOut) return std::nullopt;
      closed_ = true;
    }
  }
}

std::vector<Frame> FrameReader::Until(std::uint8_t type, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<Frame> frames;
  while (std::chrono::steady_clock::now() < deadline) {
    auto f = Next(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()));
    if (!f) break;
    frames.push_back(std::move(*f));
    if (frames.back().type == type) break;
  }
  return frames;
}

bool FrameReader::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_ && std::chrono::steady_clock::now() < deadline) {
    pending_.clear();
    bool timedOut = false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!read(left, timedOut) && !timedOut) closed_ = true;
  }
  return closed_;
}

bool FrameReader::read(std::chrono::milliseconds timeout, bool& timedOut) {
  const std::size_t before = pending_.size();
  const bool ok = client_.ReadSome(pending_, timeout, &timedOut);
  received_ += pending_.size() - before;
  return ok;
}

HeaderDecoder::HeaderDecoder() { nghttp2_hd_inflate_new(&inflater_); }

HeaderDecoder::~HeaderDecoder() { nghttp2_hd_inflate_del(inflater_); }

std::optional<Fields> HeaderDecoder::Decode(std::string_view block) {
  Fields out;
  const auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
  std::size_t left = block.size();
  for (;;) {
    nghttp2_nv nv{};
    int flags = 0;
    const auto n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
    if (n < 0) return std::nullopt;
    in += n;
    left -= static_cast<std::size_t>(n);
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
      out.emplace_back(std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                       std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
    }
    if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) break;
    if (left == 0 && (flags & NGHTTP2_HD_INFLATE_EMIT) == 0) return std::nullopt;
  }
  nghttp2_hd_inflate_end_headers(inflater_);
  return out;
}

std::optional<std::string> Reply::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) return v;
  }
  return std::nullopt;
}

struct Client::Callbacks {
  static Client& self(void* userData) { return *static_cast<Client*>(userData); }
  static Reply* reply(void* userData, std::int32_t stream) {
    auto& open = self(userData).open_;
    const auto it = open.find(stream);
    return it == open.end() ? nullptr : it->second;
  }

  static int onHeader(nghttp2_session* /*session*/, const nghttp2_frame* frame,
                      const std::uint8_t* name, std::size_t nameLength, const std::uint8_t* value,
                      std::size_t valueLength, std::uint8_t /*flags*/, void* userData) {
    Reply* r = reply(userData, frame->hd.stream_id);
    if (r == nullptr) return 0;
    const std::string n(reinterpret_cast<const char*>(name), nameLength);
    const std::string v(reinterpret_cast<const char*>(value), valueLength);
    if (n == ":status") {
      r->status = std::stoi(v);
    } else {
      r->headers.emplace_back(n, v);
    }
    return 0;
  }

  static int onData(nghttp2_session* /*session*/, std::uint8_t /*flags*/, std::int32_t stream,
                    const std::uint8_t* data, std::size_t length, void* userData) {
    if (Reply* r = reply(userData, stream))
      r->body.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }

  static int onClose(nghttp2_session* /*session*/, std::int32_t stream, std::uint32_t errorCode,
                     void* userData) {
    if (Reply* r = reply(userData, stream)) {
      // An answer that came whole may still be followed by a reset of the rest of the request.
      if (errorCode != NGHTTP2_NO_ERROR && r->status == 0) {
        r->reset = true;
        r->resetCode = errorCode;
      }
    }
    self(userData).open_.erase(stream);
    return 0;
  }

  static int onFrame(nghttp2_session* /*session*/, const nghttp2_frame* frame, void* userData) {
    if (frame->hd.type == NGHTTP2_GOAWAY) self(userData).goAway_ = frame->goaway.error_code;
    return 0;
  }

  static ssize_t readBody(nghttp2_session* /*session*/, std::int32_t /*stream*/, std::uint8_t* buf,
                          std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                          void* /*userData*/) {
    auto& body = *static_cast<std::string_view*>(source->ptr);
    const std::size_t n = std::min(length, body.size());
    std::copy_n(body.data(), n, buf);
    body.remove_prefix(n);
    if (body.empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

Client::Client(std::uint16_t port, std::vector<std::string> alpn)
    : tls_(port, TlsOffer{.alpn = std::move(alpn)}) {
  if (auto failure = tls_.Handshake()) throw std::runtime_error("handshake: " + *failure);
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::onData);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::onClose);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::onFrame);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Header blocks beyond the server's bounds must reach the server, to be refused there.
  nghttp2_option_set_max_send_header_block_length(option, std::size_t{1024} * 1024);
  nghttp2_session_client_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
}

Client::~Client() { nghttp2_session_del(session_); }

bool Client::flush() {
  // All in one write: small writes one after the other meet Nagle's algorithm and the server's
  // delayed acknowledgement, and each would wait for it.
  std::string out;
  for (;;) {
    const std::uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return out.empty() || tls_.Write(out);
}

bool Client::receive(std::chrono::milliseconds timeout) {
  std::string in;
  if (!tls_.ReadSome(in, timeout)) return false;
  return nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(in.data()),
                                  in.size()) >= 0;
}

std::optional<std::vector<Reply>> Client::Send(const std::vector<Request>& requests,
                                               std::chrono::milliseconds timeout) {
  if (failed_ || Protocol() != "h2") return std::nullopt;
  std::vector<Reply> replies(requests.size());
  std::vector<std::string_view> bodies(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& r = requests[i];
    Fields fields = r.method == "CONNECT"
                        ? Fields{{":method", r.method}, {":authority", "127.0.0.1:8444"}}
                        : RequestFields(r.method, r.path);
    fields.insert(fields.end(), r.headers.begin(), r.headers.end());
    std::vector<nghttp2_nv> nva;
    for (const auto& [n, v] : fields) nva.push_back(field(n, v));
    bodies[i] = r.body;
    nghttp2_data_provider provider{};
    provider.source.ptr = &bodies[i];
    provider.read_callback = Callbacks::readBody;
    const auto id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                           r.body.empty() ? nullptr : &provider, nullptr);
    if (id < 0) return std::nullopt;
    open_[id] = &replies[i];
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!open_.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !flush() || !receive(left)) {
      failed_ = true;
      open_.clear();
      return std::nullopt;
    }
  }
  if (!flush()) failed_ = true;  // the acknowledgements of what came in
  return replies;
}

std::optional<Reply> Client::Get(const std::string& path, const Fields& headers) {
  auto replies = Send({Request{.method = "GET", .path = path, .headers = headers}});
  if (!replies) return std::nullopt;
  return std::move(replies->front());
}

bool Client::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string in;
    bool timedOut = false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!tls_.ReadSome(in, left, &timedOut)) return !timedOut;
    nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(in.data()), in.size());
    flush();
  }
  return false;
}

}  // namespace vrx::test::h2
