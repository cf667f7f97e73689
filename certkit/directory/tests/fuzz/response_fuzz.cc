// Fuzz harness of the directory client's response parsing: any bytes are
// served by a carrier as the server's answers to a bind and a search, to a
// client of the file-backed directory and to one in the LDAP-server form.
//
// Invariants for any input:
//   - the client never reads past what the carrier holds and never throws;
//   - a response announced beyond the size limit is refused after its
//     first 6 bytes, without reading the rest;
//   - every search step answers an entry, a result code or a client code.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "certkit/directory/ber.h"
#include "certkit/directory/tldc.h"
#include "testing/fuzz_check.h"

namespace {

using namespace velt::certkit::ldap;

class BytesCarrier final : public Carrier {
 public:
  BytesCarrier(std::span<const uint8_t> bytes, size_t* read, size_t* last_read)
      : bytes_(bytes), read_(read), last_read_(last_read) {}
  int Connect(const std::string&, const std::string&, int) override { return 0; }
  int WriteData(std::span<const uint8_t>) override { return 0; }
  int ReadData(std::span<uint8_t> out) override {
    if (out.size() > bytes_.size() - *read_) return -5;
    std::copy_n(bytes_.begin() + static_cast<ptrdiff_t>(*read_), out.size(), out.begin());
    *read_ += out.size();
    *last_read_ = out.size();
    return 0;
  }
  void Disconnect() override {}

 private:
  std::span<const uint8_t> bytes_;
  size_t* read_;
  size_t* last_read_;
};

// One bind and one search over the bytes, with or without the client's
// LDAP-server form (which also reads the server's DNs and attribute names).
void Run(const uint8_t* data, size_t size, bool server_form) {
  size_t read = 0;
  size_t last_read = 0;
  TLDC client(
      std::make_unique<BytesCarrier>(std::span<const uint8_t>(data, size), &read, &last_read));
  if (server_form) client.set_server_form({"o=velt"});
  const size_t before = read;
  const int bind = client.cBind("h", "p", "u", "p");
  VELT_FUZZ_CHECK(read <= size);
  if (bind == kBadHeader) VELT_FUZZ_CHECK(read - before == 6);
  if (bind != 0) return;
  if (client.cSearchStart("C=KZ", Scope::kSubtree, {}, {"cn", "mail"}) != 0) return;
  std::vector<Attribute> attrs = {{"cn", {}}, {"mail", {}}};
  std::string name;
  for (int i = 0; i < 1100; ++i) {
    const size_t at = read;
    const int rc = client.cSearchNext(attrs, &name);
    VELT_FUZZ_CHECK(read <= size);
    // The refused response's own read is its first 6 bytes (in the server
    // form a subtree's base entry may have been read and passed over first).
    if (rc == kBadHeader) VELT_FUZZ_CHECK(last_read == 6 && (server_form || read - at == 6));
    if (rc != kEntryFollows) break;
    VELT_FUZZ_CHECK(read - at <= kMaxMessageSize);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run(data, size, /*server_form=*/false);
  Run(data, size, /*server_form=*/true);
  return 0;
}
