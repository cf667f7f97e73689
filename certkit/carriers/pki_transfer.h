// The PKI message transfer: one message to a certification authority over
// TCP and its answer, with the framing of the RFC 2510 TCP-based management
// protocol (section 5.2: a 4-byte length counting the type byte, the type,
// the body) or, in raw mode, the message as it is and an answer preceded by
// its 4-byte length. The connection is always closed before returning.
// Lines go to the library log "SendPKIMessage.log".
//
// It connects, sends and waits up to its time limit, and resolves names:
// callers run it on a worker thread, never on the delivery service's main
// thread. Thread-safe (no shared state).
#ifndef VELT_CERTKIT_CARRIERS_PKI_TRANSFER_H_
#define VELT_CERTKIT_CARRIERS_PKI_TRANSFER_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace velt::certkit::carriers {

inline constexpr int kPkiModeFramed = 0;
inline constexpr int kPkiModeRaw = 1;
// The largest answer body taken from a server, whatever the caller's buffer.
inline constexpr uint32_t kMaxPkiAnswer = 16 * 1024 * 1024;
// Library codes of the transfer (the rest are the transfer codes of
// socket_io.h).
inline constexpr int kPkiBadParameter = 301;
inline constexpr int kPkiAnswerTooBig = 347;  // *answer_length is set to the size needed
inline constexpr int kPkiBadAddress = 395;

// Sends `message` to `address`:`port` (texts of 7 to 63 and 3 to 63
// characters) within `timeout_ms` (1 .. 3,600,000) in `mode`, and writes
// the answer into `answer` of *answer_length bytes, setting *answer_length
// to the answer's length. Returns 0, a library code above, a negative
// transfer code, or the error byte of an error answer (type 6). The answer
// buffer is written only within its length, and only once the announced
// length has been checked: 0, or 1 in framed mode (no body), or more than
// kMaxPkiAnswer is kProtocolError; more than the buffer is kPkiAnswerTooBig.
int SendPkiMessage(std::span<const uint8_t> message, const char* address, const char* port,
                   int timeout_ms, int mode, uint8_t* answer, uint32_t* answer_length);

}  // namespace velt::certkit::carriers

#endif  // VELT_CERTKIT_CARRIERS_PKI_TRANSFER_H_
