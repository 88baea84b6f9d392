// An HTTP/2 connection's input: arbitrary frames (after the client preface, most of the time),
// cut into arbitrary reads, into the server's protocol state. Every request that comes out is
// answered, some at once and some later, as the connection's tasks would. Checked: what the
// server sends is always whole frames, its first frame is its SETTINGS, and every request handed
// on has a method and a rooted path; the sanitizers check the rest (no leak of a stream's memory,
// no use of a closed one).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "api/http2_session.h"
#include "common.h"

namespace {

namespace api = vrx::api;
using vrx::fuzz::Show;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kFrameHead = 9;

// Takes every whole frame from the front of `out`; fails on one that cannot be a frame of ours.
void checkFrames(std::string& out, bool& sawFirst) {
  std::size_t at = 0;
  while (out.size() - at >= kFrameHead) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(out[at + i]); };
    const std::size_t length =
        (std::size_t{byte(0)} << 16U) | (std::size_t{byte(1)} << 8U) | byte(2);
    FUZZ_CHECK(length <= 16384, "frame of " + std::to_string(length) + " bytes");
    if (!sawFirst) {
      FUZZ_CHECK(byte(3) == 0x4 && (byte(4) & 0x1) == 0, "first frame " + Show(out.substr(at, 9)));
      sawFirst = true;
    }
    if (out.size() - at - kFrameHead < length) break;
    at += kFrameHead + length;
  }
  out.erase(0, at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  vrx::config::HTTPSettings settings;
  settings.MaxHeaderBytes = 4096;
  settings.MaxBodyBytes = 8192;

  std::vector<std::pair<std::int32_t, api::Request>> waiting;
  api::Http2Session session(settings, "127.0.0.1:40000", [&](std::int32_t id, api::Request req) {
    FUZZ_CHECK(!req.Method.empty(), "empty method");
    FUZZ_CHECK(req.Path.starts_with('/'), "path " + Show(req.Path));
    FUZZ_CHECK(req.RemoteAddr == "127.0.0.1:40000", "remote " + req.RemoteAddr);
    waiting.emplace_back(id, std::move(req));
  });

  std::string sent;  // output not yet checked: at most the start of a frame
  bool sawFirst = false;
  const auto drain = [&] {
    std::string out;
    if (!session.Produce(out, 64 * 1024)) return;
    sent += out;
    checkFrames(sent, sawFirst);
    FUZZ_CHECK(sent.empty(), "a partial frame: " + Show(sent.substr(0, 64)));
  };

  std::string input = in.ConsumeBool() ? std::string(kPreface) : std::string();
  drain();
  bool open = true;
  while (open && in.remaining_bytes() > 0) {
    const auto chunk = in.ConsumeIntegralInRange<std::size_t>(1, 4096);
    input += in.ConsumeBytesAsString(chunk);
    open = session.Receive(input);
    input.clear();
    // Some answers now, the rest after the next read.
    const bool now = in.ConsumeBool();
    for (auto& [id, req] : waiting) {
      if (!now) break;
      api::Response res;
      res.Status = req.Path == "/health" ? 200 : 404;
      res.Header.Set("Content-Type", "text/plain");
      res.Header.Set("Connection", "close");  // must not reach an HTTP/2 client
      res.Body.assign(in.ConsumeIntegralInRange<std::size_t>(0, 40000), 'x');
      session.Respond(id, std::move(res));
    }
    if (now) waiting.clear();
    drain();
    session.Expire(std::chrono::steady_clock::now());
    drain();
  }
  if (open) {
    session.GoAway();
    drain();
  }
  return 0;
}
