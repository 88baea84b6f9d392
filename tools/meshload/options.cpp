/*
 * Turns the command-line arguments into checked run settings and builds the list of node IDs that
 * goes with them. ParseArgs looks each flag up in one table, and the matching setter parses the
 * text and stores the result. Checks that span several flags wait for finish(), which runs after
 * the last argument, so flags may come in any order. finish() also resolves the address and fills
 * Ids, from a file or from a prefix. The first failure ends the parse and is returned as the
 * error.
 */
#include "meshload/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "common/address.h"
#include "common/file.h"
#include "common/log.h"
#include "platform/cpus.h"

namespace vrx::meshload {

namespace {

// The setters enforce these bounds one flag at a time. The largest node count still fits the
// default prefix "n", which leaves 7 digits and so 10^7 IDs.
constexpr std::size_t kMaxNodes = 1'000'000;
constexpr std::size_t kMaxSize = std::size_t{64} * 1024 * 1024;
constexpr std::int64_t kMaxGapMs = 60'000;
constexpr double kMaxRate = 1e6;
// Far below the point where a steady_clock deadline would overflow.
constexpr double kMaxDurationSeconds = 1e7;
constexpr unsigned kMaxThreads = 1024;
constexpr std::int64_t kMaxReconnectMs = 600'000;

// Which flags were given, for checks that depend on more than one flag.
struct Given {
  // IdPrefix starts out non-empty, so its value can't show whether the user chose it; finish()
  // needs to know that to refuse it next to --ids-file.
  bool idPrefix = false;
  // Rate starts at 100, so an explicit "--rate 100" in bulk mode can be noticed through this flag
  // but not through the value.
  bool rate = false;
  bool duration = false;
  bool reconnectMax = false;
};

// Reads the whole of `text` as one integer in [min, max]. Empty text, trailing characters and, for
// an unsigned T, a minus sign fail as "not a whole number"; a number too big for T gets the range
// message instead. For --nodes, "5x" fails the first way and "0" the second.
template <class T>
Result<T> parseInteger(std::string_view flag, std::string_view text, T min, T max) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || end != text.data() + text.size() ||
      (ec != std::errc{} && ec != std::errc::result_out_of_range)) {
    return Fail(Errorf("{}: \"{}\" is not a whole number", flag, log::Escape(text)));
  }
  // On overflow from_chars leaves `value` at 0, which a minimum of 0 would accept, so `ec` has to
  // be tested along with the bounds.
  if (ec == std::errc::result_out_of_range || value < min || value > max) {
    return Fail(Errorf("{}: must be between {} and {}, got {}", flag, min, max, text));
  }
  return value;
}

// A byte count with an optional K, M or G suffix (powers of 1024, as dd reads them).
Result<std::uint64_t> parseByteCount(std::string_view flag, std::string_view text,
                                     std::uint64_t min, std::uint64_t max) {
  std::uint64_t multiplier = 1;
  std::string_view digits = text;
  // back() on an empty view is undefined, so empty text skips the suffix step and is refused after
  // the parse.
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'k':
      case 'K':
        multiplier = std::uint64_t{1} << 10;
        break;
      case 'm':
      case 'M':
        multiplier = std::uint64_t{1} << 20;
        break;
      case 'g':
      case 'G':
        multiplier = std::uint64_t{1} << 30;
        break;
      default:
        break;
    }
    // A lone "K" leaves no digits and is refused below. "1KB" ends in no known suffix, so nothing
    // is cut, the parse stops at the K and the text is refused too.
    if (multiplier != 1) digits.remove_suffix(1);
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || end != digits.data() + digits.size() ||
      (ec != std::errc{} && ec != std::errc::result_out_of_range)) {
    return Fail(Errorf("{}: \"{}\" is not a byte count", flag, log::Escape(text)));
  }
  // Dividing `max` keeps the test from wrapping, and the product is formed only once it is known
  // to fit. For --size, "64M" compares 64 with 67108864 / 1048576 = 64 and passes, while "65M"
  // fails.
  if (ec == std::errc::result_out_of_range || value > max / multiplier ||
      value * multiplier < min) {
    return Fail(Errorf("{}: must be between {} and {} bytes, got {}", flag, min, max, text));
  }
  return value * multiplier;
}

