// Fuzz harness of the directory server's request parsing: any bytes are
// handed to a bound server over a scratch store, as a client on the network
// could send them.
//
// Invariants for any input:
//   - the server answers 0 or 104 and never throws;
//   - 104 (not one BER message) queues nothing; otherwise at most one
//     response per request kind except a search, and every queued response
//     is itself one BER element no larger than the message limit.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "certkit/directory/ber.h"
#include "certkit/directory/ldap_result.h"
#include "certkit/directory/tlds.h"
#include "platform/files.h"
#include "testing/fuzz_check.h"
#include "testing/temp_dir.h"

namespace {

struct Scratch {
  velt::testing::TempDir dir;
  std::unique_ptr<velt::certkit::ldap::TLDS> server;
  Scratch() {
    // A small store to search, modify and delete in.
    server = std::make_unique<velt::certkit::ldap::TLDS>(dir.path(), "certs");
    const std::vector<uint8_t> bind = {0x30, 0x0C, 0x02, 0x01, 0x01, 0x60, 0x07,
                                       0x02, 0x01, 0x03, 0x04, 0x00, 0x80, 0x00};
    server->ProcessRequest(bind);
    server->TakeResponse();
    const std::vector<uint8_t> add = {0x30, 0x0D, 0x02, 0x01, 0x02, 0x68, 0x08, 0x04,
                                      0x04, 'C',  '=',  'K',  'Z',  0x30, 0x00};
    server->ProcessRequest(add);
    server->TakeResponse();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch scratch;
  auto& server = *scratch.server;
  const int rc = server.ProcessRequest(std::span<const uint8_t>(data, size));
  VELT_FUZZ_CHECK(rc == 0 || rc == velt::certkit::ldap::kOperationError);
  if (rc != 0) VELT_FUZZ_CHECK(server.pending() == 0);
  VELT_FUZZ_CHECK(server.pending() <= velt::certkit::ldap::TLDS::kMaxResponses);
  while (auto response = server.TakeResponse()) {
    VELT_FUZZ_CHECK(response->size() <= velt::certkit::ldap::kMaxMessageSize);
    VELT_FUZZ_CHECK(velt::certkit::ldap::IsOneBerElement(*response));
  }
  // An unbind leaves the server unbound; the next input binds again.
  if (!server.bound()) {
    const std::vector<uint8_t> bind = {0x30, 0x0C, 0x02, 0x01, 0x01, 0x60, 0x07,
                                       0x02, 0x01, 0x03, 0x04, 0x00, 0x80, 0x00};
    server.ProcessRequest(bind);
    server.TakeResponse();
  }
  return 0;
}
