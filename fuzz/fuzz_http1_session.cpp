// An HTTP/1.1 connection's input: arbitrary bytes cut into arbitrary reads, into the server's
// protocol state, read only while it asks for more, as the connection loop does. Every request
// that comes out is answered, at once or after the next read, or its handler fails. Checked: the
// server takes one request at a time, in order; what it sends is a sequence of whole responses,
// each with as many body bytes as its head says; nothing follows the last one; every request handed
// on has a method and a rooted path. The sanitizers check the rest.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "api/http1_session.h"
#include "common.h"

namespace {

namespace api = vrx::api;
using vrx::fuzz::Show;

// Takes every whole response from the front of `out`; fails on one that cannot be ours.
// `heads` are the HEAD requests whose answers come next, in order (their bodies are left out).
void checkResponses(std::string& out, std::size_t& answers, bool& headNext) {
  for (;;) {
    const auto end = out.find("\r\n\r\n");
    if (end == std::string::npos) break;
    const std::string_view head(out.data(), end + 2);
    FUZZ_CHECK(head.starts_with("HTTP/1.1 ") || head.starts_with("HTTP/1.0 "),
               "response starts " + Show(head.substr(0, 16)));
    std::size_t length = 0;
    if (const auto at = head.find("\r\nContent-Length: "); at != std::string_view::npos) {
      length = std::stoul(std::string(head.substr(at + 18, head.find('\r', at + 2) - at - 18)));
    }
    const bool interim = head.substr(9, 3) == "100";
    if (!interim && headNext) length = 0;
    if (out.size() < end + 4 + length) break;
    out.erase(0, end + 4 + length);
    if (!interim) {
      ++answers;
      headNext = false;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  vrx::config::HTTPSettings settings;
  settings.MaxHeaderBytes = 2048;
  settings.MaxBodyBytes = 4096;

  std::optional<std::pair<std::int32_t, api::Request>> waiting;
  std::int32_t lastID = 0;
  std::size_t dispatched = 0;
  api::Http1Session session(settings, "127.0.0.1:40000", [&](std::int32_t id, api::Request req) {
    FUZZ_CHECK(!waiting.has_value(), "a second request while one is being answered");
    FUZZ_CHECK(id > lastID, "request numbers out of order");
    FUZZ_CHECK(!req.Method.empty(), "empty method");
    FUZZ_CHECK(req.Path.starts_with('/'), "path " + Show(req.Path));
    FUZZ_CHECK(req.RemoteAddr == "127.0.0.1:40000", "remote " + req.RemoteAddr);
    lastID = id;
    ++dispatched;
    waiting.emplace(id, std::move(req));
  });

  std::string sent;  // output not yet checked: at most the start of a response
  std::size_t answers = 0;
  bool headNext = false;
  bool finishedSeen = false;
  const auto drain = [&] {
    for (int i = 0; i < 4; ++i) {
      std::string out;
      session.Produce(out, std::size_t{64} * 1024);
      FUZZ_CHECK(!finishedSeen || out.empty(), "output after the end: " + Show(out.substr(0, 64)));
      sent += out;
    }
    checkResponses(sent, answers, headNext);
    if (session.Finished()) {
      FUZZ_CHECK(sent.empty(), "a partial response: " + Show(sent.substr(0, 64)));
      finishedSeen = true;
    }
  };
  const auto answer = [&] {
    if (!waiting) return;
    auto [id, req] = std::move(*waiting);
    waiting.reset();
    headNext = req.Method == "HEAD";
    if (in.ConsumeIntegralInRange<int>(0, 9) == 0) {
      session.Reset(id);
      return;
    }
    api::Response res;
    res.Status = in.ConsumeBool() ? 200 : 304;
    res.Header.Set("Content-Type", "text/plain");
    if (res.Status == 200) res.Body.assign(in.ConsumeIntegralInRange<std::size_t>(0, 20000), 'x');
    session.Respond(id, std::move(res));
  };

  while (in.remaining_bytes() > 0 && !session.Finished()) {
    if (session.WantsRead()) {
      const auto chunk = in.ConsumeIntegralInRange<std::size_t>(1, 4096);
      session.Receive(in.ConsumeBytesAsString(chunk));
    }
    if (in.ConsumeBool()) answer();
    drain();
    if (!session.WantsRead() && !waiting && !session.WantsWrite() && !session.Finished()) {
      break;  // nothing left to move it: an answer is out, nothing more came
    }
    if (in.ConsumeIntegralInRange<int>(0, 31) == 0) session.GoAway();
  }
  answer();
  drain();
  session.Expire(std::chrono::steady_clock::now() + settings.IdleTimeout);
  drain();
  FUZZ_CHECK(answers <= dispatched + 1, "more answers than requests and one refusal");
  return 0;
}
