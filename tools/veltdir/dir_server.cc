/*
 * Implements the listeners and the per-connection loop. Run polls the stop descriptor and both
 * listeners, Accept hands each admitted socket to a thread running Serve, and Reap joins the
 * threads whose Connection::done is set. Serve keeps the received bytes in `in` and cuts one
 * framed message at a time off its front. It answers store selections itself, passes every other
 * message to a TLDS of its own, and drains that object's queued responses with SendAll. WaitFor
 * splits every socket wait into kPollMs slices, so stopping_ and the deadlines are checked between
 * them.
 */
#include "tools/veltdir/dir_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <vector>

#include "certkit/directory/ber.h"
#include "certkit/directory/ldap_result.h"
#include "certkit/directory/store_selection.h"
#include "certkit/directory/tlds.h"
#include "platform/error.h"
#include "tools/veltdir/peer_check.h"

namespace velt {
namespace {

using certkit::ldap::kMaxMessageSize;

// Up to 64 KiB are read per recv; a message may span several reads, appended to `in` until the
// header's total_size is there.
constexpr size_t kReceiveChunk = 64 * 1024;
// Tag of an LDAP unbind request; Serve ends the connection once such a message has been processed.
constexpr uint8_t kUnbindRequest = 0x42;

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events`; false when the server stops, the
// socket fails or `deadline` passes first.
bool WaitFor(int fd, short events, const std::atomic<bool>& stopping, Clock::time_point deadline) {
  // Polling in kPollMs slices lets a set stopping_ or a passed deadline be noticed within about
  // 200 ms, even on a silent socket.
  while (!stopping.load() && Clock::now() < deadline) {
    pollfd p{fd, events, 0};
    const int n = RetryOnEintr([&] { return ::poll(&p, 1, TDirServer::kPollMs); });
    if (n < 0) return false;
    // Any revents, POLLERR or POLLHUP included, count as ready; the following send or recv then
    // reports the failure.
    if (n > 0) return true;
  }
  return false;
}

// Writes all of `data` to the non-blocking socket, waiting before each write; MSG_NOSIGNAL makes a
// closed peer an error instead of a SIGPIPE.
bool SendAll(int fd, std::span<const uint8_t> data, const std::atomic<bool>& stopping,
             Clock::time_point deadline) {
  while (!data.empty()) {
    if (!WaitFor(fd, POLLOUT, stopping, deadline)) return false;
    const ssize_t n =
        RetryOnEintr([&] { return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL); });
    // Readiness can still meet a full buffer; wait again.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    // A partial write keeps the rest: 100 of 300 bytes sent leaves 200 for the next round.
    data = data.subspan(static_cast<size_t>(n));
  }
  return true;
}

// The protocol operation tag of a whole LDAPMessage, 0 when it has none.
uint8_t OperationOf(std::span<const uint8_t> message) {
  auto r = certkit::ldap::BerReader(message);
  auto m = r.Enter(der::kSequence);
  // Enters the outer SEQUENCE and skips the message ID, so the next tag is the protocol
  // operation's.
  if (!m || !m->ReadAny()) return 0;
  const auto tag = m->PeekTag();
  return tag ? *tag : 0;
}

}  // namespace

TDirServer::TDirServer(std::string root, std::string base, Limits limits)
    : root_(std::move(root)), base_(std::move(base)), limits_(limits) {}

TDirServer::~TDirServer() {
  // Set before joining, so each connection's wait ends within kPollMs and its thread returns.
  stopping_ = true;
  Reap(/*all=*/true);
  if (local_) ::unlink(local_path_.c_str());
}

uint16_t TDirServer::ListenTcp(const std::string& address, uint16_t port) {
  const std::string where = address + ":" + std::to_string(port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1)
    throw Error(EINVAL, "not an IPv4 address: " + address);
  tcp_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!tcp_) ThrowErrno("cannot create a socket for", where);
  // SO_REUSEADDR lets a restart bind a port whose earlier connections linger in TIME_WAIT; its
  // failure is ignored.
  const int one = 1;
  ::setsockopt(tcp_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(tcp_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    ThrowErrno("cannot listen on", where);
  if (::listen(tcp_.get(), 16) != 0) ThrowErrno("cannot listen on", where);
  socklen_t len = sizeof addr;
  // Reads the bound address back, so a port of 0 yields the one the system chose.
  if (::getsockname(tcp_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    ThrowErrno("cannot read the address of", where);
  return ntohs(addr.sin_port);
}

void TDirServer::ListenLocal(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed addr supplies the terminating NUL, so the path must be shorter than sun_path: at
  // most 107 bytes where sun_path holds 108.
  if (path.empty() || path.size() >= sizeof addr.sun_path)
    throw Error(EINVAL, "local socket path too long: " + path);
  path.copy(addr.sun_path, path.size());
  // A socket left by an earlier run is replaced; anything else is kept.
  struct stat st {};
  // lstat does not follow links, so a symbolic link at `path` counts as not a socket and is left
  // in place.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) throw Error(EEXIST, "not a socket, left alone: " + path);
    if (::unlink(path.c_str()) != 0) ThrowErrno("cannot replace", path);
  }
  local_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!local_) ThrowErrno("cannot create a socket for", path);
  if (::bind(local_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    ThrowErrno("cannot listen on", path);
  // Recorded right after bind, so the destructor removes the file even when chmod or listen below
  // throws.
  local_path_ = path;
  if (::chmod(path.c_str(), 0660) != 0) ThrowErrno("cannot set the mode of", path);
  if (::listen(local_.get(), 16) != 0) ThrowErrno("cannot listen on", path);
}

void TDirServer::Reap(bool all) {
  for (auto it = connections_.begin(); it != connections_.end();) {
    // A thread is joined before its Connection is destroyed; with `all` a running one is joined
    // too, and it ends within kPollMs once stopping_ is set.
    if (all || (*it)->done.load()) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void TDirServer::Run(int stop_fd) {
  while (!stopping_.load()) {
    // A listener that was never opened holds -1, which poll skips, so the loop serves TCP, the
    // local socket or both.
    pollfd p[3] = {{stop_fd, POLLIN, 0}, {tcp_.get(), POLLIN, 0}, {local_.get(), POLLIN, 0}};
    const int n = RetryOnEintr([&] { return ::poll(p, 3, kPollMs); });
    if (n < 0) ThrowErrno("cannot wait for connections");
    // Reaping on every pass, at least every kPollMs, keeps finished threads out of the
    // kMaxConnections count.
    Reap(/*all=*/false);
    // Any event on the stop descriptor, even an error, ends accepting.
    if (p[0].revents != 0) break;
    if ((p[1].revents & POLLIN) != 0) Accept(tcp_.get(), /*local=*/false);
    if ((p[2].revents & POLLIN) != 0) Accept(local_.get(), /*local=*/true);
  }
  stopping_ = true;
  Reap(/*all=*/true);
}

void TDirServer::Accept(int listener, bool local) {
  // SOCK_NONBLOCK means Serve's recv and send never block; they wait through WaitFor and its
  // deadlines.
  UniqueFd client(RetryOnEintr(
      [&] { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }));
  if (!client) return;
  if (local) {
    const auto peer = PeerOf(client.get());
    // A refused or unidentified peer is closed by `client`'s destructor before any byte is read.
    if (!peer || !PeerMayConnect(*peer, ::geteuid(), VeltGroupId())) {
      std::cerr << "veltdir: local connection refused (uid "
                << (peer ? std::to_string(peer->uid) : std::string("unknown")) << ")\n";
      return;  // closed
    }
  }
  // At 64 connections a new client is closed unserved, after the peer check has already run.
  if (connections_.size() >= static_cast<size_t>(kMaxConnections)) return;  // closed
  auto c = std::make_unique<Connection>();
  Connection* raw = c.get();
  const int fd = client.release();
  // The thread holds the raw Connection pointer; the Connection stays in connections_ until Reap
  // has joined this thread.
  c->thread = std::thread([this, fd, raw] { Serve(fd, raw); });
  connections_.push_back(std::move(c));
}

int TDirServer::SelectionResult(const std::string& topic) const {
  if (!certkit::ldap::IsStoreTopic(topic)) {
    std::cerr << "veltdir: a selection of an unknown store refused\n";
    return certkit::ldap::kProtocolError;
  }
  if (topic_ && *topic_ != topic) {
    std::cerr << "veltdir: a selection of the store " << topic << " refused (serving " << *topic_
              << ")\n";
    return certkit::ldap::kUnwillingToPerform;
  }
  return certkit::ldap::kSuccess;
}

void TDirServer::Serve(int fd, Connection* self) {
  UniqueFd socket(fd);
  try {
    // Built inside the try, so a store that cannot be opened ends only this connection.
    certkit::ldap::TLDS server(root_, base_);
    if (credentials_) server.RequireCredentials(*credentials_);
    std::vector<uint8_t> in;
    std::vector<uint8_t> chunk(kReceiveChunk);
    // Between messages a connection may rest for limits_.idle; a message,
    // once begun, must arrive within limits_.message, and its answer be
    // taken within the same time.
    auto deadline = Clock::now() + limits_.idle;
    while (true) {
      // One whole message from the front of `in`, receiving more as needed.
      std::string why;
      const auto header = certkit::ldap::ReadFrameHeader(in, &why);
      // No header with an empty `why` means too few bytes so far; a non-empty `why` means the
      // bytes are not LDAP framing.
      if (!header && !why.empty()) break;  // not LDAP: the connection ends
      // An oversized message is refused as soon as its header announces it, before the body is
      // buffered.
      if (header && header->total_size > kMaxMessageSize) break;
      if (!header || in.size() < header->total_size) {
        if (!WaitFor(socket.get(), POLLIN, stopping_, deadline)) break;
        const ssize_t n =
            RetryOnEintr([&] { return ::recv(socket.get(), chunk.data(), chunk.size(), 0); });
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) break;
        // The first bytes of a new message switch from the idle limit to the message limit: with
        // limits of 2 s and 300 ms, three bytes of a bind and then silence end the connection
        // about 300 ms later.
        if (in.empty()) deadline = Clock::now() + limits_.message;
        in.insert(in.end(), chunk.begin(), chunk.begin() + n);
        continue;
      }
      // Only this message is cut off; bytes of a following pipelined message stay in `in`.
      const std::vector<uint8_t> message(in.begin(),
                                         in.begin() + static_cast<ptrdiff_t>(header->total_size));
      in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(header->total_size));
      // One deadline covers every response to this message, so a long search answer must be taken
      // within limits_.message in total.
      const auto send_deadline = Clock::now() + limits_.message;
      if (const auto selection = certkit::ldap::ReadSetStoreRequest(message)) {
        const int code = SelectionResult(selection->topic);
        if (!SendAll(socket.get(),
                     certkit::ldap::EncodeExtendedResponse(selection->message_id, code), stopping_,
                     send_deadline))
          break;
        // The idle limit applies only when nothing of a next message is buffered; a partial one
        // keeps the message limit.
        deadline = Clock::now() + (in.empty() ? limits_.idle : limits_.message);
        continue;
      }
      if (server.ProcessRequest(message) != 0) break;
      bool sent = true;
      // Drains the queued responses in order; a failed send stops the drain.
      while (auto response = server.TakeResponse()) {
        if (!(sent = SendAll(socket.get(), *response, stopping_, send_deadline))) break;
      }
      if (!sent || OperationOf(message) == kUnbindRequest) break;
      deadline = Clock::now() + (in.empty() ? limits_.idle : limits_.message);
    }
  } catch (const std::exception& e) {
    std::cerr << "veltdir: connection ended: " << e.what() << "\n";
  }
  // Lets Reap join this thread; the socket closes as Serve returns.
  self->done = true;
}

}  // namespace velt
