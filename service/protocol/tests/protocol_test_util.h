// Helpers of the protocol tests: a connected loopback TCP pair, a session
// log in the test's temporary directory with a fixed clock (so that the
// day's file never changes under a test), and the lines written to it.
#ifndef VELT_SERVICE_PROTOCOL_TESTS_PROTOCOL_TEST_UTIL_H_
#define VELT_SERVICE_PROTOCOL_TESTS_PROTOCOL_TEST_UTIL_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <string>
#include <vector>

#include "common/event_logging.h"
#include "platform/files.h"
#include "platform/tests/temp_dir.h"

namespace velt::testing {

// Two ends of one TCP connection over 127.0.0.1. Ends still held are closed
// by the destructor; Release() hands one over.
class LoopbackPair {
 public:
  LoopbackPair() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("loopback listener failed");
    }
    client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client_ < 0 || ::connect(client_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
      throw std::runtime_error("loopback connect failed");
    }
    peer_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    if (peer_ < 0) throw std::runtime_error("loopback accept failed");
  }
  ~LoopbackPair() {
    if (client_ >= 0) ::close(client_);
    if (peer_ >= 0) ::close(peer_);
  }
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;

  // The client end, now owned by the caller.
  int ReleaseClient() { return std::exchange(client_, -1); }
  int peer() const { return peer_; }
  void ClosePeer() {
    if (peer_ >= 0) ::close(std::exchange(peer_, -1));
  }

 private:
  int client_ = -1;
  int peer_ = -1;
};

inline void SendAll(int fd, const void* data, size_t size) {
  auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("peer send failed");
    p += n;
    size -= static_cast<size_t>(n);
  }
}

inline void SendAll(int fd, const std::vector<uint8_t>& data) {
  SendAll(fd, data.data(), data.size());
}

// Exactly `size` bytes, or fewer when the other end closed.
inline std::vector<uint8_t> ReceiveExactly(int fd, size_t size) {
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

struct LogLine {
  std::string level;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

// A "comm" log in `dir`, written with a fixed clock and its locks in `dir`.
inline std::unique_ptr<TEventLogging> MakeTestLog(const TempDir& dir) {
  auto noon = std::chrono::system_clock::from_time_t(1700000000);
  auto log = std::make_unique<TEventLogging>(
      dir / "Logs/comm", "comm", [noon] { return noon; }, dir / "Locks");
  log->EnableDebug();
  return log;
}

// Level and text of every event line of the log's file (the separator
// lines are left out).
inline std::vector<LogLine> ReadLog(const TEventLogging& log) {
  std::vector<LogLine> lines;
  std::string text = ReadFile(log.CurrentFile());
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    std::string line = text.substr(start, end - start);
    // "hh:nn:ss:zzz | LVL | %5d | text"
    size_t first = line.find(" | ");
    if (first == std::string::npos) continue;
    size_t second = line.find(" | ", first + 3);
    size_t third = line.find(" | ", second + 3);
    if (second == std::string::npos || third == std::string::npos) continue;
    lines.push_back({line.substr(first + 3, second - first - 3), line.substr(third + 3)});
  }
  return lines;
}

inline bool HasLine(const std::vector<LogLine>& lines, const LogLine& wanted) {
  for (const auto& l : lines) {
    if (l == wanted) return true;
  }
  return false;
}

}  // namespace velt::testing

#endif  // VELT_SERVICE_PROTOCOL_TESTS_PROTOCOL_TEST_UTIL_H_
