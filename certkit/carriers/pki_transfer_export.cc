// SendPKIMessage, the PKI message transfer as libcertkit.so exports it:
// anything thrown becomes 300 with a line in the transfer's log.
#include <cerrno>
#include <cstdio>

#include "certkit/carriers/pki_transfer.h"
#include "certkit/certkit_exports.h"
#include "certkit/provider/library_log.h"

extern "C" __attribute__((visibility("default"))) int SendPKIMessage(
    const uint8_t* message, uint32_t length, const char* address, const char* port, int timeout_ms,
    int mode, uint8_t* answer, uint32_t* answer_length) {
  try {
    const std::span<const uint8_t> bytes =
        message == nullptr ? std::span<const uint8_t>() : std::span(message, length);
    return velt::certkit::carriers::SendPkiMessage(bytes, address, port, timeout_ms, mode, answer,
                                                   answer_length);
  } catch (...) {
    char line[48];
    std::snprintf(line, sizeof line, "error = 300:%i", errno);
    velt::certkit::AppendLibraryLog("SendPKIMessage.log", line);
    return 300;
  }
}
