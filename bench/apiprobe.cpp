// apiprobe: how quickly the relay's API answers a client that polls it at a steady rate, as a
// dashboard does, while a benchmark loads the relay. "keepalive" reuses one TLS connection, as a
// browser would; "fresh" pays for the TCP and TLS handshakes on every request, as a script
// calling curl would.
//
//   apiprobe [--host H] [--port P] [--path P] [--token T] [--interval-ms N] [--duration S]
//            [--mode keepalive|fresh]
//
// Prints one JSON line. Judging failures is the caller's business: the exit status is 1 only
// when no request succeeded at all.
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/text.h"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr auto kRequestTimeout = std::chrono::seconds(5);
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

struct Options {
  std::string host = "127.0.0.1", port = "8444", path = "/api/v1/relay/stats", token;
  long intervalMs = 50, durationS = 5;
  bool fresh = false;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

template <class T>
bool parseNumber(std::string_view s, T& out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && end == s.data() + s.size();
}

class Client {
 public:
  explicit Client(const Options& opt) : tls_(ssl::context::tls_client), fresh_(opt.fresh) {
    SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);
    tls_.set_verify_mode(ssl::verify_none);  // the relay's certificate is self-signed
    endpoints_ = tcp::resolver(io_).resolve(opt.host, opt.port);
    request_ = "GET " + opt.path + " HTTP/1.1\r\nHost: " + opt.host + "\r\n";
    if (!opt.token.empty()) request_ += "Authorization: Bearer " + opt.token + "\r\n";
    request_ += fresh_ ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
  }

  // One request, and how long it took. Any failure drops the connection, so that the next
  // request starts clean rather than reading the remains of this one.
  std::expected<Clock::duration, std::string> Get() {
    const auto began = Clock::now();
    const auto deadline = began + kRequestTimeout;
    auto timed = began;
    auto result = [&]() -> std::expected<void, std::string> {
      if (!conn_) {
        conn_.emplace(io_, tls_);
        if (auto ec = run(deadline, [&](auto h) {
              asio::async_connect(conn_->next_layer(), endpoints_, std::move(h));
            })) {
          return std::unexpected("connect: " + ec.message());
        }
        if (auto ec = run(deadline, [&](auto h) {
              conn_->async_handshake(ssl::stream_base::client, std::move(h));
            })) {
          return std::unexpected("TLS handshake: " + ec.message());
        }
      }
      if (!fresh_) timed = Clock::now();
      return exchange(deadline);
    }();
    const auto took = Clock::now() - (fresh_ ? began : timed);
    if (!result || fresh_ || closeAfter_) conn_.reset();
    if (!result) return std::unexpected(result.error());
    return took;
  }

 private:
  // Runs one asynchronous operation until it completes or `deadline` passes: blocking calls
  // would have no time limit, and the probe would hang with the relay instead of reporting it.
  template <class Start>
  error_code run(Clock::time_point deadline, Start start) {
    std::optional<error_code> done;
    start([&done](error_code ec, auto&&...) { done = ec; });
    io_.restart();
    io_.run_until(deadline);
    if (done) return *done;
    error_code ignored;
    conn_->next_layer().close(ignored);  // completes the operation with operation_aborted
    io_.restart();
    io_.run();
    return asio::error::timed_out;
  }

  std::expected<void, std::string> exchange(Clock::time_point deadline) {
    buffer_.clear();
    if (auto ec = run(deadline, [&](auto h) {
          asio::async_write(*conn_, asio::buffer(request_), std::move(h));
        })) {
      return std::unexpected("write: " + ec.message());
    }
    if (auto ec = run(deadline, [&](auto h) {
          asio::async_read_until(*conn_, asio::dynamic_buffer(buffer_, kMaxHeaderBytes), "\r\n\r\n",
                                 std::move(h));
        })) {
      return std::unexpected("read header: " + ec.message());
    }
    const std::size_t headerEnd = buffer_.find("\r\n\r\n") + 4;

    const std::string_view head(buffer_.data(), headerEnd - 2);
    std::size_t eol = head.find("\r\n");
    const std::string_view statusLine = head.substr(0, eol);
    unsigned status = 0;
    if (!statusLine.starts_with("HTTP/1.") || statusLine.size() < 12 ||
        !parseNumber(statusLine.substr(9, 3), status)) {
      return std::unexpected("malformed status line");
    }
    std::optional<std::size_t> length;
    closeAfter_ = false;
    for (std::size_t at = eol + 2; at < head.size(); at = eol + 2) {
      eol = head.find("\r\n", at);
      const std::string_view line = head.substr(at, eol - at);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::unexpected("malformed header line");
      const std::string_view name = line.substr(0, colon), value = trim(line.substr(colon + 1));
      if (vrx::EqualFold(name, "Content-Length")) {
        length.emplace();
        if (!parseNumber(value, *length)) return std::unexpected("malformed Content-Length");
      } else if (vrx::EqualFold(name, "Connection")) {
        closeAfter_ = vrx::EqualFold(value, "close");
      }
    }
    if (!length) return std::unexpected("answer without Content-Length");

    const std::size_t total = headerEnd + *length;
    if (buffer_.size() < total) {
      if (auto ec = run(deadline, [&](auto h) {
            asio::async_read(*conn_, asio::dynamic_buffer(buffer_),
                             asio::transfer_exactly(total - buffer_.size()), std::move(h));
          })) {
        return std::unexpected("read body: " + ec.message());
      }
    }
    if (buffer_.size() > total) return std::unexpected("bytes beyond the answer");
    if (status != 200) return std::unexpected("HTTP " + std::string(statusLine.substr(9)));
    return {};
  }

