// TDDE: the carrier to a store server process (veltdir) over a local stream
// socket, where the system was designed around a DDE conversation with a
// store server. The host text is the topic, the store wanted: "LOCAL",
// "ROOT", "CA", "MY" or "ARCH"; the port text is the absolute path of
// veltdir's local socket (veltdir --socket). Connecting retries up to 64
// times within the time limit (the server may be starting), then selects
// the store: a SETSTORE exchange (certkit/directory/store_selection.h)
// that veltdir answers with success only when it serves that topic. Then
// directory messages go over the socket as they are.
//
// Log "lib_dde.log": "TDDE::Connect:DdeConnect[<attempts>]=0x<errno, 0 on
// success>", "TDDE::Connect:DdeClientTransaction[<n>]=0x<SETSTORE result>",
// "TDDE::Disconnect:DdeDisconnect[<n>]=0x0", "TDDE::ReadData:Begin...(<n>)
// size=<bytes>", "TDDE::WriteData:Begin...(<n>) size=<bytes>", and
// "TDDE::<step>:End...(<n>) result=UNSPECIFIED_ERROR" when a step fails
// without an answer of the server; <n> is the carrier's serial number.
// Nothing of DDE itself remains (client instances, string handles, the
// callback and its logs, the thread slots, clipboard formats).
//
// Codes: 0; 301 for a topic that is none of the five; kBadAddress for a
// path that is not absolute or does not fit a socket address; the transfer
// codes of socket_io.h; kProtocolError when the store selection gets no
// ExtendedResponse; the LDAP result of a refused selection (53 another
// store, 2 an unknown topic).
//
// Every call waits up to the time limit (60 s, or more when Connect is
// given more): callers run it on a worker thread, never on the delivery
// service's main thread. Not thread-safe: one carrier is used by one
// thread at a time.
#ifndef VELT_CERTKIT_CARRIERS_TDDE_H_
#define VELT_CERTKIT_CARRIERS_TDDE_H_

#include <string>

#include "certkit/directory/carrier.h"
#include "platform/unique_fd.h"

namespace velt::certkit::carriers {

class TDDE final : public ldap::Carrier {
 public:
  static constexpr int kDefaultTimeoutMs = 60000;
  static constexpr int kConnectAttempts = 64;
  static constexpr int kBadTopic = 301;

  TDDE();

  int Connect(const std::string& host, const std::string& port, int timeout_ms) override;
  int WriteData(std::span<const uint8_t> message) override;
  // A read that ends early closes the connection.
  int ReadData(std::span<uint8_t> out) override;
  void Disconnect() override;

 private:
  int SelectStore(const std::string& topic);
  int Unspecified(const char* step, int code);

  const unsigned serial_;
  UniqueFd socket_;
  int timeout_ms_ = kDefaultTimeoutMs;
};

}  // namespace velt::certkit::carriers

#endif  // VELT_CERTKIT_CARRIERS_TDDE_H_
