#include "testing/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace velt::testing {

namespace {

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

}  // namespace

LoopbackListener::LoopbackListener(int backlog, int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && receive_buffer > 0)
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in address = LoopbackAddress(0);
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(fd_, backlog) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

void LoopbackListener::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

int FreeLoopbackPort() { return LoopbackListener().port(); }

LoopbackPair::LoopbackPair() {
  LoopbackListener listener;
  sockaddr_in address = LoopbackAddress(listener.port());
  client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client_ < 0 ||
      ::connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (client_ >= 0) ::close(client_);
    throw std::runtime_error("loopback connect failed");
  }
  peer_ = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  if (peer_ < 0) {
    ::close(client_);
    throw std::runtime_error("loopback accept failed");
  }
}

LoopbackPair::~LoopbackPair() {
  if (client_ >= 0) ::close(client_);
  if (peer_ >= 0) ::close(peer_);
}

void LoopbackPair::ClosePeer() {
  if (peer_ >= 0) ::close(std::exchange(peer_, -1));
}

void SendAll(int fd, const void* data, size_t size) {
  auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("peer send failed");
    p += n;
    size -= static_cast<size_t>(n);
  }
}

void SendAll(int fd, const std::vector<uint8_t>& data) { SendAll(fd, data.data(), data.size()); }

std::vector<uint8_t> ReceiveExactly(int fd, size_t size) {
  std::vector<uint8_t> data(size);
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::recv(fd, data.data() + got, size - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return data;
}

}  // namespace velt::testing
