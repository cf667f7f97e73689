// Time and size limits of the transport socket, in one place. The defaults
// are what the service runs with; tests pass smaller waits to TDSSocket so
// that stall detection takes milliseconds, through the same code paths.
#ifndef VELT_SERVICE_PROTOCOL_SOCKET_LIMITS_H_
#define VELT_SERVICE_PROTOCOL_SOCKET_LIMITS_H_

#include <cstddef>

namespace velt {

// Largest piece read from or written to the socket by one call. The bytes
// on the wire do not depend on it (TCP cuts its own segments); a piece of
// one Ethernet segment (1460 bytes) would cost a system call per segment
// and cap a transfer at a fraction of what the socket carries.
inline constexpr size_t kTransferPiece = size_t{64} << 10;
// Piece size used to discard unwanted input.
inline constexpr size_t kDrainChunk = 512;
// Block read from a message file at once while it is sent.
inline constexpr size_t kFileBlock = size_t{1} << 20;

inline constexpr int kReceiveWaitMs = 1500;      // one wait for readable data
inline constexpr int kReceiveIdleRounds = 200;   // empty waits in a row = stalled peer (~5 min)
inline constexpr int kStreamTimeoutMs = 120000;  // one wait for room to write
inline constexpr int kSendProbeMs = 100;         // FIN probe after a write that moved nothing
inline constexpr int kSendRetries = 10;          // writes that moved nothing = stalled peer
inline constexpr int kDrainWaitMs = 10000;       // wait for input to discard

struct TSocketLimits {
  int receive_wait_ms = kReceiveWaitMs;
  int receive_idle_rounds = kReceiveIdleRounds;
  int stream_timeout_ms = kStreamTimeoutMs;
  int send_probe_ms = kSendProbeMs;
  int send_retries = kSendRetries;
  int drain_wait_ms = kDrainWaitMs;
};

}  // namespace velt

#endif  // VELT_SERVICE_PROTOCOL_SOCKET_LIMITS_H_
