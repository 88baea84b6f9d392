// The HTTP/1.1 session without a socket: bytes in, bytes out, and its deadlines, as the
// connection loop drives it.
#include "api/http1_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

namespace vrx::api {
namespace {

using namespace std::chrono_literals;
using Clock = Http1Session::Clock;

// The limits are small so that short inputs exceed them: a field of 5000 bytes is over the 4096
// for a head, and a body of 5000 or of 0x800 (2048) bytes is over the 1000. The three times differ
// so that a deadline test can tell which of them the session applied.
config::HTTPSettings testSettings() {
  config::HTTPSettings s;
  s.ReadTimeout = 1s;
  s.WriteTimeout = 2s;
  s.IdleTimeout = 3s;
  s.MaxHeaderBytes = 4096;
  s.MaxBodyBytes = 1000;
  return s;
}

// A session with a handler that answers with the request's path ("/fail" throws, "/304" is not
// modified), driven as the loop drives it: input only while the session wants it, each answer
// taken and then reported written by the next call to `Produce`.
struct Driven {
  // The handler captures `this`, so a Driven must stay where it was built. It only records and
  // queues the request; the answer is given later by `Settle`, which lets a test stop between
  // dispatch and answer.
  explicit Driven(Clock::time_point start = Clock::now())
      : session(
            testSettings(), "127.0.0.1:40000",
            [this](std::int32_t id, Request req) {
              requests.push_back(req.Method + " " + req.Path);
              pending.emplace_back(id, std::move(req));
            },
            start) {}

  // Feeds each chunk in turn while the session reads, and turns over whatever follows.
  void Feed(const std::vector<std::string>& chunks) {
    for (const auto& chunk : chunks) {
      // A chunk is offered whole or not at all. Bytes that follow a closing request within the
      // same chunk still reach the session, which is what the cases ending in `+ kGetB` rely on; a
      // later chunk is only counted.
      if (!session.WantsRead()) {
        ++unread;
        continue;
      }
      session.Receive(chunk);
      Settle();
    }
  }

  // Answers what is pending, then takes output, until a pass adds neither bytes nor requests.
  // Answering one request may let a pipelined one be dispatched, and the pass that appends an
  // answer changes `out.size()`, so at least one more `Produce` follows it. That further call is
  // what reports the answer written, and the idle state depends on it.
  void Settle() {
    for (;;) {
      // Sizes are enough to detect progress, as both containers only grow.
      const auto before = std::make_pair(out.size(), requests.size());
      while (!pending.empty()) {
        // The entry is taken out of the queue before the session is called: should that call
        // dispatch another request, the handler's `emplace_back` could move the elements under a
        // reference still in use.
        auto [id, req] = std::move(pending.front());
        pending.erase(pending.begin());
        // Nothing is thrown here. A failed handler reaches the session as a `Reset` of the
        // request's id, which the "handler_failed" case expects to become a 500 and a close.
        if (req.Path == "/fail") {
          session.Reset(id);
          continue;
        }
        Response res;
        res.Status = req.Path == "/304" ? 304 : 200;
        res.Header.Set("Content-Type", "text/plain");
        // The body is set for HEAD too, so it is the session that must hold it back and still
        // announce its length: 4 for "/abc".
        if (res.Status == 200) res.Body = req.Path;
        session.Respond(id, std::move(res));
      }
      // Called even when nothing was pending, because refusals and "100 Continue" come from the
      // session without the handler having been asked.
      session.Produce(out, std::size_t{64} * 1024);
      if (std::make_pair(out.size(), requests.size()) == before) return;
    }
  }

  // The output with every Date field's value made the same.
  [[nodiscard]] std::string Shown() const {
    // The match stops at the carriage return, so each answer loses only its own date and pipelined
    // answers stay comparable byte for byte.
    static const std::regex date("Date: [^\r]*\r\n");
    return std::regex_replace(out, date, "Date: D\r\n");
  }

