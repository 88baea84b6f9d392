#pragma once

// What the tests of the real executable share: starting it on free ports with a temporary home,
// and reading the addresses it chose from its startup lines.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/relay_process.h"
#include "support/temp_dir.h"

namespace vrx::test {

// The relay under test: the build's own, or the one that VRX_RELAY_UNDER_TEST names (the release
// check runs these tests against the relay unpacked from the Linux tarball).
inline std::string RelayBinary() {
  const char* given = std::getenv("VRX_RELAY_UNDER_TEST");
  return given != nullptr && *given != '\0' ? given : VRX_RELAY_BINARY;
}

// Where the relay listens, as its startup lines show it: the address given, or the port it chose
// in place of port 0 (a regular expression then).
struct Listen {
  std::string mesh = "0.0.0.0:5355";
  std::string api = "0.0.0.0:8444";
};

inline std::string escaped(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.()\[\]])"), R"(\$&)");
}

// The address as a pattern: port 0 stands for whichever port was chosen.
inline std::string shown(const std::string& address) {
  if (address.ends_with(":0")) return escaped(address.substr(0, address.size() - 1)) + "[0-9]+";
  return escaped(address);
}

// The port in "... on host:port ..." of the first message that contains `text`.
inline std::uint16_t portIn(RelayProcess& relay, const std::string& text) {
  const auto message = relay.WaitForMessage(text);
  std::smatch m;
  if (!message || !std::regex_search(*message, m, std::regex(text + R"( [^ ]*:([0-9]+))"))) {
    return 0;
  }
  return static_cast<std::uint16_t>(std::stoi(m[1]));
}

// Every test runs once on each engine of the mesh's data phase: the parameter is the value of
// --mesh-io that `start` passes.
class ProcessTest : public ::testing::TestWithParam<std::string> {
 protected:
  TempDir home;
  TempDir work;
  std::string dataDir = home / ".vrx-relay";

  // Both listeners on free loopback ports unless the test says otherwise.
  std::unique_ptr<RelayProcess> start(const Listen& at = {"127.0.0.1:0", "127.0.0.1:0"},
                                      bool withHome = true, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--mesh-listen", at.mesh,     "--api-listen",
                                     at.api,          "--mesh-io", GetParam()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args, withHome);
  }
  // Exactly the arguments given: without --mesh-io the engine is the built-in choice.
  std::unique_ptr<RelayProcess> run(const std::vector<std::string>& args, bool withHome = true) {
    return std::make_unique<RelayProcess>(RelayBinary(), withHome ? home.Path().string() : "",
                                          work.Path().string(), std::nullopt, args);
  }
  // The start line of the engine that `start` asks for, as a pattern.
  [[nodiscard]] std::string engineLine() const {
    if (GetParam() == "epoll") return "Mesh I/O engine: epoll";
    return "Mesh I/O engine: io_uring, [0-9]+ rings";
  }
};

// The start line of the built-in choice: io_uring, or epoll where the kernel refuses it.
inline const char* const kAutoEngineLine =
    R"(Mesh I/O engine: (io_uring, [0-9]+ rings|epoll \(io_uring unavailable: .+\)))";

inline std::string engineName(const ::testing::TestParamInfo<std::string>& info) {
  return info.param;
}

}  // namespace vrx::test