// A finite number above zero and at most `max`.
Result<double> parsePositive(std::string_view flag, std::string_view text, double max) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars also reads "inf" and "nan", and a NaN would slip through both comparisons below, so
  // it must be stopped here. Unlike in parseInteger, a number out of range such as "1e999" is
  // reported as not a number.
  if (text.empty() || end != text.data() + text.size() || ec != std::errc{} ||
      !std::isfinite(value)) {
    return Fail(Errorf("{}: \"{}\" is not a number", flag, log::Escape(text)));
  }
  if (value <= 0 || value > max) {
    return Fail(Errorf("{}: must be above 0 and at most {}, got {}", flag, max, text));
  }
  return value;
}

using Setter = Result<void> (*)(Options&, Given&, std::string_view flag, std::string_view value);

// One row of the flag table. ParseArgs uses `takesValue` to decide whether the next argument
// belongs to this flag, and hands `set` the flag's name for its messages and an empty value when
// the flag takes none.
struct Flag {
  std::string_view name;
  bool takesValue;
  Setter set;
};

// Assigns a parsed value or passes the error on.
template <class T, class U>
Result<void> assign(T& target, Result<U> parsed) {
  if (!parsed) return Fail(parsed.error());
  // The explicit cast lets a plain count become a std::chrono::milliseconds, whose constructor
  // from a number is explicit; --reconnect-max relies on it.
  target = static_cast<T>(*parsed);
  return {};
}

// The setters capture nothing, so they convert to plain function pointers. A repeated flag runs
// its setter again: the last value wins, but the earlier ones must parse as well. The help text is
// not generated from this table, so a new flag needs an entry in Usage() too.
const Flag kFlags[] = {
    {"--addr", true,
     [](Options& o, Given&, std::string_view, std::string_view v) -> Result<void> {
       o.Addr = std::string(v);
       return {};
     }},
    {"--nodes", true,
     [](Options& o, Given&, std::string_view f, std::string_view v) {
       return assign(o.Nodes, parseInteger<std::size_t>(f, v, 1, kMaxNodes));
     }},
    {"--id-prefix", true,
     [](Options& o, Given& g, std::string_view f, std::string_view v) -> Result<void> {
       // An empty prefix passes and makes all eight bytes of an ID digits.
       if (v.size() > kMaxIdPrefix) {
         return Fail(Errorf("{}: \"{}\" is longer than {} bytes", f, log::Escape(v), kMaxIdPrefix));
       }
       o.IdPrefix = std::string(v);
       g.idPrefix = true;
       return {};
     }},
    {"--ids-file", true,
     [](Options& o, Given&, std::string_view f, std::string_view v) -> Result<void> {
       // finish() takes an empty IdsFile to mean that no file was asked for, so an empty path must
       // not be stored.
       if (v.empty()) return Fail(Errorf("{}: empty path", f));
       o.IdsFile = std::string(v);
       return {};
     }},
    {"--handshake-gap", true,
     [](Options& o, Given&, std::string_view f, std::string_view v) -> Result<void> {
       auto ms = parseInteger<std::int64_t>(f, v, 0, kMaxGapMs);
       if (!ms) return Fail(ms.error());
       o.HandshakeGap = std::chrono::milliseconds(*ms);
       return {};
     }},
    {"--mode", true,
     [](Options& o, Given&, std::string_view f, std::string_view v) -> Result<void> {
       if (v == "bulk") {
         o.Mode = SendMode::kBulk;
       } else if (v == "paced") {
         o.Mode = SendMode::kPaced;
       } else {
         return Fail(Errorf("{}: \"{}\" is neither bulk nor paced", f, log::Escape(v)));
       }
       return {};
     }},
    {"--size", true,
     [](Options& o, Given&, std::string_view f, std::string_view v) {
       return assign(o.Size, parseByteCount(f, v, 1, kMaxSize));
     }},
    {"--rate", true,
     [](Options& o, Given& g, std::string_view f, std::string_view v) {
       g.rate = true;
       return assign(o.Rate, parsePositive(f, v, kMaxRate));
     }},
    {"--nodelay", false,
     [](Options& o, Given&, std::string_view, std::string_view) -> Result<void> {
       o.NoDelay = true;
       return {};
     }},
    {"--duration", true,
     [](Options& o, Given& g, std::string_view f, std::string_view v) -> Result<void> {
       auto seconds = parsePositive(f, v, kMaxDurationSeconds);
       if (!seconds) return Fail(seconds.error());
       o.DurationSeconds = *seconds;
       g.duration = true;
       return {};
     }},
    {"--bytes", true,
     [](Options& o, Given&, std::string_view f, std::string_view v) -> Result<void> {
       // With the type's maximum as the limit, the check in parseByteCount guards against overflow
       // alone: with the suffix G the largest count accepted is 17179869183.
       auto bytes = parseByteCount(f, v, 1, std::numeric_limits<std::uint64_t>::max());
       if (!bytes) return Fail(bytes.error());
       o.Bytes = *bytes;
       return {};
     }},
    {"--threads", true,
     [](Options& o, Given&, std::string_view f, std::string_view v) {
       return assign(o.Threads, parseInteger<unsigned>(f, v, 1, kMaxThreads));
     }},
    {"--reconnect", false,
     [](Options& o, Given&, std::string_view, std::string_view) -> Result<void> {
       o.Reconnect = true;
       return {};
     }},
    {"--reconnect-max", true,
     [](Options& o, Given& g, std::string_view f, std::string_view v) {
       g.reconnectMax = true;
       return assign(o.ReconnectMax, parseInteger<std::int64_t>(f, v, 1, kMaxReconnectMs));
     }},
    {"--quiet", false,
     [](Options& o, Given&, std::string_view, std::string_view) -> Result<void> {
       o.Quiet = true;
       return {};
     }},
    {"--json", false,
     [](Options& o, Given&, std::string_view, std::string_view) -> Result<void> {
       o.Json = true;
       return {};
     }},
};

