#pragma once

// The few socket calls the test clients make, the same on Windows and POSIX.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vrx::test {

#ifdef _WIN32
using SocketHandle = SOCKET;
inline constexpr SocketHandle kNoSocket = INVALID_SOCKET;
#else
using SocketHandle = int;
inline constexpr SocketHandle kNoSocket = -1;
#endif

/// A new TCP socket (not inherited by child processes), or kNoSocket.
SocketHandle NewTcpSocket();
void CloseSocket(SocketHandle s);
/// The last socket call's error as text.
std::string SocketErrorText();
/// Whether the last socket call was interrupted and is worth repeating.
bool SocketInterrupted();
/// Waits until `s` is readable: 1, timed out: 0, failed: -1.
int WaitReadable(SocketHandle s, std::chrono::milliseconds timeout);
/// Bounds each blocking receive and send on `s`.
void SetSocketTimeouts(SocketHandle s, std::chrono::milliseconds timeout);
/// One send() or recv() of at most `size` bytes: the count, or -1. A send never raises SIGPIPE.
long SendSome(SocketHandle s, const char* data, std::size_t size);
long ReceiveSome(SocketHandle s, char* data, std::size_t size);
/// Connects `s` to 127.0.0.1:`port`; false on failure.
bool ConnectLoopback(SocketHandle s, std::uint16_t port);

}  // namespace vrx::test
