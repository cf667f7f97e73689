// Proxies for the carrier tests, each a thread serving 127.0.0.1 at a port
// the kernel picked, one connection at a time:
// - RelayProxy speaks HTTP CONNECT, SOCKS 4/4A or SOCKS 5 as a proxy does,
//   optionally asking for a user name and password, connects to the target
//   it is given and relays bytes both ways; it keeps the handshake bytes it
//   received, so that tests compare them byte for byte.
// - ScriptedServer plays fixed steps (receive N bytes or an HTTP header,
//   then send fixed bytes) on each connection, keeping what it received,
//   for the proxy error texts and the PKI transfer framing.
// Both stop and join in their destructors.
#ifndef VELT_CERTKIT_CARRIERS_TESTS_TEST_PROXIES_H_
#define VELT_CERTKIT_CARRIERS_TESTS_TEST_PROXIES_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/loopback.h"

namespace velt::certkit::carriers::testing {

class ServerThread {
 public:
  ServerThread();
  virtual ~ServerThread();
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  int port() const { return listener_.port(); }
  // Connections served to their end so far.
  int served() const { return served_.load(); }

 protected:
  // Starts the accept loop; derived constructors call it last.
  void Start();
  // Stops and joins; derived destructors call it first.
  void Stop();
  virtual void Serve(int fd) = 0;
  // Receives exactly `size` bytes (fewer when the peer closed or stop came).
  std::vector<uint8_t> Receive(int fd, size_t size);
  // Receives up to and including the first empty line.
  std::vector<uint8_t> ReceiveHeader(int fd);
  bool stopping() const { return stop_.load(); }

 private:
  velt::testing::LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::thread thread_;
};

class RelayProxy final : public ServerThread {
 public:
  enum Kind { kHttp, kSocks4, kSocks5 };
  // With a non-empty `user` the proxy asks for these credentials.
  explicit RelayProxy(Kind kind, std::string user = {}, std::string password = {});
  ~RelayProxy() override;

  // The handshake bytes received on the last connection.
  std::vector<uint8_t> handshake() const;
  // The target host text the last connection asked for.
  std::string target() const;

 private:
  void Serve(int fd) override;
  // Connects to 127.0.0.1 (or `host` when dotted) and relays until a side closes.
  void Relay(int fd, const std::string& host, uint16_t port);
  void Record(const std::vector<uint8_t>& bytes, const std::string& host);

  const Kind kind_;
  const std::string user_;
  const std::string password_;
  mutable std::mutex mu_;
  std::vector<uint8_t> handshake_;  // Guarded by mu_.
  std::string target_;              // Guarded by mu_.
};

class ScriptedServer final : public ServerThread {
 public:
  struct Step {
    // Bytes to receive before answering; kHeader: up to the empty line.
    size_t receive = 0;
    std::vector<uint8_t> send;
    // Closes the connection after sending.
    bool close = false;
  };
  static constexpr size_t kHeader = static_cast<size_t>(-1);
  explicit ScriptedServer(std::vector<Step> steps);
  ~ScriptedServer() override;

  // Everything received on the last connection.
  std::vector<uint8_t> received() const;

 private:
  void Serve(int fd) override;

  const std::vector<Step> steps_;
  mutable std::mutex mu_;
  std::vector<uint8_t> received_;  // Guarded by mu_.
};

}  // namespace velt::certkit::carriers::testing

#endif  // VELT_CERTKIT_CARRIERS_TESTS_TEST_PROXIES_H_
