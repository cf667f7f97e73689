/*
 * Owns the node's listening socket and runs each accepted client on its own thread with a
 * TNodeSession. Listen() must come first, because it stores the listener that Run() polls. Run()
 * accepts connections and reaps threads whose finished flag the session thread has set. When the
 * stop descriptor is readable, it terminates, wakes and joins every remaining session.
 */
#include "tools/veltnode/node_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/error.h"

namespace velt {

TNodeServer::TNodeServer(TNodeContext& context) : context_(context) {}

TNodeServer::~TNodeServer() = default;

uint16_t TNodeServer::Listen() {
  const TNodeOptions& options = context_.options;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string port = std::to_string(options.listen_port);
  // AI_PASSIVE with AI_NUMERICSERV resolves the configured address for binding with the port as
  // text; only the first result is used.
  int rc = ::getaddrinfo(options.listen_address.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    throw Error(EINVAL, "cannot resolve " + options.listen_address + ": " + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  UniqueFd fd(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) ThrowErrno("cannot create a socket");
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd.get(), found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd.get(), 64) != 0) {
    ThrowErrno("cannot listen on", options.listen_address + ":" + port);
  }
  listener_ = std::move(fd);
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
    ThrowErrno("getsockname");
  // The port is read back from the bound socket, so port 0 reports the one the kernel picked; the
  // family decides which sockaddr layout holds it.
  return ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

void TNodeServer::Run(int stop_fd) {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    // The 500 ms timeout lets Reap run even when no client connects, so ended threads are joined
    // without waiting for traffic.
    int ready = RetryOnEintr([&] { return ::poll(fds, 2, 500); });
    if (ready < 0) ThrowErrno("cannot poll");
    // The stop descriptor wins over a pending connection in the same round.
    if (fds[1].revents != 0) break;
    if (fds[0].revents & POLLIN) Accept();
    Reap();
  }
  context_.log.Write(kLogInf, "Stopping");
  listener_.reset();
  for (auto& c : connections_) {
    c.session->Terminate();
    // A session blocked in a write to a client that reads nothing wakes up
    // at once. No socket is opened any more, so the descriptor is still the
    // session's or already closed (shutdown then fails harmlessly).
    if (!c.finished->load()) {
      int fd = c.session->socket_fd();
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
  }
  for (auto& c : connections_) c.thread.join();
  connections_.clear();
  context_.log.Write(kLogInf, "Stopped");
}

void TNodeServer::Accept() {
  int fd = RetryOnEintr([&] { return ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC); });
  if (fd < 0) {
    context_.log.Write(kLogErr, std::string("accept: ") + std::strerror(errno));
    return;
  }
  // A command block and its data go out as two writes; without this the
  // second waits for the peer's delayed acknowledgement of the first.
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::shared_ptr<TNodeSession> session;
  try {
    session = std::make_shared<TNodeSession>(fd, context_);
  } catch (const std::exception& e) {
    context_.log.Write(kLogErr, std::string("Cannot start a session: ") + e.what());
    return;
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The lambda holds its own shared_ptr copies, so the session and the flag outlive an erase from
  // connections_. Every exception is caught, so the thread always reaches the finished store.
  std::thread thread([session, finished, &log = context_.log] {
    try {
      session->Execute();
    } catch (const std::exception& e) {
      try {
        log.Write(kLogErr, "Session of " +
                               (session->participant().empty() ? "?" : session->participant()) +
                               " ended: " + e.what());
      } catch (...) {
      }
    } catch (...) {
    }
    finished->store(true);
  });
  connections_.push_back({std::move(session), std::move(thread), std::move(finished)});
}

// Joins only threads whose flag is set, so each join returns promptly and live sessions never
// block Run.
void TNodeServer::Reap() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace velt
