// Test PKI material for the store's tests, made with veltca's library code:
// a root CA key in a provider container, certificates of any subject,
// serial number, validity and public key signed by it, and its CRLs.
#ifndef VELT_CERTKIT_STORE_TESTS_TEST_PKI_H_
#define VELT_CERTKIT_STORE_TESTS_TEST_PKI_H_

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/veltca/certkit_api.h"
#include "tools/veltca/x509_writer.h"

namespace velt::certkit::testing {

using Bytes = std::vector<uint8_t>;

inline constexpr int64_t kDay = 86400;

struct CertificateSpec {
  std::string subject;
  uint64_t serial = 1;
  int64_t not_before = 0;  // seconds since the epoch
  int64_t not_after = 0;
  bool ca = false;
  std::optional<Bytes> serial_octets;  // INTEGER content octets instead of `serial`
  std::optional<Bytes> public_key;     // PUBLICKEYBLOB; the CA's own key when absent
};

class TestPki {
 public:
  // A root "C=KZ;O=Bank;CN=Root" with a key made in the provider.
  TestPki();

  Bytes Issue(const CertificateSpec& spec) const;
  // A participant certificate valid from `from_days` to `to_days` around now.
  Bytes Participant(const std::string& subject, uint64_t serial, int from_days = -1,
                    int to_days = 365) const;
  // A CRL of the root listing `revoked` serial numbers.
  Bytes Crl(uint64_t number, const std::vector<uint64_t>& revoked) const;
  const Bytes& root() const { return root_; }
  std::string root_subject() const { return "C=KZ;O=Bank;CN=Root"; }

 private:
  ca::Authority authority_;
  ca::SignatureAlgorithm algorithm_;
  std::unique_ptr<ca::KeyContainer> key_;
  Bytes root_;
};

// The serial number of a short INTEGER as the readers hand it back.
Bytes ShortSerial(uint32_t value);

}  // namespace velt::certkit::testing

#endif  // VELT_CERTKIT_STORE_TESTS_TEST_PKI_H_
