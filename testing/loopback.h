// TCP on 127.0.0.1 for tests that play the other end of a connection: a
// listener on a free port, a connected pair, and whole sends and receives on
// a plain socket.
#ifndef VELT_TESTING_LOOPBACK_H_
#define VELT_TESTING_LOOPBACK_H_

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace velt::testing {

// A socket listening on 127.0.0.1 at a port the kernel picked; closed by the
// destructor. Throws std::runtime_error when it cannot listen.
class LoopbackListener {
 public:
  // `receive_buffer`, when positive, is set as SO_RCVBUF before listening,
  // so that accepted connections start with it.
  explicit LoopbackListener(int backlog = 1, int receive_buffer = 0);
  ~LoopbackListener();
  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&&) = delete;

  int fd() const { return fd_; }
  int port() const { return port_; }
  // Ends an accept() another thread is blocked in.
  void Shutdown();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port of 127.0.0.1 that nobody listens on (bound, read and closed again).
int FreeLoopbackPort();

// Two ends of one TCP connection over 127.0.0.1. Ends still held are closed
// by the destructor; ReleaseClient() hands one over. Throws
// std::runtime_error when the connection cannot be made.
class LoopbackPair {
 public:
  LoopbackPair();
  ~LoopbackPair();
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;

  // The client end, now owned by the caller.
  int ReleaseClient() { return std::exchange(client_, -1); }
  int peer() const { return peer_; }
  void ClosePeer();

 private:
  int client_ = -1;
  int peer_ = -1;
};

// Sends all of `data`; throws std::runtime_error when the socket fails.
void SendAll(int fd, const void* data, size_t size);
void SendAll(int fd, const std::vector<uint8_t>& data);

// Exactly `size` bytes, or fewer when the other end closed (or a receive
// time-out of the socket passed).
std::vector<uint8_t> ReceiveExactly(int fd, size_t size);

}  // namespace velt::testing

#endif  // VELT_TESTING_LOOPBACK_H_