  // Declared first and so built before the containers that its handler fills: the handler may run
  // only once the whole Driven is constructed.
  Http1Session session;
  std::vector<std::string> requests;
  // Requests dispatched but not yet answered, in order of arrival. A test that calls
  // `session.Receive` directly leaves them here.
  std::vector<std::pair<std::int32_t, Request>> pending;
  std::string out;
  int unread = 0;
};

// The exact bytes expected for a 200 from Driven, whose body is the path: `ok("/a")` has
// Content-Length 2. The order of the fields matters, since outputs are compared whole.
// `connection` stays empty where the version's default holds, which is to persist for 1.1 and to
// close for 1.0.
std::string ok(std::string_view path, std::string_view version = "1.1",
               std::string_view connection = "") {
  std::string out = "HTTP/" + std::string(version) + " 200 OK\r\nContent-Type: text/plain\r\n";
  out += "Date: D\r\n";
  if (!connection.empty()) out += "Connection: " + std::string(connection) + "\r\n";
  out += "Content-Length: " + std::to_string(path.size()) + "\r\n\r\n" + std::string(path);
  return out;
}

// The status text serves as both the status line and the body, so "400 Bad Request" gives
// Content-Length 15. A refusal is sent as HTTP/1.1 with a close, whatever version the request
// named, and the cases that expect one therefore have `finished` true.
std::string refusal(std::string_view line) {
  const std::string text(line);
  return "HTTP/1.1 " + text +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nDate: D\r\nConnection: close\r\n"
         "Content-Length: " +
         std::to_string(text.size()) + "\r\n\r\n" + text;
}

// One chunk for each byte makes the session resume its parsing at every possible cut.
std::vector<std::string> bytewise(std::string_view s) {
  std::vector<std::string> out;
  for (const char c : s) out.emplace_back(1, c);
  return out;
}

// Neither request has a Connection field, so HTTP/1.1 keeps the connection open after it. The
// differing paths show the order of answers, and `kGetB` placed after a request that closes shows
// that nothing more is dispatched.
const std::string kGetA = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kGetB = "GET /b HTTP/1.1\r\nHost: x\r\n\r\n";

struct ExchangeCase {
  const char* name;
  // Each element is one read, and the cuts matter: with "Expect: 100-continue", a body in a second
  // chunk needs the go-ahead first, while one that arrives with its head gets none.
  std::vector<std::string> input;
  std::vector<std::string> requests;  // as the handler saw them
  std::string output;
  bool finished;  // the connection ends after the output
  // Makes a failure print the case's name instead of its raw bytes.
  friend void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }
};

class Http1ExchangeTest : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(Http1ExchangeTest, AnswersAsExpected) {
  const auto& c = GetParam();
  Driven d;
  d.Feed(c.input);
  EXPECT_EQ(d.requests, c.requests);
  EXPECT_EQ(d.Shown(), c.output);
  // Finishing is separate from aborting: even a refused request ends in an orderly way after its
  // answer, while `Aborted` is for a deadline that passed.
  EXPECT_EQ(d.session.Finished(), c.finished);
  EXPECT_FALSE(d.session.Aborted());
  // A connection that stays open must have nothing left under way, so the input of a case with
  // `finished` false has to end on a complete request.
  EXPECT_EQ(d.session.Idle(), !c.finished);
}

// The names become parts of test names, so they must be unique and use only letters, digits and
// underscores. Cases with no requests show that the refusal came before the handler was called. In
// "chunked_body_too_large" the head arrives alone and is acceptable, so dispatch has to wait for
// the body. "head_too_large_bytewise" never ends its head, so the limit must act on the bytes
// received so far.
INSTANTIATE_TEST_SUITE_P(
    Cases, Http1ExchangeTest,
    ::testing::Values(
        ExchangeCase{"one_request", {kGetA}, {"GET /a"}, ok("/a"), false},
        ExchangeCase{"byte_by_byte", bytewise(kGetA), {"GET /a"}, ok("/a"), false},
        ExchangeCase{"pipelined_in_order",
                     {kGetA + kGetB},
                     {"GET /a", "GET /b"},
                     ok("/a") + ok("/b"),
                     false},
        ExchangeCase{"pipelined_across_reads",
                     {kGetA + "GET /b HT", "TP/1.1\r\nHost: x\r\n\r\n"},
                     {"GET /a", "GET /b"},
                     ok("/a") + ok("/b"),
                     false},
        ExchangeCase{"close_asked",
                     {"GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" + kGetB},
                     {"GET /a"},
                     ok("/a", "1.1", "close"),
                     true},
        ExchangeCase{
            "http10_closes", {"GET /a HTTP/1.0\r\n\r\n"}, {"GET /a"}, ok("/a", "1.0"), true},
        ExchangeCase{"http10_keep_alive",
                     {"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"},
                     {"GET /a"},
                     ok("/a", "1.0", "keep-alive"),
                     false},
        // An HTTP/1.0 message with a transfer coding has a framing not to be trusted: answered,
        // then closed, and what follows its body is not taken as a request.
        ExchangeCase{"http10_chunked_closes",
                     {"POST /a HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
                      "\r\n3\r\nabc\r\n0\r\n\r\n" +
                      kGetB},
                     {"POST /a"},
                     ok("/a", "1.0"),
                     true},
        // Empty lines before a request line are passed over.
        ExchangeCase{"empty_line_first", {"\r\n" + kGetA}, {"GET /a"}, ok("/a"), false},
        ExchangeCase{"empty_lines_after_body",
                     {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi\r\n", "\r\n",
                      "\n" + kGetB},
                     {"POST /a", "GET /b"},
                     ok("/a") + ok("/b"),
                     false},
        // A later 1.x is answered as 1.1, the highest spoken.
        ExchangeCase{"http12_as_http11",
                     {"GET /a HTTP/1.2\r\nHost: x\r\n\r\n" + kGetB},
                     {"GET /a", "GET /b"},
                     ok("/a") + ok("/b"),
                     false},
        ExchangeCase{"http12_needs_a_host",
                     {"GET /a HTTP/1.2\r\n\r\n"},
                     {},
                     refusal("400 Bad Request"),
                     true},
        ExchangeCase{"absolute_form",
                     {"GET http://x/a?q HTTP/1.1\r\nHost: x\r\n\r\n"},
                     {"GET /a"},
                     ok("/a"),
                     false},
        ExchangeCase{"absolute_form_without_path",
                     {"GET http://x HTTP/1.1\r\nHost: x\r\n\r\n"},
                     {"GET /"},
                     ok("/"),
                     false},
        // A URI whose path is not rooted ("mailto:a") names nothing this server has.
        ExchangeCase{"absolute_form_with_a_rootless_path",
                     {"GET et:a HTTP/1.1\r\nHost: x\r\n\r\n"},
                     {},
                     refusal("400 Bad Request"),
                     true},
        ExchangeCase{"head_has_length_not_body",
                     {"HEAD /abc HTTP/1.1\r\nHost: x\r\n\r\n"},
                     {"HEAD /abc"},
                     "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: D\r\n"
                     "Content-Length: 4\r\n\r\n",
                     false},
        ExchangeCase{"not_modified_has_no_length",
                     {"GET /304 HTTP/1.1\r\nHost: x\r\n\r\n"},
                     {"GET /304"},
                     "HTTP/1.1 304 Not Modified\r\nContent-Type: text/plain\r\nDate: D\r\n\r\n",
                     false},
        ExchangeCase{"handler_failed",
                     {"GET /fail HTTP/1.1\r\nHost: x\r\n\r\n" + kGetB},
                     {"GET /fail"},
                     refusal("500 Internal Server Error"),
                     true},
        ExchangeCase{"go_ahead_before_body",
                     {"POST /a HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n"
                      "\r\n",
                      "hi"},
                     {"POST /a"},
                     "HTTP/1.1 100 Continue\r\n\r\n" + ok("/a"),
                     false},
        ExchangeCase{"no_go_ahead_with_body",
                     {"POST /a HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                      "Content-Length: 2\r\n\r\nhi"},
                     {"POST /a"},
                     ok("/a"),
                     false},
        ExchangeCase{"body_dropped_then_next",
                     {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhel", "lo" + kGetB},
                     {"POST /a", "GET /b"},
                     ok("/a") + ok("/b"),
                     false},
        ExchangeCase{"garbage", {"this is not http\r\n\r\n"}, {}, refusal("400 Bad Request"), true},
        ExchangeCase{
            "bad_version", {"GET /a HTTP/x.y\r\n\r\n"}, {}, refusal("400 Bad Request"), true},
        ExchangeCase{"refused_head_ends_it",
                     {"GET /a HTTP/1.1\r\nHost: x\r\nExpect: y\r\n\r\n" + kGetB},
                     {},
                     refusal("417 Expectation Failed"),
                     true},
        ExchangeCase{"request_line_too_long",
                     {"GET /" + std::string(5000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n"},
                     {},
                     refusal("414 URI Too Long"),
                     true},
        ExchangeCase{
            "head_too_large",
            {"GET /a HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n"},
            {},
            refusal("431 Request Header Fields Too Large"),
            true},
        ExchangeCase{"head_too_large_bytewise",
                     bytewise("GET /a HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(5000, 'a')),
                     {},
                     refusal("431 Request Header Fields Too Large"),
                     true},
        ExchangeCase{"body_announced_too_large",
                     {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n"},
                     {},
                     refusal("413 Payload Too Large"),
                     true},
        ExchangeCase{"chunked_body_too_large",
                     {"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
                      "800\r\n" + std::string(0x800, 'b') + "\r\n0\r\n\r\n"},
                     {},
                     refusal("413 Payload Too Large"),
                     true}),
    [](const auto& param) { return param.param.name; });

// The time limits, each as the deadline the session names and what its passing does.
TEST(Http1SessionTest, TheFirstRequestHasTheReadTimeFromTheStart) {
  // The start is handed to the session, so its deadline can be compared exactly instead of within
  // bounds.
  const auto start = Clock::now();
  Driven d(start);
  EXPECT_TRUE(d.session.Idle());
  // A new connection counts as idle but gets the read time of 1s, not the idle time of 3s.
  EXPECT_EQ(d.session.NextDeadline(), start + 1s);
  d.Feed({"GET /a HTTP/1.1\r\n"});
  EXPECT_FALSE(d.session.Idle());
  EXPECT_EQ(d.session.NextDeadline(), start + 1s);  // bytes do not move it
  EXPECT_FALSE(d.session.Expire(start + 999ms));
  EXPECT_FALSE(d.session.Aborted());
  // The deadline is inclusive: 999ms leaves the session alone and 1s ends it. `Expire` returns
  // false both times, so the difference shows in `Aborted`.
  EXPECT_FALSE(d.session.Expire(start + 1s));
  EXPECT_TRUE(d.session.Aborted());
  EXPECT_TRUE(d.session.Finished());
  EXPECT_FALSE(d.session.WantsRead());
  // With no deadline left, the latest time point stands for none.
  EXPECT_EQ(d.session.NextDeadline(), Clock::time_point::max());
  d.Settle();
  EXPECT_EQ(d.out, "");  // dropped without an answer
}

TEST(Http1SessionTest, AKeptAliveConnectionGetsTheIdleTimeThenTheReadTime) {
  Driven idle;
  idle.Feed({kGetA});
  const auto answered = Clock::now();
  // After the answer is out, the idle time for the next request's first byte.
  const auto due = idle.session.NextDeadline();
  // The idle time began during `Feed`, before `answered` was read, so the deadline may be a little
  // earlier than `answered + 3s` but not later. The 100ms allow for that gap.
  EXPECT_GE(due, answered + 3s - 100ms);
  EXPECT_LE(due, answered + 3s);
  // Time is passed as an argument, so the limit is tested without sleeping.
  idle.session.Expire(due - 1ms);
  EXPECT_FALSE(idle.session.Aborted());
  idle.session.Expire(due);
  EXPECT_TRUE(idle.session.Aborted());

  // A first byte gives the request the read time from then.
  Driven begun;
  begun.Feed({kGetA});
  const auto before = Clock::now();
  begun.Feed({"GET /b"});
  // The clock is read on both sides of the first byte, so these bounds need no slack. A deadline
  // still on the idle time would lie about 3s ahead and fail the upper one.
  EXPECT_GE(begun.session.NextDeadline(), before + 1s);
  EXPECT_LE(begun.session.NextDeadline(), Clock::now() + 1s);
}

TEST(Http1SessionTest, AnAnswerIsDueWithinTheWriteTimeOfItsHead) {
  Driven d;
  const auto before = Clock::now();
  // `Feed` would settle and answer at once; calling `Receive` directly holds the request in
  // `pending`.
  d.session.Receive(kGetA);  // dispatched, not answered
  ASSERT_EQ(d.pending.size(), 1U);
  // While an answer is owed the session takes no more input.
  EXPECT_FALSE(d.session.WantsRead());
  EXPECT_FALSE(d.session.Idle());
  EXPECT_GE(d.session.NextDeadline(), before + 2s);
  EXPECT_LE(d.session.NextDeadline(), Clock::now() + 2s);
  // The request is still in `pending`, so the `Settle` below hands its answer to a session that
  // has already aborted.
  d.session.Expire(d.session.NextDeadline());
  EXPECT_TRUE(d.session.Aborted());
  // An answer that comes too late is not sent.
  d.Settle();
  EXPECT_EQ(d.out, "");
}

TEST(Http1SessionTest, GoingAwayClosesAnIdleConnectionAtOnce) {
  Driven d;
  d.Feed({kGetA});
  // `Feed` has settled, so the answer is already reported written; before that the session would
  // not be idle.
  ASSERT_TRUE(d.session.Idle());
  d.session.GoAway();
  EXPECT_TRUE(d.session.Finished());
  EXPECT_FALSE(d.session.Aborted());
  EXPECT_FALSE(d.session.WantsRead());
}

TEST(Http1SessionTest, GoingAwayLetsTheRequestUnderWayFinishWithAClose) {
  Driven d;
  // The blank line that ends the head is held back, which leaves the request under way when
  // `GoAway` comes.
  d.Feed({"GET /a HTTP/1.1\r\nHost: x\r\n"});
  d.session.GoAway();
  EXPECT_FALSE(d.session.Finished());
  EXPECT_TRUE(d.session.WantsRead());  // the rest of the request
  // The first two bytes complete the head and `kGetB` follows in the same chunk. It must not be
  // dispatched, and the answer carries "Connection: close" although the client did not ask for it.
  d.Feed({"\r\n" + kGetB});
  EXPECT_EQ(d.requests, std::vector<std::string>{"GET /a"});
  EXPECT_EQ(d.Shown(), ok("/a", "1.1", "close"));
  EXPECT_TRUE(d.session.Finished());
}

}  // namespace
}  // namespace vrx::api
