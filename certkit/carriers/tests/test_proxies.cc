/*
 * Runs test servers on a loopback listener. Each ServerThread accepts one connection, hands it to
 * Serve, and only then accepts the next. RelayProxy plays an HTTP CONNECT, SOCKS 4/4A or SOCKS 5
 * proxy: it records the handshake bytes and the target host under its mutex, answers, and then
 * copies bytes both ways to the target. ScriptedServer plays a list of steps, each receiving a
 * number of bytes or an HTTP header, sending a reply and perhaps closing, and records what the
 * client sent. Waits poll in 20 ms steps so that Stop is noticed, and a receive gives up after 20
 * s.
 */
#include "certkit/carriers/tests/test_proxies.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>

#include "common/base64.h"
#include "platform/unique_fd.h"

namespace velt::certkit::carriers::testing {
namespace {

constexpr int kPollMs = 20;
constexpr auto kPatience = std::chrono::seconds(20);

std::string_view Text(const std::vector<uint8_t>& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Loops over partial sends and stops silently on an error or a closed peer; MSG_NOSIGNAL keeps a
// closed peer from raising SIGPIPE.
void Send(int fd, const std::vector<uint8_t>& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

void Send(int fd, std::string_view text) {
  Send(fd, std::vector<uint8_t>(text.begin(), text.end()));
}

}  // namespace

ServerThread::ServerThread() : listener_(8) {}

ServerThread::~ServerThread() { Stop(); }

void ServerThread::Start() {
  thread_ = std::thread([this] {
    // Connections are served strictly one after another; served_ counts those whose Serve has
    // returned.
    while (!stop_.load()) {
      pollfd p{listener_.fd(), POLLIN, 0};
      if (::poll(&p, 1, kPollMs) <= 0) continue;
      // A failed accept is skipped. The connection closes when fd leaves scope after Serve
      // returns.
      UniqueFd fd(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd) continue;
      Serve(fd.get());
      ++served_;
    }
  });
}

// The subclass destructors call Stop themselves, so the thread is joined while the members their
// Serve uses still exist; the call from this destructor then finds nothing to join.
void ServerThread::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::vector<uint8_t> ServerThread::Receive(int fd, size_t size) {
  std::vector<uint8_t> out;
  const auto until = std::chrono::steady_clock::now() + kPatience;
  // Returns fewer bytes than asked when the peer closes, an error occurs, Stop is called or 20 s
  // pass.
  while (out.size() < size && !stop_.load() && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    uint8_t buffer[4096];
    // Asks for no more than is still wanted, so the bytes of a later message stay in the socket.
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, size - out.size()), 0);
    if (n <= 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

std::vector<uint8_t> ServerThread::ReceiveHeader(int fd) {
  std::vector<uint8_t> out;
  // Reads one byte at a time up to the blank line, so nothing after the header is consumed; a
  // close returns what has come so far.
  while (Text(out).find("\r\n\r\n") == std::string_view::npos) {
    const auto byte = Receive(fd, 1);
    if (byte.empty()) break;
    out.push_back(byte[0]);
  }
  return out;
}

RelayProxy::RelayProxy(Kind kind, std::string user, std::string password)
    : kind_(kind), user_(std::move(user)), password_(std::move(password)) {
  Start();
}

RelayProxy::~RelayProxy() { Stop(); }

std::vector<uint8_t> RelayProxy::handshake() const {
  std::lock_guard<std::mutex> lock(mu_);
  return handshake_;
}

std::string RelayProxy::target() const {
  std::lock_guard<std::mutex> lock(mu_);
  return target_;
}

void RelayProxy::Record(const std::vector<uint8_t>& bytes, const std::string& host) {
  std::lock_guard<std::mutex> lock(mu_);
  handshake_ = bytes;
  target_ = host;
}

void RelayProxy::Serve(int fd) {
  std::vector<uint8_t> got;
  auto take = [&](size_t n) {
    auto part = Receive(fd, n);
    got.insert(got.end(), part.begin(), part.end());
    return part;
  };
  // A zero-terminated text.
  auto take_text = [&] {
    // The terminating zero ends up in got but not in the text; a close also ends the text.
    std::string text;
    while (true) {
      const auto b = take(1);
      if (b.empty() || b[0] == 0) return text;
      text += static_cast<char>(b[0]);
    }
  };
  switch (kind_) {
    case kHttp: {
      got = ReceiveHeader(fd);
      const std::string_view header = Text(got);
      // "CONNECT host:port HTTP/1.1"
      const size_t colon = header.find(':');
      const size_t blank = header.find(' ', 8);
      if (header.substr(0, 8) != "CONNECT " || colon == std::string_view::npos ||
          blank == std::string_view::npos) {
        Record(got, "");
        return Send(fd, "HTTP/1.1 400 Bad Request\r\n\r\n");
      }
      const std::string host(header.substr(8, colon - 8));
      const int port = std::stoi(std::string(header.substr(colon + 1, blank - colon - 1)));
      // Recorded before the credentials are checked, so the test can still see a refused
      // handshake.
      Record(got, host);
      if (!user_.empty()) {
        const std::string expected =
            "Proxy-Authorization: Basic " + Base64Encode(AsBytes(user_ + ":" + password_)) + "\r\n";
        if (header.find(expected) == std::string_view::npos)
          return Send(fd, "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
      }
      Send(fd, "HTTP/1.1 200 Connection established\r\nProxy-Agent: test\r\n\r\n");
      return Relay(fd, host, static_cast<uint16_t>(port));
    }
    case kSocks4: {
      const auto head = take(8);
      if (head.size() < 8) return;
      // Bytes 2 and 3 hold the port, most significant first; bytes 4 to 7 hold the address.
      const uint16_t port = static_cast<uint16_t>(head[2] << 8 | head[3]);
      const std::string user = take_text();
      std::string host;
      // An address 0.0.0.x with x not zero marks the 4A form, in which the host name follows the
      // user id.
      if (head[4] == 0 && head[5] == 0 && head[6] == 0 && head[7] != 0) {
        host = take_text();
      } else {
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &head[4], text, sizeof text);
        host = text;
      }
      Record(got, host);
      if (!user_.empty() && user != user_)
        return Send(fd, std::vector<uint8_t>{0, 93, 0, 0, 0, 0, 0, 0});
      Send(fd, std::vector<uint8_t>{0, 90, 0, 0, 0, 0, 0, 0});
      return Relay(fd, host, port);
    }
    case kSocks5: {
      const auto greeting = take(2);
      if (greeting.size() < 2) return;
      const auto methods = take(greeting[1]);
      // Asks for user and password (method 2) when the proxy was given a user, and for no
      // authentication (0) otherwise; a client that does not list that method gets 5, 0xFF.
      const uint8_t want = user_.empty() ? 0 : 2;
      if (std::find(methods.begin(), methods.end(), want) == methods.end()) {
        Record(got, "");
        return Send(fd, std::vector<uint8_t>{5, 0xFF});
      }
      Send(fd, std::vector<uint8_t>{5, want});
      if (want == 2) {
        const auto version = take(1);
        const auto user_size = take(1);
        if (user_size.empty()) return;
        const auto user = take(user_size[0]);
        const auto password_size = take(1);
        if (password_size.empty()) return;
        const auto password = take(password_size[0]);
        const bool ok = Text(user) == user_ && Text(password) == password_;
        Send(fd, std::vector<uint8_t>{1, static_cast<uint8_t>(ok ? 0 : 1)});
        if (!ok) return Record(got, "");
      }
      const auto request = take(4);
      if (request.size() < 4) return;
      std::string host;
      // Address type 1 is four IPv4 bytes; any other type is read as a name with a one-byte
      // length.
      if (request[3] == 1) {
        const auto address = take(4);
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, address.data(), text, sizeof text);
        host = text;
      } else {
        const auto size = take(1);
        const auto name = take(size.empty() ? 0 : size[0]);
        host.assign(name.begin(), name.end());
      }
      const auto port_bytes = take(2);
      if (port_bytes.size() < 2) return;
      Record(got, host);
      Send(fd, std::vector<uint8_t>{5, 0, 0, 1, 127, 0, 0, 1, 0, 0});
      return Relay(fd, host, static_cast<uint16_t>(port_bytes[0] << 8 | port_bytes[1]));
    }
  }
}

void RelayProxy::Relay(int fd, const std::string& host, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  // Names (4A, SOCKS 5 names) are test names of the loopback.
  if (::inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1)
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  UniqueFd target(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // When the target refuses, the client's connection closes without relaying once Serve returns.
  if (::connect(target.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
  pollfd p[2] = {{fd, POLLIN, 0}, {target.get(), POLLIN, 0}};
  // Copies in both directions until either side closes or Stop is called; each read is passed on
  // whole before the next poll.
  while (!stopping()) {
    if (::poll(p, 2, kPollMs) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      uint8_t buffer[16384];
      const ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      Send(p[1 - i].fd, std::vector<uint8_t>(buffer, buffer + n));
    }
  }
}

ScriptedServer::ScriptedServer(std::vector<Step> steps) : steps_(std::move(steps)) { Start(); }

ScriptedServer::~ScriptedServer() { Stop(); }

std::vector<uint8_t> ScriptedServer::received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

void ScriptedServer::Serve(int fd) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Cleared for each connection, so received() shows only the latest one.
    received_.clear();
  }
  for (const Step& step : steps_) {
    const auto got = step.receive == kHeader ? ReceiveHeader(fd) : Receive(fd, step.receive);
    {
      std::lock_guard<std::mutex> lock(mu_);
      received_.insert(received_.end(), got.begin(), got.end());
    }
    // A step that got fewer bytes than it asked for ends the connection without sending its reply.
    if (step.receive != kHeader && got.size() < step.receive) return;
    Send(fd, step.send);
    if (step.close) return;
  }
  // Keeps the connection until the client closes it.
  while (!stopping()) {
    // After the last step the server keeps reading and recording. A step list without a close
    // therefore leaves the client waiting on its own time limit, and 20 s of silence also ends the
    // connection.
    const auto rest = Receive(fd, 1);
    if (rest.empty()) return;
    std::lock_guard<std::mutex> lock(mu_);
    received_.insert(received_.end(), rest.begin(), rest.end());
  }
}

}  // namespace velt::certkit::carriers::testing
