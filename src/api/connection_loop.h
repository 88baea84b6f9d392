#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <string>

#include "api/http.h"
#include "api/tls_socket.h"
#include "config/settings.h"

namespace vrx::api {

/// A connection's TLS: without buffers of its own, so that an idle connection holds next to
/// nothing.
using TlsStream = TlsSocket;

/// The protocol a connection's TLS handshake chose.
enum class Protocol { Http1, Http2 };

/// Serves one protocol on a connection past its TLS handshake, until either side ends it, a
/// time-out cuts it, or the calling task is cancelled: a graceful stop, after which the requests
/// in progress finish and no new one starts. Both protocols go through the same loop: one timer
/// for the session's next deadline, one drain, and one boundary for a handler that throws (its
/// request is answered with the server's own 500, it is logged once, and the connection closes
/// after the requests under way). `idle` counts the connection while it waits for a request.
/// True when the connection ended in good order and the TLS close is due.
boost::asio::awaitable<bool> ServeConnection(Protocol protocol, TlsStream& stream,
                                             const std::string& remoteAddr, const Handler& handler,
                                             const config::HTTPSettings& settings,
                                             std::atomic<std::size_t>& idle);

}  // namespace vrx::api