  asio::io_context io_;
  ssl::context tls_;
  bool fresh_;
  bool closeAfter_ = false;  // the relay said it closes the connection after this answer
  tcp::resolver::results_type endpoints_;
  std::string request_;
  std::string buffer_;
  std::optional<ssl::stream<tcp::socket>> conn_;
};

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + '"';
}

std::expected<Options, std::string> parseArgs(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) return std::unexpected(std::string(name) + " needs a value");
    const std::string_view value = argv[i + 1];
    long number = 0;
    const bool positive = parseNumber(value, number) && number > 0;
    if (name == "--host") {
      opt.host = value;
    } else if (name == "--port") {
      if (!positive || number > 65535) return std::unexpected("bad --port: " + std::string(value));
      opt.port = value;
    } else if (name == "--path") {
      if (!value.starts_with('/')) return std::unexpected("--path must start with /");
      opt.path = value;
    } else if (name == "--token") {
      opt.token = value;
    } else if (name == "--interval-ms" || name == "--duration") {
      if (!positive) return std::unexpected("bad " + std::string(name) + ": " + std::string(value));
      (name == "--duration" ? opt.durationS : opt.intervalMs) = number;
    } else if (name == "--mode") {
      if (value != "keepalive" && value != "fresh") {
        return std::unexpected("--mode must be keepalive or fresh");
      }
      opt.fresh = value == "fresh";
    } else {
      return std::unexpected("unknown flag " + std::string(name));
    }
  }
  return opt;
}

}  // namespace

int main(int argc, char** argv) {
  const auto opt = parseArgs(argc, argv);
  if (!opt) {
    std::fprintf(stderr, "apiprobe: %s\n", opt.error().c_str());
    return 2;
  }
  std::optional<Client> client;
  try {
    client.emplace(*opt);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "apiprobe: %s: %s\n", opt->host.c_str(), e.what());
    return 1;
  }

  // Request i is due at start + i * interval. One that comes due while an earlier request is
  // still running is late: the first such starts as soon as that request ends, the rest are
  // skipped, for a burst to catch up would measure the burst rather than the steady rate.
  const std::chrono::milliseconds interval(opt->intervalMs);
  const long slots = (opt->durationS * 1000 + opt->intervalMs - 1) / opt->intervalMs;
  std::vector<double> latencies;
  long requests = 0, failed = 0, late = 0;
  std::string firstError;
  const auto start = Clock::now();
  for (long i = 0; i < slots;) {
    std::this_thread::sleep_until(start + i * interval);
    ++requests;
    if (const auto took = client->Get()) {
      latencies.push_back(std::chrono::duration<double, std::milli>(*took).count());
    } else if (++failed == 1) {
      firstError = took.error();
    }
    const long due = static_cast<long>((Clock::now() - start) / interval);
    if (due > i) late += std::min(due, slots - 1) - i;
    i = std::max(i + 1, due);
  }

  std::ranges::sort(latencies);
  const auto rank = [&](std::size_t p) {  // nearest rank
    if (latencies.empty()) return std::string("null");
    const std::size_t r = std::max<std::size_t>(1, (p * latencies.size() + 99) / 100);
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", latencies[r - 1]);
    return std::string(text);
  };
  std::printf(
      "{\"mode\":\"%s\",\"requests\":%ld,\"failed\":%ld,\"late\":%ld,\"p50_ms\":%s,"
      "\"p90_ms\":%s,\"p99_ms\":%s,\"max_ms\":%s,\"first_error\":%s}\n",
      opt->fresh ? "fresh" : "keepalive", requests, failed, late, rank(50).c_str(),
      rank(90).c_str(), rank(99).c_str(), rank(100).c_str(), jsonString(firstError).c_str());
  return latencies.empty() ? 1 : 0;
}
