#pragma once

#include <boost/asio/error.hpp>
#include <string>

namespace vrx::test {

/// The system's text for a socket error, as the relay reports it: "Address already in use" on
/// Linux, Windows' own sentence there (and "Unknown error (10048)" under wine, which has no texts
/// for socket errors).
inline std::string SystemText(boost::asio::error::basic_errors code) {
  return boost::system::error_code(code).message();
}

}  // namespace vrx::test
