// Carrier: what the directory client needs of a connection to its server.
// Every carrier (in-process, TCP, local socket) connects to a host and port
// text within a time limit, writes one whole message, reads exactly N bytes
// and disconnects. Results: 0 on success, else the carrier's own non-zero
// code, which the client passes through. A carrier is used by one thread at
// a time.
#ifndef VELT_CERTKIT_DIRECTORY_CARRIER_H_
#define VELT_CERTKIT_DIRECTORY_CARRIER_H_

#include <cstdint>
#include <span>
#include <string>

namespace velt::certkit::ldap {

class Carrier {
 public:
  virtual ~Carrier() = default;

  virtual int Connect(const std::string& host, const std::string& port, int timeout_ms) = 0;
  virtual int WriteData(std::span<const uint8_t> message) = 0;
  // Fills all of `out` or fails.
  virtual int ReadData(std::span<uint8_t> out) = 0;
  virtual void Disconnect() = 0;
};

}  // namespace velt::certkit::ldap

#endif  // VELT_CERTKIT_DIRECTORY_CARRIER_H_
