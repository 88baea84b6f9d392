#include "support/mesh_client.h"

#include <array>
#include <stdexcept>
#include <utility>

#include "support/socket.h"

namespace vrx::test {

namespace {
[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + SocketErrorText());
}
}  // namespace

MeshClient::MeshClient() {
  fd_ = NewTcpSocket();
  if (fd_ == kNoSocket) fail("socket");
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

MeshClient::MeshClient(std::uint16_t port) : MeshClient() { Connect(port); }

void MeshClient::Connect(std::uint16_t port) {
  if (!ConnectLoopback(fd_, port)) {
    const std::string why = SocketErrorText();
    CloseSocket(fd_);
    fd_ = kNoSocket;
    throw std::runtime_error("connect: " + why);
  }
}

MeshClient::~MeshClient() { Close(); }

MeshClient::MeshClient(MeshClient&& other) noexcept
    : fd_(std::exchange(other.fd_, kNoSocket)), received_(other.received_) {}

void MeshClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const long n = SendSome(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (SocketInterrupted()) continue;
      fail("send");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool MeshClient::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::array<char, 4096> buf{};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int r = WaitReadable(fd_, left);
    if (r < 0 && SocketInterrupted()) continue;
    if (r <= 0) return false;
    const long n = ReceiveSome(fd_, buf.data(), buf.size());
    if (n <= 0) return true;  // end of stream or reset: closed either way
    received_ += static_cast<std::size_t>(n);
  }
}

bool MeshClient::StaysOpen(std::chrono::milliseconds quiet) { return !WaitClosed(quiet); }

std::string MeshClient::LocalAddress() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  std::array<char, INET_ADDRSTRLEN> text{};
  ::inet_ntop(AF_INET, &addr.sin_addr, text.data(), text.size());
  return std::string(text.data()) + ":" + std::to_string(ntohs(addr.sin_port));
}

void MeshClient::Close() {
  if (fd_ != kNoSocket) CloseSocket(fd_);
  fd_ = kNoSocket;
}

}  // namespace vrx::test
