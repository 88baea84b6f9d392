#include "api/http1_session.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <utility>

#include "api/request_head.h"

namespace vrx::api {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// Request bodies are parsed and dropped: no endpoint takes one, and nothing a client sends is
// kept beyond the head.
struct DiscardBody {
  struct value_type {};
  struct reader {
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>& /*head*/, value_type& /*body*/) {}
    void init(const boost::optional<std::uint64_t>& /*length*/, error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    void finish(error_code& ec) { ec = {}; }
  };
};

using RequestParser = http::request_parser<DiscardBody>;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

RequestHead toHead(const http::request<DiscardBody>& head, unsigned version) {
  RequestHead out{.Method = head.method_string(), .Target = head.target(), .Version = version};
  for (const auto& field : head) {
    out.Fields.Add(std::string_view(field.name_string()), std::string_view(field.value()));
  }
  return out;
}

// Any HTTP/1.x beyond 1.1 is taken and answered as 1.1, the highest this server speaks; the
// parser knows only 1.0 and 1.1, so the request line's version is rewritten before it looks.
// False while the request line has not ended.
bool settleVersion(std::string& in) {
  const auto end = in.find('\n');
  if (end == std::string::npos) return false;
  const std::size_t last = end > 0 && in[end - 1] == '\r' ? end - 1 : end;
  constexpr std::string_view kPrefix = " HTTP/1.";
  if (last < kPrefix.size() + 1) return true;
  const std::size_t at = last - kPrefix.size() - 1;
  if (std::string_view(in).substr(at, kPrefix.size()) == kPrefix && in[last - 1] > '1' &&
      in[last - 1] <= '9') {
    in[last - 1] = '1';
  }
  return true;
}

void appendStatusLine(std::string& out, int status, unsigned version) {
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  out += std::to_string(status);
  out += ' ';
  out += http::obsolete_reason(static_cast<http::status>(status));
  out += "\r\n";
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

// "Connection" as keep-alive needs it: 1.1 says when it closes, 1.0 when it does not.
void appendConnection(std::string& out, unsigned version, bool keepAlive) {
  if (version >= 11 && !keepAlive) appendField(out, "Connection", "close");
  if (version < 11 && keepAlive) appendField(out, "Connection", "keep-alive");
}

}  // namespace

std::string PlainAnswer(int status, unsigned version, bool head) {
  const std::string text = RefusalText(status);
  std::string out;
  out.reserve(160 + text.size());
  appendStatusLine(out, status, version);
  appendField(out, "Content-Type", "text/plain; charset=utf-8");
  appendField(out, "Date", HttpDate());
  appendConnection(out, version, false);
  appendField(out, "Content-Length", std::to_string(text.size()));
  out += "\r\n";
  if (!head) out += text;
  return out;
}

struct Http1Session::Parser {
  explicit Parser(const config::HTTPSettings& settings) {
    beast.header_limit(settings.MaxHeaderBytes);
    beast.body_limit(settings.MaxBodyBytes);
    beast.eager(true);
  }
  RequestParser beast;
  Request request;
  bool admitted = false;  // the head is in and has been let through
  Clock::time_point headDone;
  bool lineSeen = false;  // the request line has ended, and its version is settled
};

Http1Session::Http1Session(const config::HTTPSettings& settings, std::string remoteAddr,
                           Dispatch dispatch, Clock::time_point start)
    : settings_(settings),
      remoteAddr_(std::move(remoteAddr)),
      dispatch_(std::move(dispatch)),
      deadline_(start + settings_.ReadTimeout) {}

Http1Session::~Http1Session() = default;

bool Http1Session::Receive(std::string_view bytes) {
  if (phase_ == Phase::Done || phase_ == Phase::Aborted || phase_ == Phase::Closing) return true;
  in_.append(bytes);
  if (phase_ == Phase::Waiting || phase_ == Phase::Reading) advance();
  return true;
}

void Http1Session::advance() {
  if (phase_ == Phase::Waiting && !begin()) return;
  const error_code ec = parse();
  if (phase_ != Phase::Reading) return;  // refused by its head
  if (ec) {
    refuse(statusFor(ec));
  } else if (parser_->beast.is_done()) {
    dispatch();
  }
}

bool Http1Session::begin() {
  // Empty lines before a request line are passed over: old clients send one after a body.
  std::size_t skip = 0;
  while (skip < in_.size()) {
    if (in_[skip] == '\n') {
      ++skip;
    } else if (in_.compare(skip, 2, "\r\n") == 0) {
      skip += 2;
    } else {
      break;
    }
  }
  in_.erase(0, skip);
  if (in_.empty() || in_ == "\r") return false;
  phase_ = Phase::Reading;
  // The first request's time runs from the start of the session, a later one's from its first
  // byte (or from now, when it came along with the request before).
  if (!first_) deadline_ = Clock::now() + settings_.ReadTimeout;
  parser_ = std::make_unique<Parser>(settings_);
  return true;
}

error_code Http1Session::parse() {
  auto& beast = parser_->beast;
  error_code ec;
  std::size_t at = 0;
  // Nothing is taken before the request line has ended, so its version can still be settled.
  if (!parser_->lineSeen) parser_->lineSeen = settleVersion(in_);
  while (!beast.is_done() && at < in_.size()) {
    const std::size_t used = beast.put(asio::buffer(in_.data() + at, in_.size() - at), ec);
    at += used;
    if (ec == http::error::need_more) ec = {};
    if (ec) break;
    if (beast.is_header_done() && !parser_->admitted && !admit(at < in_.size())) return {};
    if (used == 0) break;
  }
  in_.erase(0, at);
  return ec;
}

bool Http1Session::admit(bool bodyInHand) {
  parser_->headDone = Clock::now();
  const auto& head = parser_->beast.get();
  auto read = ReadHead(toHead(head, head.version()), remoteAddr_);
  if (const auto* refusal = std::get_if<Refusal>(&read)) {
    // Answered before any body is read; the connection closes after the answer.
    refuse(refusal->Status);
    return false;
  }
  parser_->request = std::move(std::get<Request>(read));
  parser_->admitted = true;
  if (head.version() == 11 && !parser_->beast.is_done() && !bodyInHand &&
      !head[http::field::expect].empty()) {
    out_ += kContinue;
  }
  return true;
}

int Http1Session::statusFor(const error_code& ec) const {
  // The announced or the sent length is too long.
  if (ec == http::error::body_limit) return 413;
  // The head outgrew the limit: 414 when its first line did not end within it, as then the
  // target is what is too long.
  if (ec == http::error::header_limit) {
    return !parser_->beast.get().target().empty() || in_.find('\n') < settings_.MaxHeaderBytes
               ? 431
               : 414;
  }
  return 400;  // anything else the parser refused
}

void Http1Session::dispatch() {
  const auto& head = parser_->beast.get();
  version_ = head.version();
  // An HTTP/1.0 message with a transfer coding has a framing that cannot be trusted: it is
  // answered, and the connection closes after it.
  const bool doubtfulFraming =
      version_ < 11 && head.find(http::field::transfer_encoding) != head.end();
  keepAlive_ = head.keep_alive() && !doubtfulFraming;
  head_ = head.method() == http::verb::head;
  phase_ = Phase::Handling;
  deadline_ = parser_->headDone + settings_.WriteTimeout;
  Request request = std::move(parser_->request);
  parser_.reset();
  dispatch_(++requests_, std::move(request));
}

void Http1Session::refuse(int status) {
  parser_.reset();
  in_.clear();
  out_ += PlainAnswer(status, 11, false);
  phase_ = Phase::Closing;
  deadline_ = Clock::now() + settings_.WriteTimeout;
}

void Http1Session::Respond(std::int32_t id, Response&& res) {
  if (phase_ != Phase::Handling || id != requests_) return;
  queueAnswer(std::move(res), keepAlive_ && !goingAway_);
}

void Http1Session::Reset(std::int32_t id) {
  if (phase_ != Phase::Handling || id != requests_) return;
  // What the handler had made is dropped: the server's own answer goes out, and the connection
  // ends after it, as its state is unknown.
  out_ += PlainAnswer(500, version_, head_);
  phase_ = Phase::Closing;
}

void Http1Session::queueAnswer(Response&& res, bool keepAlive) {
  const bool hasLength = res.Status != 304;
  out_.reserve(out_.size() + 256 + (head_ ? 0 : res.Body.size()));
  appendStatusLine(out_, res.Status, version_);
  for (const auto& f : res.Header.Fields()) appendField(out_, f.Name, f.Value);
  appendField(out_, "Date", HttpDate());
  appendConnection(out_, version_, keepAlive);
  // A 304 has no content, and a length there would have to be the unchanged file's (RFC 9110,
  // 8.6): none is given.
  if (hasLength) appendField(out_, "Content-Length", std::to_string(res.Body.size()));
  out_ += "\r\n";
  if (!head_) out_ += res.Body;
  phase_ = keepAlive ? Phase::Answered : Phase::Closing;
}

bool Http1Session::Produce(std::string& out, std::size_t limit) {
  if (!out_.empty()) {
    if (out.empty() && out_.size() <= limit * 4) {
      out.swap(out_);
    } else {
      out += out_;
    }
    out_.clear();
    return true;
  }
  // Nothing left to give: what was given before has been written.
  if (phase_ == Phase::Answered) {
    next();
  } else if (phase_ == Phase::Closing) {
    phase_ = Phase::Done;
    release();
  }
  return true;
}

void Http1Session::next() {
  first_ = false;
  if (goingAway_) {
    phase_ = Phase::Done;
    release();
    return;
  }
  phase_ = Phase::Waiting;
  deadline_ = Clock::now() + settings_.IdleTimeout;
  if (!in_.empty()) advance();
  release();
}

void Http1Session::release() {
  if (in_.empty()) std::string().swap(in_);
  if (out_.empty()) std::string().swap(out_);
}

void Http1Session::GoAway() {
  goingAway_ = true;
  if (phase_ == Phase::Waiting) {
    phase_ = Phase::Done;
    release();
  }
}

bool Http1Session::Expire(Clock::time_point now) {
  if (phase_ == Phase::Done || phase_ == Phase::Aborted || now < deadline_) return false;
  phase_ = Phase::Aborted;
  parser_.reset();
  in_.clear();
  out_.clear();
  release();
  return false;
}

Http1Session::Clock::time_point Http1Session::NextDeadline() const {
  if (phase_ == Phase::Done || phase_ == Phase::Aborted) return Clock::time_point::max();
  return deadline_;
}

bool Http1Session::WantsRead() const {
  return phase_ == Phase::Reading || (phase_ == Phase::Waiting && !goingAway_);
}

bool Http1Session::Finished() const { return phase_ == Phase::Done || phase_ == Phase::Aborted; }

bool Http1Session::Idle() const { return phase_ == Phase::Waiting && in_.empty(); }

}  // namespace vrx::api
