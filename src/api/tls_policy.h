#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace vrx::api {

/// A server TLS context with the API's protocol versions and cipher suites, and no client
/// certificates; the certificate and key are loaded into it when the server starts.
Result<std::shared_ptr<boost::asio::ssl::context>> NewTLSPolicy();

/// The version of the OpenSSL library the process runs with, such as "3.0.17".
std::string_view TLSLibraryVersion();

}  // namespace vrx::api