// Matches the exact name and returns null for an unknown one. An argument written as
// "--flag=value" is therefore not found until ParseArgs has cut it at the "=".
const Flag* findFlag(std::string_view name) {
  const auto it = std::ranges::find(kFlags, name, &Flag::name);
  return it == std::end(kFlags) ? nullptr : &*it;
}

// Help anywhere on the line wins over mistakes elsewhere; a flag's value is never taken for it.
bool wantsHelp(std::span<const std::string_view> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") return true;
    const Flag* flag = findFlag(args[i]);
    // In "--addr --help" the second word is the address and is stepped over. In "--addr=x --help"
    // the first word misses the table, so nothing is skipped and help is found.
    if (flag != nullptr && flag->takesValue) ++i;
  }
  return false;
}

// Checks and derivations that need the whole command line.
Result<void> finish(Options& o, const Given& given) {
  // Mode is final by now, so "--rate 50 --mode paced" passes just as the reverse order does.
  if (given.rate && o.Mode != SendMode::kPaced) return Fail(Errorf("--rate needs --mode paced"));
  if (given.reconnectMax && !o.Reconnect) return Fail(Errorf("--reconnect-max needs --reconnect"));
  // Paced frames must leave at their time, not wait for Nagle to fill a segment.
  if (o.Mode == SendMode::kPaced) o.NoDelay = true;
  // Without this default, a run given neither limit would leave both unset, which means no limit
  // at all. With --bytes alone the time stays unlimited.
  if (!given.duration && !o.Bytes) o.DurationSeconds = kDefaultDurationSeconds;

  const auto endpoint = net::ParseListenAddress(o.Addr);
  if (!endpoint) return Fail(endpoint.error().Wrap("--addr: \"{}\": ", log::Escape(o.Addr)));
  // Port 0 names no port a node could dial, so it is refused before the run starts.
  if (endpoint->port() == 0) return Fail(Errorf("--addr: \"{}\": port 0", log::Escape(o.Addr)));
  o.Endpoint = *endpoint;

  if (!o.IdsFile.empty()) {
    // Refused before the file is read, since the prefix would have no effect on IDs taken from a
    // file.
    if (given.idPrefix) return Fail(Errorf("--id-prefix and --ids-file exclude each other"));
    auto ids = ReadIdsFile(o.IdsFile, o.Nodes);
    if (!ids) return Fail(ids.error().Wrap("--ids-file: "));
    o.Ids = std::move(*ids);
    return {};
  }
  // Has to come before MakeIds, whose zero padding sets a minimum width and not a maximum. Prefix
  // "node123" leaves one digit, so 10 IDs; index 10 would give an ID of nine bytes.
  if (o.Nodes > IdCapacity(o.IdPrefix)) {
    return Fail(Errorf("--nodes: {} nodes need more IDs than prefix \"{}\" leaves room for ({})",
                       o.Nodes, log::Escape(o.IdPrefix), IdCapacity(o.IdPrefix)));
  }
  o.Ids = MakeIds(o.IdPrefix, o.Nodes);
  return {};
}

}  // namespace

