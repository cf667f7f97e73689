// A plain TCP carrier for the tests and benchmarks that talk to a directory
// server on loopback (slapd, veltdir): connect to a numeric IPv4 address,
// write whole messages, read exact byte counts, no proxy. Test support only;
// the product's TCP carrier is certkit/carriers.
#ifndef VELT_CERTKIT_DIRECTORY_TESTS_TCP_TEST_CARRIER_H_
#define VELT_CERTKIT_DIRECTORY_TESTS_TCP_TEST_CARRIER_H_

#include "certkit/directory/carrier.h"

namespace velt::certkit::ldap {

class TcpTestCarrier final : public Carrier {
 public:
  static constexpr int kFailed = 1;

  ~TcpTestCarrier() override { Disconnect(); }

  int Connect(const std::string& host, const std::string& port, int timeout_ms) override;
  int WriteData(std::span<const uint8_t> message) override;
  int ReadData(std::span<uint8_t> out) override;
  void Disconnect() override;

 private:
  int fd_ = -1;
};

}  // namespace velt::certkit::ldap

#endif  // VELT_CERTKIT_DIRECTORY_TESTS_TCP_TEST_CARRIER_H_
