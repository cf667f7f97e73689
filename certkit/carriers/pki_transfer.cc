/*
 * Sends one PKI message to a server over TCP and reads its single answer. SendPkiMessage checks
 * its arguments, resolves the address, connects and sends the request, with a 5-byte header in
 * framed mode. It then hands the socket to ReceiveFramed or ReceiveRaw. One deadline, taken before
 * connecting, bounds connecting, sending and receiving together. Failed logs a code with errno
 * before returning it.
 */
#include "certkit/carriers/pki_transfer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "certkit/carriers/socket_io.h"
#include "certkit/provider/library_log.h"
#include "platform/unique_fd.h"

namespace velt::certkit::carriers {
namespace {

constexpr char kLog[] = "SendPKIMessage.log";
constexpr size_t kMaxText = 63;
constexpr int kMaxTimeoutMs = 3600 * 1000;
// Answers are received in pieces of at most this size.
constexpr size_t kPiece = 1024;
// RFC 2510 5.2 message types.
constexpr uint8_t kPkiMsg = 0;
constexpr uint8_t kPollRepOrFinal = 5;  // the answer to a pkiReq
constexpr uint8_t kErrorMsgRep = 6;

void Log(const std::string& line) { AppendLibraryLog(kLog, line); }

// Returns the code unchanged so callers can write return Failed(code); errno is read when the line
// is written, so it is whatever the last failing call left.
int Failed(int code) {
  char line[48];
  std::snprintf(line, sizeof line, "error = %i:%i", code, errno);
  Log(line);
  return code;
}

uint32_t BigEndian32(const uint8_t b[4]) {
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

void PutBigEndian32(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}

// The framed answer: length, type, body.
int ReceiveFramed(int fd, Clock::time_point deadline, uint8_t* answer, uint32_t* answer_length) {
  uint8_t length_bytes[4];
  if (const int got = ReceiveExactly(fd, length_bytes, deadline, kPiece); got != 0)
    return Failed(got);
  // The length counts the type byte; every answer has a body after it.
  const uint32_t length = BigEndian32(length_bytes);
  // Length 1 would mean a type byte with no body; the limit applies to the body, so length
  // kMaxPkiAnswer + 1 still passes.
  if (length < 2 || length - 1 > kMaxPkiAnswer) return Failed(kProtocolError);
  const uint32_t body = length - 1;
  uint8_t type = 0;
  if (const int got = ReceiveExactly(fd, std::span(&type, 1), deadline, kPiece); got != 0)
    return Failed(got);
  if (type == kErrorMsgRep) {
    // An error answer carries exactly one byte, returned as the result with *answer_length set to
    // 0 and nothing written to the buffer.
    if (body != 1) return Failed(kProtocolError);
    uint8_t error = 0;
    if (const int got = ReceiveExactly(fd, std::span(&error, 1), deadline, kPiece); got != 0)
      return Failed(got);
    *answer_length = 0;
    return error;
  }
  if (type != kPollRepOrFinal) return Failed(kProtocolError);
  // Checked before any body byte is read, so a short buffer is never written, and the caller
  // learns the size to retry with.
  if (body > *answer_length) {
    *answer_length = body;
    return Failed(kPkiAnswerTooBig);
  }
  if (const int got = ReceiveExactly(fd, std::span(answer, body), deadline, kPiece); got != 0)
    return Failed(got);
  *answer_length = body;
  return 0;
}

// The raw answer: a 4-byte length and that many bytes, kept together.
int ReceiveRaw(int fd, Clock::time_point deadline, uint8_t* answer, uint32_t* answer_length) {
  uint8_t length_bytes[4];
  if (const int got = ReceiveExactly(fd, length_bytes, deadline, kPiece); got != 0)
    return Failed(got);
  const uint32_t length = BigEndian32(length_bytes);
  if (length == 0 || length > kMaxPkiAnswer) return Failed(kProtocolError);
  // The buffer must also hold the 4 length bytes: an announced 100 needs 104.
  if (uint64_t{length} + 4 > *answer_length) {
    *answer_length = length + 4;
    return Failed(kPkiAnswerTooBig);
  }
  // The length bytes stay at the front of the answer, so the caller gets them as received.
  std::memcpy(answer, length_bytes, 4);
  if (const int got = ReceiveExactly(fd, std::span(answer + 4, length), deadline, kPiece); got != 0)
    return Failed(got);
  *answer_length = length + 4;
  return 0;
}

}  // namespace

int SendPkiMessage(std::span<const uint8_t> message, const char* address, const char* port,
                   int timeout_ms, int mode, uint8_t* answer, uint32_t* answer_length) {
  if (message.data() == nullptr || message.empty()) return kPkiBadParameter;
  if (address == nullptr || port == nullptr) return kPkiBadAddress;
  // strnlen stops after 64 bytes, so an overlong text is never read past that point and is caught
  // by the length checks below.
  const std::string address_text(address, ::strnlen(address, kMaxText + 1));
  const std::string port_text(port, ::strnlen(port, kMaxText + 1));
  if (address_text.size() < 7 || port_text.size() < 3) return kPkiBadAddress;
  if (answer == nullptr || answer_length == nullptr) return kPkiBadParameter;
  // Checks up to here return without logging; the later ones go through Failed and land in the
  // log.
  if (mode != kPkiModeFramed && mode != kPkiModeRaw) return kPkiBadParameter;
  if (message.size() > kMaxPkiAnswer) return kPkiBadParameter;
  if (address_text.size() > kMaxText) return Failed(kBadAddress);
  if (port_text.size() > kMaxText) return Failed(kBadPort);
  Log("ip=" + address_text + ", port=" + port_text + ", Flag=" + std::to_string(mode) +
      ", timeOut=" + std::to_string(timeout_ms));
  // The log line above records the timeout before it is checked, so a refused value still appears
  // in the log.
  if (timeout_ms <= 0 || timeout_ms > kMaxTimeoutMs) return Failed(kBadTimeout);
  const auto port_number = ParsePort(port_text);
  if (!port_number) return Failed(kBadPort);
  const auto resolved = ResolveIpv4(address_text);
  if (!resolved) return Failed(kResolveFailed);

  Log("SetTimeOut...");
  const auto deadline = DeadlineAfter(timeout_ms);
  Log("Connect...");
  UniqueFd socket;
  if (const int connected = ConnectTcp(*resolved, *port_number, deadline, &socket); connected != 0)
    return Failed(connected == kTimedOut ? kTimedOut : kConnectFailed);

  std::vector<uint8_t> request;
  if (mode == kPkiModeFramed) {
    // RFC 2510 5.2: length (type byte included), type pkiMsg, the message.
    request.resize(5);
    // Example: a 200-byte message gives the header 00 00 00 C9 00, where 201 counts the type byte,
    // and a 205-byte request.
    PutBigEndian32(request.data(), static_cast<uint32_t>(message.size() + 1));
    request[4] = kPkiMsg;
  }
  request.insert(request.end(), message.begin(), message.end());
  Log("SendMess...size=" + std::to_string(request.size()));
  if (const int sent = SendAll(socket.get(), request, deadline); sent != 0) return Failed(sent);

  Log("RecvMess...");
  return mode == kPkiModeFramed ? ReceiveFramed(socket.get(), deadline, answer, answer_length)
                                : ReceiveRaw(socket.get(), deadline, answer, answer_length);
}

}  // namespace velt::certkit::carriers
