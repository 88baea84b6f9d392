#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vrx::meshload {

/// The relay takes exactly this many handshake bytes as the node ID.
inline constexpr std::size_t kIdSize = 8;
/// At least one digit must remain for the index.
inline constexpr std::size_t kMaxIdPrefix = kIdSize - 1;

/// The run length when neither --duration nor --bytes is given.
inline constexpr double kDefaultDurationSeconds = 10;

/// The first back-off ceiling of a reconnecting node; each failed attempt doubles it.
inline constexpr std::chrono::milliseconds kReconnectFirstCeiling{100};

enum class SendMode { kBulk, kPaced };

/// "bulk" or "paced", as the --mode flag spells it.
std::string_view ModeName(SendMode mode);

/// One run's settings, validated: a parsed Options is ready to run as it is.
struct Options {
  std::string Addr = "127.0.0.1:5355";
  boost::asio::ip::tcp::endpoint Endpoint;  ///< Addr resolved
  std::size_t Nodes = 1;
  std::string IdPrefix = "n";
  std::string IdsFile;
  std::vector<std::string> Ids;  ///< one per node, kIdSize bytes each, distinct
  std::chrono::milliseconds HandshakeGap{20};
  SendMode Mode = SendMode::kBulk;
  std::size_t Size = 65536;               ///< bytes per write (bulk) or per frame (paced)
  double Rate = 100;                      ///< frames per second per node (paced)
  bool NoDelay = false;                   ///< always on in paced mode
  std::optional<double> DurationSeconds;  ///< no time limit when unset
  std::optional<std::uint64_t> Bytes;     ///< data bytes across all nodes; no limit when unset
  unsigned Threads = 1;
  bool Reconnect = false;  ///< a node whose connection fails or breaks dials again
  std::chrono::milliseconds ReconnectMax{2000};  ///< the back-off ceiling's cap
  /// How long a connection must live after its handshake to count as up: through a balancer a
  /// dial succeeds even when nobody is behind it. Not a flag; the tests shorten it.
  std::chrono::milliseconds ReconnectSettle{1000};
  bool Quiet = false;
  bool Json = false;
  bool Help = false;
};

/// Parses the command line (without the program name). Errors name the flag and what is wrong.
Result<Options> ParseArgs(std::span<const std::string_view> args);

/// The --help text: every flag with its default.
std::string Usage();

/// Every flag the parser knows, each with its leading "--".
std::vector<std::string_view> FlagNames();

/// How many distinct IDs `prefix` leaves room for: 10 to the number of digits after it.
std::size_t IdCapacity(std::string_view prefix);

/// `prefix` followed by the zero-padded index, for indexes 0..count-1; count <= IdCapacity.
std::vector<std::string> MakeIds(std::string_view prefix, std::size_t count);

/// The first `count` IDs of a file with one ID per line; every line must hold exactly kIdSize
/// bytes after its line end ("\n" or "\r\n") is stripped, and no ID may repeat.
Result<std::vector<std::string>> ReadIdsFile(const std::string& path, std::size_t count);

}  // namespace vrx::meshload
