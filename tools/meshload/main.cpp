// meshload: simulated mesh nodes streaming data to a relay, for operators and benchmarks.
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string_view>
#include <vector>

#include "meshload/engine.h"
#include "meshload/options.h"

namespace {

std::atomic<bool> gInterrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// The first Ctrl-C ends the run with a summary; a second one kills, should the end hang.
extern "C" void onInterrupt(int signal) {
  gInterrupted.store(true);
  std::signal(signal, SIG_DFL);
}

void installSignalHandlers() {
  std::signal(SIGINT, onInterrupt);
  std::signal(SIGTERM, onInterrupt);
  // A relay that resets a connection must cost that node only, not the process.
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv) {
  namespace ml = vrx::meshload;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const auto options = ml::ParseArgs(args);
  if (!options) {
    fmt::print(stderr, "meshload: {}\nRun \"meshload --help\" for the flags.\n", options.error());
    return 2;
  }
  if (options->Help) {
    fmt::print("{}", ml::Usage());
    return 0;
  }
  installSignalHandlers();

  ml::RunHooks hooks;
  hooks.Interrupt = &gInterrupted;
  bool drewProgress = false;
  ml::Progress previous;
  if (!options->Quiet && ::isatty(STDERR_FILENO) == 1) {
    hooks.OnProgress = [&](const ml::Progress& now) {
      fmt::print(stderr, "\r{}\x1b[K", ml::FormatProgress(now, previous, options->Nodes));
      std::fflush(stderr);
      previous = now;
      drewProgress = true;
    };
  }

  const ml::Report report = ml::RunLoad(*options, hooks);
  if (drewProgress) fmt::print(stderr, "\r\x1b[K");
  for (const auto& line : report.ErrorSamples) fmt::print(stderr, "meshload: {}\n", line);
  if (report.Errors > report.ErrorSamples.size()) {
    fmt::print(stderr, "meshload: ... and {} more errors\n",
               report.Errors - report.ErrorSamples.size());
  }
  fmt::print("{}\n", options->Json ? ml::FormatJson(report) : ml::FormatSummary(report));
  return ml::ExitStatus(report);
}