Result<Options> ParseArgs(std::span<const std::string_view> args) {
  Options o;
  // Set before the flags are read so that --threads can override it.
  o.Threads = platform::UsableCPUs();
  // Returns before finish(), so Endpoint and Ids are not filled in; a caller must look at Help
  // before it starts a run.
  if (wantsHelp(args)) {
    o.Help = true;
    return o;
  }
  Given given;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    std::string_view name = arg;
    std::optional<std::string_view> value;
    // Cuts at the first "=", so a value may contain more of them: "--id-prefix=a=b" sets the
    // prefix "a=b". An argument without the leading "--" stays whole for the error message.
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    const Flag* flag = findFlag(name);
    if (flag == nullptr) {
      if (!arg.starts_with("-"))
        return Fail(Errorf("unexpected argument \"{}\"", log::Escape(arg)));
      return Fail(Errorf("unknown flag \"{}\"", log::Escape(name)));
    }
    // The next argument is taken as it stands, even with leading dashes: "--id-prefix --json" sets
    // the prefix "--json". wantsHelp steps over values by the same rule, and the two must agree.
    // "--nodes=" counts as having a value, an empty one, which the setter then refuses.
    if (flag->takesValue && !value) {
      if (i + 1 == args.size()) return Fail(Errorf("{} needs a value", name));
      value = args[++i];
    } else if (!flag->takesValue && value) {
      return Fail(Errorf("{} takes no value", name));
    }
    if (auto set = flag->set(o, given, name, value.value_or("")); !set) return Fail(set.error());
  }
  if (auto done = finish(o, given); !done) return Fail(done.error());
  return o;
}

// Reads the defaults from a fresh Options, so the text follows a change in the struct. The thread
// count is asked for separately because ParseArgs replaces the struct's own default.
std::string Usage() {
  const Options d;
  return fmt::format(
      R"(Usage: meshload [flags]

Simulates mesh nodes against a VRX relay: every node opens a TCP connection, sends its
{id}-byte node ID as the handshake, waits a moment so that the relay reads the ID alone, then
streams data until the run ends. The relay never answers.

Flags (a value follows the flag or an "="):
  --addr HOST:PORT      relay mesh address (default {addr})
  --nodes N             connections to open, one node each (default {nodes})
  --id-prefix TEXT      node IDs are TEXT plus a zero-padded index filling {id} bytes,
                        e.g. "n0000042"; at most {maxPrefix} bytes (default "{prefix}")
  --ids-file PATH       take node IDs from PATH instead, one per line, each exactly {id} bytes;
                        the file must hold at least --nodes IDs (default: none)
  --handshake-gap MS    pause between the ID and the first data write (default {gap})
  --mode bulk|paced     bulk: write --size buffers back to back as fast as the socket takes them;
                        paced: send --size frames at --rate per node with TCP_NODELAY
                        (default {mode})
  --size BYTES          bytes per write or frame; K, M, G multiply by 1024 (default {size})
  --rate FPS            frames per second per node, --mode paced only (default {rate}); a node
                        that falls behind skips the missed frames and counts them as late
  --nodelay             set TCP_NODELAY in bulk mode too (default off)
  --duration SECONDS    stop after this long (default {duration}; without a limit when only
                        --bytes is given)
  --bytes BYTES         stop after this many data bytes across all nodes, handshakes not
                        counted; K, M, G multiply by 1024 (default: no limit)
  --threads N           I/O threads (default: the CPUs this process may use, its affinity
                        mask cut to a cgroup CPU quota; here {threads})
  --reconnect           a node whose connection fails to connect or breaks (reset, end of
                        stream, write error) dials again with the same ID after a random
                        back-off in [0, ceiling]; the ceiling starts at {firstCeiling} ms, doubles
                        with each failed attempt up to --reconnect-max, and starts over once a
                        connection has stayed up. A connection counts as up once it has lived
                        {settle} ms after its handshake, or until the run ends, since through a
                        balancer a dial succeeds even when no relay takes the node. Once the
                        --bytes are all sent, a node that breaks stays away (default off)
  --reconnect-max MS    cap of the back-off ceiling, --reconnect only (default {reconnectMax})
  --quiet               no live progress line (shown only when stderr is a terminal)
  --json                print the summary as one JSON object
  -h, --help            print this help

Summary (stdout): meshload: nodes=N connected=C bytes=B writes=W handshake_bytes=H errors=E
late=L seconds=S mb_per_s=X, where MB is 10^6 bytes. With --json: node_count, connected, bytes,
writes, handshake_bytes, errors, late, seconds, bytes_per_second.
With --reconnect, connected counts the nodes that connected at least once and errors every failed
dial and every broken connection, and the line goes on with reconnects=R away_max_seconds=A
away_p99_seconds=P nodes_away=D lost_bytes=Y (JSON members of the same names, after the others):
  reconnects        times a node that was away came back on a connection that stayed up
  away_max_seconds  the longest time a node was away, from the failure to the handshake of the
                    connection that stayed up, or to the end of the run if none did
  away_p99_seconds  the 99th percentile of those times, over every time a node was away
  nodes_away        nodes without a connection that was up at the end
  lost_bytes        data bytes written on connections that later broke; a relay may or may not
                    have counted them. Connections up at the end are closed gracefully, so the
                    relays have counted all of bytes - lost_bytes, plus whatever part of
                    lost_bytes they read before those connections broke.

Exit status: 0 all went well, 1 a connection failed or broke, 2 bad arguments. With --reconnect:
0 when every node is up at the end, 1 otherwise, 2 bad arguments.
)",
      fmt::arg("id", kIdSize), fmt::arg("addr", d.Addr), fmt::arg("nodes", d.Nodes),
      fmt::arg("maxPrefix", kMaxIdPrefix), fmt::arg("prefix", d.IdPrefix),
      fmt::arg("gap", d.HandshakeGap.count()), fmt::arg("mode", ModeName(d.Mode)),
      fmt::arg("size", d.Size), fmt::arg("rate", d.Rate),
      fmt::arg("duration", kDefaultDurationSeconds),
      fmt::arg("firstCeiling", kReconnectFirstCeiling.count()),
      fmt::arg("settle", d.ReconnectSettle.count()),
      fmt::arg("reconnectMax", d.ReconnectMax.count()),
      fmt::arg("threads", platform::UsableCPUs()));
}

