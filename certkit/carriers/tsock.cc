/*
 * Carries out the TCP carrier's connect, write and read. Connect checks the host and port texts,
 * resolves the host to IPv4, and then either dials the target or, when a proxy is set and
 * ReachDirectly refuses, dials the proxy and runs its handshake in Negotiate. Negotiate feeds each
 * proxy reply through Exchange to a check function. Every failure path ends in Fail, which closes
 * the socket and logs the code with errno, so a failed call leaves the carrier disconnected.
 * ProxyFail also keeps the text for last_proxy_error(). Each write and read takes a fresh deadline
 * of timeout_ms_ from its own start.
 */
#include "certkit/carriers/tsock.h"

#include <cerrno>
#include <cstdio>
#include <functional>
#include <vector>

#include "certkit/carriers/direct_hosts.h"
#include "certkit/carriers/proxy_protocol.h"
#include "certkit/carriers/socket_io.h"
#include "certkit/provider/library_log.h"

namespace velt::certkit::carriers {
namespace {

// Fail and ProxyFail append every line here.
constexpr char kLog[] = "lib_sock.log";

using Check = std::function<ReplyCheck(std::span<const uint8_t>)>;

// Sends `request`, then receives the reply as far as `check` asks and no
// further, so that the first byte after it belongs to the protocol that
// follows. 0 with the verdict in `verdict`, or a transfer code.
int Exchange(int fd, std::span<const uint8_t> request, const Check& check,
             Clock::time_point deadline, ReplyCheck* verdict) {
  // An empty request skips the send, and the exchange only reads.
  if (!request.empty()) {
    if (const int sent = SendAll(fd, request, deadline); sent != 0) return sent;
  }
  std::vector<uint8_t> reply;
  // The check sees the bytes received so far and, with kNeedMore, names in `size` the total length
  // it wants; only the missing tail is read. For example, it asks for 2 bytes of an empty reply,
  // so bytes 0..1 are read; then it asks for 10, so bytes 2..9 are read, and so on until it gives
  // another state.
  while (true) {
    *verdict = check(reply);
    if (verdict->state != ReplyCheck::kNeedMore) return 0;
    const size_t have = reply.size();
    reply.resize(verdict->size);
    if (const int got = ReceiveExactly(fd, std::span(reply).subspan(have), deadline); got != 0)
      return got;
  }
}

// A host text that can go into a request line and a resolver unchanged.
bool IsHostText(const std::string& host) {
  // The host must be 1 to 259 bytes long. Space, control bytes and 0x7F are refused, so a CR or LF
  // can never reach an HTTP CONNECT request line.
  if (host.empty() || host.size() > TSOCK::kMaxHost) return false;
  for (char c : host) {
    // The cast makes bytes of 0x80 and above compare as 128..255. As a signed char they would be
    // negative and be refused by the `<= 0x20` test.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return false;
  }
  return true;
}

}  // namespace

int TSOCK::Fail(int code) {
  // errno is taken first, because closing the socket and formatting the line may overwrite it.
  const int error = errno;
  socket_.reset();
  char line[64];
  std::snprintf(line, sizeof line, "TSOCK : Error = %i : %i", code, error);
  AppendLibraryLog(kLog, line);
  return code;
}

int TSOCK::ProxyFail(int code, std::string text) {
  proxy_error_ = std::move(text);
  AppendLibraryLog(kLog, proxy_error_);
  return Fail(code);
}

int TSOCK::Connect(const std::string& host, const std::string& port, int timeout_ms) {
  socket_.reset();
  proxy_error_.clear();
  // This one limit is kept for the proxy handshake and for every later read and write.
  timeout_ms_ = timeout_ms > 0 ? timeout_ms : kDefaultTimeoutMs;
  if (!IsHostText(host)) return Fail(kBadAddress);
  const auto target_port = ParsePort(port);
  if (!target_port) return Fail(kBadPort);
  // The name is resolved before the proxy decision, so ReachDirectly can match on the dotted
  // address. dotted stays empty when the name does not resolve here.
  const auto address = ResolveIpv4(host);
  const std::string dotted = address ? DottedText(*address) : std::string();
  if (proxy_.type != kProxyTypeNone && !ReachDirectly(proxy_, host, dotted))
    return ConnectThroughProxy(host, *target_port, dotted);
  // An unresolved name fails only on the direct path; through a proxy it goes on as the name text.
  if (!address) return Fail(kResolveFailed);
  const int connected = ConnectTcp(*address, *target_port, DeadlineAfter(timeout_ms_), &socket_);
  return connected == 0 ? 0 : Fail(connected);
}

int TSOCK::ConnectThroughProxy(const std::string& host, uint16_t port, const std::string& dotted) {
  const auto proxy_port = ParsePort(proxy_.port);
  // The proxy host passes the same text check. When it fails, the message leaves the host out, so
  // its control bytes never reach the log.
  const auto proxy_address = IsHostText(proxy_.host) ? ResolveIpv4(proxy_.host) : std::nullopt;
  if (!proxy_port || !proxy_address)
    return ProxyFail(kProxyNotStarted, "Proxy error: cannot resolve the proxy " +
                                           std::string(IsHostText(proxy_.host) ? proxy_.host : ""));
  if (proxy_.type != kProxyTypeHttp && proxy_.type != kProxyTypeSocks4 &&
      proxy_.type != kProxyTypeSocks5)
    return ProxyFail(kProxyNotStarted, kUnexpectedProxyError);
  if (const int connected =
          ConnectTcp(*proxy_address, *proxy_port, DeadlineAfter(timeout_ms_), &socket_);
      connected != 0)
    return ProxyFail(kProxyNotStarted, "Proxy error: cannot connect to the proxy");
  // The proxy gets the resolved address unless it is to resolve the name
  // itself (or the name does not resolve here).
  const std::string& target = proxy_.remote_resolve || dotted.empty() ? host : dotted;
  return Negotiate(target, port);
}

int TSOCK::Negotiate(const std::string& target, uint16_t port) {
  // One deadline covers the whole handshake, so all three SOCKS 5 exchanges together stay within
  // timeout_ms_.
  const auto deadline = DeadlineAfter(timeout_ms_);
  const int fd = socket_.get();
  // Credentials count as given when either the user or the password is non-empty.
  const bool credentials = !proxy_.user.empty() || !proxy_.password.empty();
  ReplyCheck verdict;
  int io = 0;
  switch (proxy_.type) {
    case kProxyTypeHttp: {
      const std::string request = HttpConnectRequest(target, port, proxy_.user, proxy_.password);
      // Only the request line: the credentials header stays out of the log.
      AppendLibraryLog(kLog, "TSOCK : Proxy request = " + request.substr(0, request.find('\r')));
      io = Exchange(fd, AsBytes(request), CheckHttpReply, deadline, &verdict);
      break;
    }
    case kProxyTypeSocks4:
      io = Exchange(fd, Socks4Request(target, port, proxy_.user), CheckSocks4Reply, deadline,
                    &verdict);
      break;
    case kProxyTypeSocks5: {
      // The SOCKS 5 request carries the name length in a single byte.
      if (target.size() > 255) return ProxyFail(kProxyNotStarted, kUnexpectedSocks5Error);
      io = Exchange(
          fd, Socks5Greeting(credentials),
          [&](std::span<const uint8_t> r) { return CheckSocks5Method(r, credentials); }, deadline,
          &verdict);
      // Method 2 is the SOCKS 5 user/password method, and only then are credentials sent. Any
      // other accepted method goes straight to the connect request.
      if (io == 0 && verdict.state == ReplyCheck::kDone && verdict.method == 2) {
        io = Exchange(fd, Socks5Credentials(proxy_.user, proxy_.password), CheckSocks5AuthReply,
                      deadline, &verdict);
      }
      if (io == 0 && verdict.state == ReplyCheck::kDone) {
        io = Exchange(fd, Socks5ConnectRequest(target, port), CheckSocks5ConnectReply, deadline,
                      &verdict);
      }
      break;
    }
    default:
      return ProxyFail(kProxyNotStarted, kUnexpectedProxyError);
  }
  // A timeout, any other transfer failure, and a reply the check rejects each get their own text;
  // the last one uses the check's own error text.
  if (io == kTimedOut) return ProxyFail(kProxyFailed, "Proxy error: no answer in time");
  if (io != 0) return ProxyFail(kProxyFailed, "Proxy error: the proxy closed the connection");
  if (verdict.state != ReplyCheck::kDone) return ProxyFail(kProxyFailed, verdict.error);
  return 0;
}

int TSOCK::WriteData(std::span<const uint8_t> message) {
  if (!socket_) return Fail(kNotConnected);
  const int sent = SendAll(socket_.get(), message, DeadlineAfter(timeout_ms_));
  return sent == 0 ? 0 : Fail(sent);
}

// The data must fill `out` completely before the deadline; anything less is a failure that closes
// the socket.
int TSOCK::ReadData(std::span<uint8_t> out) {
  if (!socket_) return Fail(kNotConnected);
  const int got = ReceiveExactly(socket_.get(), out, DeadlineAfter(timeout_ms_));
  return got == 0 ? 0 : Fail(got);
}

}  // namespace velt::certkit::carriers
