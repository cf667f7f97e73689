// The bytes of the proxy handshakes the TCP carrier speaks: HTTP CONNECT
// (RFC 9110 9.3.6) with Basic credentials, SOCKS 4 and 4A, and SOCKS 5
// (RFC 1928) with user name and password (RFC 1929). Builders give the
// requests; checks look at the reply bytes received so far and say whether
// more are needed (and how many in all), whether the step succeeded, or the
// error text of its failure. No sockets here, so that the checks can be
// fuzzed. Stateless; thread-safe.
#ifndef VELT_CERTKIT_CARRIERS_PROXY_PROTOCOL_H_
#define VELT_CERTKIT_CARRIERS_PROXY_PROTOCOL_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velt::certkit::carriers {

// Longest proxy answer header accepted (HTTP); a longer one is refused
// rather than read without end.
inline constexpr size_t kMaxHttpReplyHeader = 16 * 1024;

struct ReplyCheck {
  enum State { kNeedMore, kDone, kFailed };
  State state = kNeedMore;
  // kNeedMore: the number of bytes the reply has at least (more than given);
  // kDone: the size of the whole reply, which the step consumes.
  size_t size = 0;
  // kDone of a SOCKS 5 method choice: the method chosen.
  int method = 0;
  // kFailed: "Proxy error: ..." (from a proxy, control bytes replaced).
  std::string error;
};

// "CONNECT host:port HTTP/1.1", "Host: host:port", the Basic credentials
// when a user name or a password is set, and always the empty line that
// ends the header.
std::string HttpConnectRequest(const std::string& target, uint16_t port, const std::string& user,
                               const std::string& password);
// The header up to and including the empty line; 2xx succeeds.
ReplyCheck CheckHttpReply(std::span<const uint8_t> reply);

// Version 4, connect, port, address, user name, 0; a target that is not a
// dotted IPv4 address goes as 0.0.0.1 followed by its name and 0 (4A).
std::vector<uint8_t> Socks4Request(const std::string& target, uint16_t port,
                                   const std::string& user);
ReplyCheck CheckSocks4Reply(std::span<const uint8_t> reply);

// 5, 1, 0, or 5, 2, 0, 2 when credentials are offered.
std::vector<uint8_t> Socks5Greeting(bool offer_credentials);
// kDone with the method to go on with: 0 none, 2 user name and password.
ReplyCheck CheckSocks5Method(std::span<const uint8_t> reply, bool offered_credentials);
// 1, user length, user, password length, password; an empty field goes as
// one zero byte, a longer one is cut to 255 bytes.
std::vector<uint8_t> Socks5Credentials(const std::string& user, const std::string& password);
ReplyCheck CheckSocks5AuthReply(std::span<const uint8_t> reply);
// 5, 1, 0, then type 1 and the address of a dotted IPv4 target, or type 3,
// the length and the name; then the port. REQUIRES: a name of 1 to 255 bytes.
std::vector<uint8_t> Socks5ConnectRequest(const std::string& target, uint16_t port);
ReplyCheck CheckSocks5ConnectReply(std::span<const uint8_t> reply);

// The failure text of a step called where none is expected.
inline constexpr char kUnexpectedProxyError[] = "Proxy error: unexpected proxy error";
inline constexpr char kUnexpectedSocks5Error[] = "Proxy error: Unexpected proxy error";

}  // namespace velt::certkit::carriers

#endif  // VELT_CERTKIT_CARRIERS_PROXY_PROTOCOL_H_
