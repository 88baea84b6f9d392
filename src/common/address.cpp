#include "common/address.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <charconv>

namespace vrx::net {

namespace asio = boost::asio;
using asio::ip::tcp;

Result<tcp::endpoint> ParseListenAddress(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail(Errorf("missing port in address"));
  std::string_view host = address.substr(0, colon);
  const std::string_view portText = address.substr(colon + 1);

  unsigned port = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc{} || end != portText.data() + portText.size() ||
      port > 65535) {
    return Fail(Errorf("invalid port \"{}\"", portText));
  }
  const auto portNumber = static_cast<unsigned short>(port);

  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  if (host.empty()) return tcp::endpoint(tcp::v4(), portNumber);

  boost::system::error_code parseError;
  const auto ip = asio::ip::make_address(host, parseError);
  if (!parseError) return tcp::endpoint(ip, portNumber);
  if (bracketed) return Fail(Error::FromCode(parseError));

  asio::io_context io;
  tcp::resolver resolver(io);
  boost::system::error_code resolveError;
  const auto results = resolver.resolve(std::string(host), std::string(portText), resolveError);
  if (resolveError) return Fail(Error::FromCode(resolveError));
  if (results.empty()) return Fail(Errorf("no address for host \"{}\"", host));
  return results.begin()->endpoint();
}

std::string FormatEndpoint(const tcp::endpoint& endpoint) {
  const auto ip = endpoint.address();
  if (ip.is_v6()) return "[" + ip.to_string() + "]:" + std::to_string(endpoint.port());
  return ip.to_string() + ":" + std::to_string(endpoint.port());
}

std::string ShownAddress(std::string_view address, const tcp::endpoint& bound) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos || address.substr(colon + 1) != "0") {
    return std::string(address);
  }
  return fmt::format("{}:{}", address.substr(0, colon), bound.port());
}

}  // namespace vrx::net
