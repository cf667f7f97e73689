// TMEM: the in-process carrier. Connecting creates a file-backed directory
// server (TLDS) with the host text as its root folder and the port text as
// its base name; a write hands the request to it, which queues the
// responses; a read once the current response is used up starts the next
// queued one (the client reads 6 bytes first), later reads return the bytes
// that follow. Not thread-safe.
#ifndef VELT_CERTKIT_DIRECTORY_MEM_CARRIER_H_
#define VELT_CERTKIT_DIRECTORY_MEM_CARRIER_H_

#include <memory>
#include <vector>

#include "certkit/directory/carrier.h"
#include "certkit/directory/tlds.h"
#include "platform/file_system.h"

namespace velt::certkit::ldap {

class TMEM final : public Carrier {
 public:
  // Library codes of the carrier.
  static constexpr int kBadParameter = 301;  // empty root or base, or a base refused
  static constexpr int kNoData = -5;         // a read beyond the queued responses
  static constexpr int kNotConnected = 1;
  static constexpr int kUnexpected = 300;

  explicit TMEM(FileSystem& fs = FileSystem::Default()) : fs_(fs) {}

  int Connect(const std::string& host, const std::string& port, int timeout_ms) override;
  // The server's result: 0, or 104 when the request is not one BER message.
  int WriteData(std::span<const uint8_t> message) override;
  int ReadData(std::span<uint8_t> out) override;
  void Disconnect() override;

  // The server, for tests that look at its state; nullptr when not connected.
  TLDS* server() { return server_.get(); }

 private:
  FileSystem& fs_;
  std::unique_ptr<TLDS> server_;
  std::vector<uint8_t> response_;
  size_t read_ = 0;
};

}  // namespace velt::certkit::ldap

#endif  // VELT_CERTKIT_DIRECTORY_MEM_CARRIER_H_
