#include "support/socket.h"

#include <algorithm>
#include <cstring>

#ifdef _WIN32
#include <mutex>
#endif

namespace vrx::test {

#ifdef _WIN32

SocketHandle NewTcpSocket() {
  // Asio starts Winsock too, but a test may open a socket before any io_context exists.
  static std::once_flag started;
  std::call_once(started, [] {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  const SocketHandle s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s;
}

void CloseSocket(SocketHandle s) { ::closesocket(s); }

std::string SocketErrorText() { return "winsock error " + std::to_string(::WSAGetLastError()); }

bool SocketInterrupted() { return ::WSAGetLastError() == WSAEINTR; }

int WaitReadable(SocketHandle s, std::chrono::milliseconds timeout) {
  WSAPOLLFD p{s, POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, static_cast<int>(timeout.count()));
}

long SendSome(SocketHandle s, const char* data, std::size_t size) {
  return ::send(s, data, static_cast<int>(std::min<std::size_t>(size, 1U << 30U)), 0);
}

long ReceiveSome(SocketHandle s, char* data, std::size_t size) {
  return ::recv(s, data, static_cast<int>(std::min<std::size_t>(size, 1U << 30U)), 0);
}

void SetSocketTimeouts(SocketHandle s, std::chrono::milliseconds timeout) {
  const auto ms = static_cast<DWORD>(timeout.count());
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

#else

SocketHandle NewTcpSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

void CloseSocket(SocketHandle s) { ::close(s); }

std::string SocketErrorText() { return std::strerror(errno); }

bool SocketInterrupted() { return errno == EINTR; }

int WaitReadable(SocketHandle s, std::chrono::milliseconds timeout) {
  pollfd p{s, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count()));
}

long SendSome(SocketHandle s, const char* data, std::size_t size) {
  return ::send(s, data, size, MSG_NOSIGNAL);
}

long ReceiveSome(SocketHandle s, char* data, std::size_t size) { return ::recv(s, data, size, 0); }

void SetSocketTimeouts(SocketHandle s, std::chrono::milliseconds timeout) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  timeval tv{
      .tv_sec = seconds.count(),
      .tv_usec = std::chrono::duration_cast<std::chrono::microseconds>(timeout - seconds).count()};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

#endif

bool ConnectLoopback(SocketHandle s, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace vrx::test
