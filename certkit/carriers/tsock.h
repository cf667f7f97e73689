// TSOCK: the TCP carrier. It connects to a directory server (or any TCP
// service) by name or dotted address, directly or through an HTTP CONNECT,
// SOCKS 4/4A or SOCKS 5 proxy (SetProxy), and then moves whole messages
// over the connection. Failures go to the library log "lib_sock.log" as
// "TSOCK : Error = <code> : <errno>", proxy failures with their text;
// proxy passwords and credentials headers never reach the log.
//
// Codes: 0, the negative transfer codes of socket_io.h (kBadAddress for a
// host text that is empty, longer than 259 bytes or holds blanks or control
// bytes; kBadPort; kResolveFailed; kTimedOut; kConnectFailed; kNotConnected
// ...), kProxyNotStarted or kProxyFailed with last_proxy_error() set.
//
// Every call blocks up to the connect time limit (600 s when none is
// given) and may resolve names: callers run it on a worker thread, never
// on the delivery service's main thread. Not thread-safe: one carrier is
// used by one thread at a time.
#ifndef VELT_CERTKIT_CARRIERS_TSOCK_H_
#define VELT_CERTKIT_CARRIERS_TSOCK_H_

#include <string>

#include "certkit/carriers/proxy_settings.h"
#include "certkit/directory/carrier.h"
#include "platform/unique_fd.h"

namespace velt::certkit::carriers {

class TSOCK final : public ldap::Carrier {
 public:
  static constexpr int kDefaultTimeoutMs = 600 * 1000;
  static constexpr size_t kMaxHost = 259;
  // The proxy could not be reached (or its kind is not spoken).
  static constexpr int kProxyNotStarted = 31;
  // The proxy refused or failed the negotiation.
  static constexpr int kProxyFailed = 32;

  TSOCK() = default;

  // Settings used by the next Connect. REQUIRES: CheckProxySettings gave 0.
  void SetProxy(const ProxySettings& settings) { proxy_ = settings; }

  // `host` and `port` name the target; `timeout_ms` bounds the connect and
  // every later read and write (0 or less: kDefaultTimeoutMs).
  int Connect(const std::string& host, const std::string& port, int timeout_ms) override;
  int WriteData(std::span<const uint8_t> message) override;
  // A read that ends early closes the connection.
  int ReadData(std::span<uint8_t> out) override;
  void Disconnect() override { socket_.reset(); }

  // The text of the last proxy failure ("Proxy error: ..."), empty when none.
  const std::string& last_proxy_error() const { return proxy_error_; }

 private:
  int ConnectThroughProxy(const std::string& host, uint16_t port, const std::string& dotted);
  int Negotiate(const std::string& target, uint16_t port);
  int Fail(int code);
  int ProxyFail(int code, std::string text);

  UniqueFd socket_;
  int timeout_ms_ = kDefaultTimeoutMs;
  ProxySettings proxy_;
  std::string proxy_error_;
};

}  // namespace velt::certkit::carriers

#endif  // VELT_CERTKIT_CARRIERS_TSOCK_H_
