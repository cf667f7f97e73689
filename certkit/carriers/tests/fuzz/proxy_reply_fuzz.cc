// Fuzz harness of the proxy reply checks of the TCP carrier: the first byte
// chooses the step (HTTP CONNECT, SOCKS 4, SOCKS 5 method with and without
// credentials offered, SOCKS 5 password answer, SOCKS 5 connect reply), the
// rest is what the proxy sent.
//
// Invariants for any input:
//   - kNeedMore asks for more bytes than were given (the carrier's read
//     loop always makes progress);
//   - kDone consumes at most the bytes given, and every shorter prefix of
//     that reply asks for more, so a carrier that reads as asked stops
//     exactly at the reply's end;
//   - a failure text starts with "Proxy error: ", holds no control bytes
//     and stays short, whatever the proxy sent.
#include <cstdint>
#include <span>

#include "certkit/carriers/proxy_protocol.h"
#include "testing/fuzz_check.h"

namespace {

using namespace velt::certkit::carriers;

ReplyCheck Check(uint8_t step, std::span<const uint8_t> reply) {
  switch (step % 6) {
    case 0:
      return CheckHttpReply(reply);
    case 1:
      return CheckSocks4Reply(reply);
    case 2:
      return CheckSocks5Method(reply, false);
    case 3:
      return CheckSocks5Method(reply, true);
    case 4:
      return CheckSocks5AuthReply(reply);
    default:
      return CheckSocks5ConnectReply(reply);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t step = data[0];
  const std::span<const uint8_t> reply(data + 1, size - 1);
  const ReplyCheck verdict = Check(step, reply);
  switch (verdict.state) {
    case ReplyCheck::kNeedMore:
      VELT_FUZZ_CHECK(verdict.size > reply.size());
      break;
    case ReplyCheck::kDone:
      VELT_FUZZ_CHECK(verdict.size > 0 && verdict.size <= reply.size());
      if (verdict.size <= 4096) {
        for (size_t n = 0; n < verdict.size; ++n) {
          const ReplyCheck prefix = Check(step, reply.first(n));
          VELT_FUZZ_CHECK(prefix.state == ReplyCheck::kNeedMore && prefix.size > n &&
                          prefix.size <= verdict.size);
        }
      }
      break;
    case ReplyCheck::kFailed:
      VELT_FUZZ_CHECK(verdict.error.rfind("Proxy error: ", 0) == 0);
      VELT_FUZZ_CHECK(verdict.error.size() <= 400);
      for (char c : verdict.error)
        VELT_FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
      break;
  }
  return 0;
}
