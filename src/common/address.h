#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vrx::net {

/// Parses a listen address "host:port": the host is an IPv4 literal, an IPv6 literal in brackets,
/// a name to resolve, or empty for every IPv4 address; the port is 0-65535.
Result<boost::asio::ip::tcp::endpoint> ParseListenAddress(std::string_view address);

/// "address:port" with an IPv6 address in brackets: how peers appear in records and logs.
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);

/// A listen address as the logs show it once bound: as it was given, except that port 0 becomes
/// the port the system chose.
std::string ShownAddress(std::string_view address, const boost::asio::ip::tcp::endpoint& bound);

}  // namespace vrx::net
