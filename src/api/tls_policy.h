#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "base/error.h"

namespace vrx::api {

/// A server TLS context with the API's protocol versions and cipher suites, and no client
/// certificates; the certificate and key are loaded into it when the server starts.
Result<std::shared_ptr<boost::asio::ssl::context>> NewTLSPolicy();

}  // namespace vrx::api
