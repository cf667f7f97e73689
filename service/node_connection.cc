/*
 * Opens a TCP connection to the node and carries it on a worker thread. ConnectToNode resolves the
 * address, then tries each resolved address with a non-blocking connect, bounded per address by
 * the timeout and watched by a cancel descriptor. TNodeConnector's Execute stores either the
 * socket or an errno with its text in result_, then calls on_done_. OnTerminate writes the eventfd
 * to cancel. TakeResult joins before handing the result over.
 */
#include "service/node_connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "platform/error.h"

namespace velt {
namespace {

// A zero-timeout poll only checks for a pending cancel and never blocks; a negative fd means there
// is no cancel.
bool Readable(int fd) {
  if (fd < 0) return false;
  pollfd p = {fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

}  // namespace

int ConnectToNode(const std::string& host, int port, std::chrono::milliseconds timeout,
                  int cancel_fd) {
  const std::string where = host + ":" + std::to_string(port);
  if (host.empty()) throw Error(EDESTADDRREQ, "no node address configured");
  if (port <= 0 || port > 65535) throw Error(EINVAL, "invalid node port " + std::to_string(port));
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int gai = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (gai != 0) throw Error(EHOSTUNREACH, "cannot resolve " + where + ": " + gai_strerror(gai));

  // Thrown only when no address produced a more specific errno.
  int last_error = ECONNREFUSED;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (Readable(cancel_fd)) {
      last_error = ECANCELED;
      break;
    }
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      pollfd p[2] = {{fd, POLLOUT, 0}, {cancel_fd, POLLIN, 0}};
      // A negative cancel_fd is ignored by poll().
      int n = RetryOnEintr([&] { return ::poll(p, 2, static_cast<int>(timeout.count())); });
      // poll returned but the socket is not writable, so only the cancel descriptor fired.
      if (n > 0 && p[0].revents == 0) {
        r = -1;
        errno = ECANCELED;
      } else if (n > 0) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        r = err == 0 ? 0 : -1;
        errno = err;
      } else {
        r = -1;
        // n < 0 keeps poll's own errno; n == 0 means this address used up the whole timeout.
        errno = n == 0 ? ETIMEDOUT : errno;
      }
    }
    if (r == 0) {
      // Restores blocking mode and disables Nagle before handing the socket to the session.
      int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::freeaddrinfo(list);
      return fd;
    }
    last_error = errno;
    ::close(fd);
    // A cancel ends the loop instead of trying the remaining addresses.
    if (last_error == ECANCELED) break;
  }
  ::freeaddrinfo(list);
  throw ErrnoError(last_error, "cannot connect to node", where);
}

TNodeConnector::TNodeConnector(std::string host, int port, std::function<void()> on_done,
                               std::chrono::milliseconds timeout)
    : host_(std::move(host)),
      port_(port),
      timeout_(timeout),
      on_done_(std::move(on_done)),
      cancel_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!cancel_) ThrowErrno("cannot create eventfd");
}

TNodeConnector::~TNodeConnector() { Stop(); }

// The eventfd counter stays nonzero, so this wakes the poll in progress and every later Readable
// check.
void TNodeConnector::OnTerminate() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t r = ::write(cancel_.get(), &one, sizeof one);
}

void TNodeConnector::Execute() {
  try {
    result_.socket.reset(ConnectToNode(host_, port_, timeout_, cancel_.get()));
  } catch (const Error& e) {
    // Maps code 0 to ECONNABORTED, so result_.error is nonzero on every failure.
    result_.error = e.code() != 0 ? e.code() : ECONNABORTED;
    result_.text = e.what();
  } catch (const std::exception& e) {
    result_.error = ECONNABORTED;
    result_.text = e.what();
  }
  // Runs on the worker thread, after result_ is complete.
  if (on_done_) on_done_();
}

TNodeConnector::Result TNodeConnector::TakeResult() {
  // Joins first, so the worker has finished writing result_ before it is moved.
  Join();
  return std::move(result_);
}

}  // namespace velt