// Leaves out --help and -h, which wantsHelp matches by itself. The views point at string literals
// and stay valid for the whole program.
std::vector<std::string_view> FlagNames() {
  std::vector<std::string_view> names;
  for (const auto& flag : kFlags) names.push_back(flag.name);
  return names;
}

std::string_view ModeName(SendMode mode) { return mode == SendMode::kPaced ? "paced" : "bulk"; }

// Multiplies by ten for each byte the prefix leaves free: "n" gives 10^7, and a prefix that fills
// the ID gives 1.
std::size_t IdCapacity(std::string_view prefix) {
  std::size_t capacity = 1;
  for (std::size_t i = prefix.size(); i < kIdSize; ++i) capacity *= 10;
  return capacity;
}

// The prefix must be at most kMaxIdPrefix bytes, or the subtraction leaves no digits or wraps
// around; the --id-prefix setter keeps to that.
std::vector<std::string> MakeIds(std::string_view prefix, std::size_t count) {
  const std::size_t digits = kIdSize - prefix.size();
  std::vector<std::string> ids;
  ids.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The inner braces take the width from the last argument: prefix "ab" leaves 6 digits, so
    // index 5 becomes "ab000005".
    ids.push_back(fmt::format("{}{:0{}}", prefix, i, digits));
  }
  return ids;
}

// Checks the whole file, including lines past the first `count`, so a bad or repeated ID near the
// end fails even when fewer nodes are asked for.
Result<std::vector<std::string>> ReadIdsFile(const std::string& path, std::size_t count) {
  auto content = fs::ReadFile(path);
  if (!content) return Fail(content.error());
  std::vector<std::string> ids;
  // Holds views into `content`, which outlives the set. Views into the strings of `ids` could
  // dangle when that vector grows.
  std::unordered_set<std::string_view> seen;
  std::string_view rest = *content;
  // Stops once nothing is left, so a final newline adds no empty line. A blank line elsewhere is
  // an ID of 0 bytes and is refused.
  for (std::size_t line = 1; !rest.empty(); ++line) {
    const auto end = rest.find('\n');
    // Without another newline `end` is npos, and substr then takes everything left, so the last
    // line needs no line end.
    std::string_view id = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (id.ends_with('\r')) id.remove_suffix(1);
    if (id.size() != kIdSize) {
      return Fail(Errorf("{} line {}: \"{}\" is {} bytes, not {}", path, line, log::Escape(id),
                         id.size(), kIdSize));
    }
    if (!seen.insert(id).second) {
      return Fail(Errorf("{} line {}: \"{}\" repeats an earlier ID", path, line, log::Escape(id)));
    }
    ids.emplace_back(id);
  }
  if (ids.size() < count) {
    return Fail(Errorf("{} holds {} IDs, fewer than the {} nodes", path, ids.size(), count));
  }
  // Drops the surplus so that there is exactly one ID per node, in file order.
  ids.resize(count);
  return ids;
}

}  // namespace vrx::meshload
