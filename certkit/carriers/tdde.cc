/*
 * Carries directory messages to a store server over a local stream socket. Connect checks the
 * topic and the path, retries ConnectLocal with 50 ms pauses under one deadline, and then
 * SelectStore sends the SETSTORE request and reads back a bounded ExtendedResponse; the socket
 * stays open only when that answer's result is zero. WriteData and ReadData each take a fresh
 * deadline from the stored time limit and need the socket that Connect left open. Every failing
 * step goes through Unspecified, which closes the socket, so after any failure the carrier must
 * connect again.
 */
#include "certkit/carriers/tdde.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>
#include <vector>

#include "certkit/carriers/socket_io.h"
#include "certkit/directory/ber.h"
#include "certkit/directory/store_selection.h"
#include "certkit/provider/library_log.h"

namespace velt::certkit::carriers {
namespace {

constexpr char kLog[] = "lib_dde.log";
// The pause between two connection attempts.
constexpr auto kRetryPause = std::chrono::milliseconds(50);
// An answer to the store selection is a few bytes; more is not veltdir.
constexpr size_t kMaxSelectionAnswer = 256;

// Shared by all carriers; fetch_add gives each construction a distinct serial, even on concurrent
// threads, starting at 1.
std::atomic<unsigned> next_serial{1};

void Log(const char* format, unsigned n, long value) {
  char line[128];
  std::snprintf(line, sizeof line, format, n, value);
  AppendLibraryLog(kLog, line);
}

// ENOENT when the socket file does not exist yet and ECONNREFUSED when nobody accepts on it: the
// cases where a server that is still starting may yet appear.
bool Retryable(int error) { return error == ECONNREFUSED || error == ENOENT || error == EAGAIN; }

}  // namespace

TDDE::TDDE() : serial_(next_serial.fetch_add(1)) {}

// The code passes through unchanged; only the log line marks the step as failed.
int TDDE::Unspecified(const char* step, int code) {
  socket_.reset();
  char line[96];
  std::snprintf(line, sizeof line, "TDDE::%s:End...(%x) result=UNSPECIFIED_ERROR", step, serial_);
  AppendLibraryLog(kLog, line);
  return code;
}

int TDDE::Connect(const std::string& host, const std::string& port, int timeout_ms) {
  socket_.reset();
  // Shorter limits are raised: 100 ms becomes 60000 ms, as do zero and negative values. The value
  // also bounds the store selection and every later read and write.
  timeout_ms_ = std::max(timeout_ms, kDefaultTimeoutMs);
  if (!ldap::IsStoreTopic(host)) return Unspecified("Connect", kBadTopic);
  if (port.empty() || port.front() != '/') return Unspecified("Connect", kBadAddress);
  const auto deadline = DeadlineAfter(timeout_ms_);
  int result = kConnectFailed;
  int attempts = 0;
  int error = 0;
  while (attempts < kConnectAttempts) {
    ++attempts;
    // Cleared so that the errno taken below belongs to this attempt; on success 0 is logged
    // instead.
    errno = 0;
    result = ConnectLocal(port, deadline, &socket_);
    error = result == 0 ? 0 : errno;
    // Any other outcome (success, kTimedOut, kBadAddress, or a failure that waiting will not cure)
    // ends the loop at once.
    if (result != kConnectFailed || !Retryable(error)) break;
    // No pause that would end at or past the deadline; the last failure is reported instead.
    if (Clock::now() + kRetryPause >= deadline) break;
    std::this_thread::sleep_for(kRetryPause);
  }
  Log("TDDE::Connect:DdeConnect[%u]=0x%lX", static_cast<unsigned>(attempts),
      static_cast<long>(error));
  if (result != 0) return Unspecified("Connect", result);
  return SelectStore(host);
}

int TDDE::SelectStore(const std::string& topic) {
  const auto deadline = DeadlineAfter(timeout_ms_);
  if (const int sent = SendAll(socket_.get(), ldap::EncodeSetStoreRequest(topic), deadline);
      sent != 0)
    return Unspecified("Connect", sent);
  // The answer's header first (at most 6 bytes, one at a time so that
  // nothing of a later message is taken), then the rest.
  std::vector<uint8_t> answer;
  std::optional<ldap::FrameHeader> header;
  // ReadFrameHeader gives no header and an empty reason while the bytes so far can still start a
  // frame, and a reason once they cannot; der::kMaxHeaderSize bounds the loop.
  while (!header) {
    std::string why;
    if (answer.size() >= der::kMaxHeaderSize) return Unspecified("Connect", kProtocolError);
    answer.push_back(0);
    if (const int got = ReceiveExactly(socket_.get(), std::span(&answer.back(), 1), deadline);
        got != 0)
      return Unspecified("Connect", got);
    header = ldap::ReadFrameHeader(answer, &why);
    if (!header && !why.empty()) return Unspecified("Connect", kProtocolError);
  }
  if (header->total_size > kMaxSelectionAnswer) return Unspecified("Connect", kProtocolError);
  const size_t have = answer.size();
  // total_size counts the header bytes already read, so only the remainder is received after them.
  answer.resize(header->total_size);
  if (const int got = ReceiveExactly(socket_.get(), std::span(answer).subspan(have), deadline);
      got != 0)
    return Unspecified("Connect", got);
  const auto code = ldap::ReadExtendedResponse(answer, ldap::kSetStoreMessageId);
  if (!code) return Unspecified("Connect", kProtocolError);
  Log("TDDE::Connect:DdeClientTransaction[%u]=0x%lX", serial_, static_cast<long>(*code));
  // A refusal such as 53 closes the socket without the UNSPECIFIED_ERROR line, and its LDAP result
  // goes back as the code.
  if (*code != 0) socket_.reset();
  return *code;
}

int TDDE::WriteData(std::span<const uint8_t> message) {
  Log("TDDE::WriteData:Begin...(%x) size=%li", serial_, static_cast<long>(message.size()));
  if (!socket_) return Unspecified("WriteData", kNotConnected);
  const int sent = SendAll(socket_.get(), message, DeadlineAfter(timeout_ms_));
  return sent == 0 ? 0 : Unspecified("WriteData", sent);
}

int TDDE::ReadData(std::span<uint8_t> out) {
  Log("TDDE::ReadData:Begin...(%x) size=%li", serial_, static_cast<long>(out.size()));
  if (!socket_) return Unspecified("ReadData", kNotConnected);
  const int got = ReceiveExactly(socket_.get(), out, DeadlineAfter(timeout_ms_));
  return got == 0 ? 0 : Unspecified("ReadData", got);
}

void TDDE::Disconnect() {
  // Logs only when a socket was open, so a repeated call writes nothing.
  if (!socket_) return;
  socket_.reset();
  Log("TDDE::Disconnect:DdeDisconnect[%u]=0x%lX", serial_, 0L);
}

}  // namespace velt::certkit::carriers
