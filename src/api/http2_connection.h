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

/// Serves HTTP/2 on a connection whose TLS handshake chose "h2", until either side ends it, a
/// time-out cuts it, or the calling task is cancelled (a graceful stop: GOAWAY, and the streams
/// in progress finish). Each request runs `handler` on a task of its own. `idle` counts the
/// connection while it has no open stream. True when the connection ended in good order and
/// the TLS close is due.
boost::asio::awaitable<bool> ServeHttp2(TlsStream& stream, const std::string& remoteAddr,
                                        const Handler& handler,
                                        const config::HTTPSettings& settings,
                                        std::atomic<std::size_t>& idle);

}  // namespace vrx::api
