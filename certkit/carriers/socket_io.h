// Blocking socket steps of the carriers, each bounded by a deadline: name
// resolution to an IPv4 address, a non-blocking connect waited on with
// poll() in steps of 100 ms, whole sends and exact receives. Results are 0
// or one of the negative transfer codes below, shared by the TCP carrier,
// the local-socket carrier and the PKI message transfer.
//
// Every call here may wait up to its deadline (and name resolution as long
// as the resolver takes): callers run them on a worker thread, never on the
// delivery service's main thread. Stateless; thread-safe.
#ifndef VELT_CERTKIT_CARRIERS_SOCKET_IO_H_
#define VELT_CERTKIT_CARRIERS_SOCKET_IO_H_

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace velt::certkit::carriers {

// Transfer codes.
inline constexpr int kTimedOut = -10;
inline constexpr int kNotConnected = -11;
inline constexpr int kBadPort = -12;
inline constexpr int kBadAddress = -14;
inline constexpr int kNoSocket = -15;
inline constexpr int kConnectFailed = -16;
inline constexpr int kBadTimeout = -17;
inline constexpr int kNothingSent = -21;
inline constexpr int kShortSend = -22;
inline constexpr int kNothingReceived = -23;  // closed before anything came
inline constexpr int kShortReceive = -24;     // closed or failed part way
inline constexpr int kResolveFailed = -25;
inline constexpr int kProtocolError = -26;

// The user-visible text of a transfer code ("Неопределенная ошибка" for
// any other value).
std::string_view TransferErrorText(int code);

using Clock = std::chrono::steady_clock;

inline Clock::time_point DeadlineAfter(int timeout_ms) {
  return Clock::now() + std::chrono::milliseconds(timeout_ms);
}

// The port of a decimal text 1..65535, nullopt otherwise.
std::optional<uint16_t> ParsePort(std::string_view text);
// True when `host` is a dotted IPv4 address (four decimal parts).
bool IsDottedIpv4(const std::string& host);
// The first IPv4 address of `host` (a dotted address or a name), nullopt
// when it has none.
std::optional<in_addr> ResolveIpv4(const std::string& host);
std::string DottedText(in_addr address);

// Connects a new non-blocking TCP socket to `address`:`port`: 0 with the
// socket in `out`, kTimedOut, kNoSocket or kConnectFailed (errno kept).
int ConnectTcp(in_addr address, uint16_t port, Clock::time_point deadline, UniqueFd* out);
// The same on the local stream socket `path`: kBadAddress when the path
// does not fit a socket address.
int ConnectLocal(const std::string& path, Clock::time_point deadline, UniqueFd* out);

// Sends all of `data`: 0, kTimedOut, kNothingSent or kShortSend.
int SendAll(int fd, std::span<const uint8_t> data, Clock::time_point deadline);
// Fills all of `out`, receiving at most `piece` bytes per call: 0,
// kTimedOut, kNothingReceived (closed before the first byte) or
// kShortReceive.
int ReceiveExactly(int fd, std::span<uint8_t> out, Clock::time_point deadline,
                   size_t piece = 64 * 1024);

}  // namespace velt::certkit::carriers

#endif  // VELT_CERTKIT_CARRIERS_SOCKET_IO_H_
