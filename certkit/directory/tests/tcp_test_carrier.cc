/*
 * Implements the test carrier over one blocking IPv4 TCP socket held in fd_, where each call
 * returns 0 on success and kFailed otherwise. Connect closes any earlier socket first, and
 * WriteData and ReadData loop until the whole span is sent or filled.
 */
#include "certkit/directory/tests/tcp_test_carrier.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace velt::certkit::ldap {

int TcpTestCarrier::Connect(const std::string& host, const std::string& port, int timeout_ms) {
  Disconnect();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return kFailed;
  // std::stoi throws on a port with no leading digits instead of returning kFailed.
  const int number = std::stoi(port);
  if (number <= 0 || number > 65535) return kFailed;
  address.sin_port = htons(static_cast<uint16_t>(number));
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return kFailed;
  // The timeout becomes seconds and microseconds, 2500 ms giving {2, 500000}; it bounds each
  // blocking receive and send.
  timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    Disconnect();
    return kFailed;
  }
  return 0;
}

int TcpTestCarrier::WriteData(std::span<const uint8_t> message) {
  if (fd_ < 0) return kFailed;
  while (!message.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; a timeout also
    // gives n < 0 and ends in kFailed.
    const ssize_t n = ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return kFailed;
    message = message.subspan(static_cast<size_t>(n));
  }
  return 0;
}

int TcpTestCarrier::ReadData(std::span<uint8_t> out) {
  if (fd_ < 0) return kFailed;
  while (!out.empty()) {
    const ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // n == 0 means the peer closed before out was full, which counts as failure.
    if (n <= 0) return kFailed;
    out = out.subspan(static_cast<size_t>(n));
  }
  return 0;
}

void TcpTestCarrier::Disconnect() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting fd_ lets Connect and the destructor call this again without closing the socket
  // twice.
  fd_ = -1;
}

}  // namespace velt::certkit::ldap
