// libveltclient's crypto objects: ExCryptoUsage (sign, verify, encrypt,
// decrypt with the service's keys, the handshake steps, lookups) and the
// lookup results TCertInfo and TCRLInfo, spoken over D-Bus as any
// application speaks them.
//
//   auto bus = velt::client::Connect();
//   velt::client::ExCryptoUsage crypto(bus);
//   std::vector<uint8_t> signed_message = crypto.SignDataBin(data);
//   auto [content, report] = crypto.VerifySignDataBin(signed_message);
//
// Members that use the private key or change the stores need the group
// velt-admin. Every call waits as long as the service's work takes.
#ifndef VELT_CLIENT_CRYPTO_CLIENT_H_
#define VELT_CLIENT_CRYPTO_CLIENT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "client/velt_client.h"

namespace velt::client {

// TCertInfo: a certificate the service found (or an empty one a client made).
class CertInfo : public Object {
 public:
  explicit CertInfo(std::shared_ptr<Connection> connection);
  // Takes over an object the service handed to this client.
  CertInfo(std::shared_ptr<Connection> connection, std::string path);

  std::string Name() { return Get<std::string>("Name"); }
  // The serial number in upper-case hexadecimal.
  std::string sernum() { return Get<std::string>("sernum"); }
  std::vector<uint8_t> GetBody() { return CallForBytes("GetBody"); }
};

// TCRLInfo: a CRL the service found (or an empty one a client made).
class CRLInfo : public Object {
 public:
  explicit CRLInfo(std::shared_ptr<Connection> connection);
  CRLInfo(std::shared_ptr<Connection> connection, std::string path);

  std::string Name() { return Get<std::string>("Name"); }
  int32_t number() { return Get<int32_t>("number"); }
  // The library's date texts of this and the next update.
  std::string valid_from() { return Get<std::string>("valid_from"); }
  std::string valid_for() { return Get<std::string>("valid_for"); }
  std::vector<uint8_t> GetBody() { return CallForBytes("GetBody"); }
};

class ExCryptoUsage : public Object {
 public:
  explicit ExCryptoUsage(std::shared_ptr<Connection> connection);

  // A signed message carrying `data` (velt-admin).
  std::vector<uint8_t> SignDataBin(std::span<const uint8_t> data);
  // The signed content and the verification report (XML, one "sign" line
  // per signer with its result).
  std::pair<std::vector<uint8_t>, std::string> VerifySignDataBin(std::span<const uint8_t> message);
  // An enveloped message for the participant `to`.
  std::vector<uint8_t> cryptDataBin(std::span<const uint8_t> data, const std::string& to);
  // The content of an enveloped message for this service (velt-admin).
  std::vector<uint8_t> decryptDataBin(std::span<const uint8_t> message);
  // The key owner's name.
  std::string getClientName();
  // The handshake: a challenge (velt-admin), the answer to a peer's
  // challenge (velt-admin), the check of the peer's answer.
  std::vector<uint8_t> setAuthentic();
  std::vector<uint8_t> DoneAuthentic(std::span<const uint8_t> challenge);
  void verifyAuthentic(std::span<const uint8_t> answer);
  // The CRL of `name`'s issuer; none when the service has none.
  std::optional<CRLInfo> GetCRLInfo(const std::string& name);
  // The signature and the encryption certificate of `name`; none for a
  // kind the service does not hold.
  std::pair<std::optional<CertInfo>, std::optional<CertInfo>> GetCertInfo(const std::string& name);
  // Offline additions to the service's stores (velt-admin).
  void AddCRLOffline(std::span<const uint8_t> crl);
  void AddCertOffline(std::span<const uint8_t> certificate);
  // Certificate requests and changes (velt-admin); this service answers
  // that they are not available.
  void doneResponce(std::span<const uint8_t> response);
  std::vector<uint8_t> createCertRequest(const std::string& name);
  std::vector<uint8_t> createCRLRequest(const std::string& name);
  std::vector<uint8_t> makeChangeCert();
  // The key algorithm OID of the signer of a signed message.
  std::string GetAlgoritm(std::span<const uint8_t> message);

  // This system's extension: the same through file descriptors, for bodies
  // of any size up to 256 MiB. `source` is a regular file or memfd read
  // from its start; `dest` one opened for writing, which receives the
  // result from its start. Both stay the caller's.
  bool OffersDescriptors();
  void SignDataFd(int source, int dest);
  std::string VerifySignDataFd(int source, int dest);  // the report
  void cryptDataFd(int source, int dest, const std::string& to);
  void decryptDataFd(int source, int dest);

 private:
  std::vector<uint8_t> BytesToBytes(const std::string& member, std::span<const uint8_t> in,
                                    const std::string* name = nullptr);
  std::optional<bool> offers_descriptors_;
};

}  // namespace velt::client

#endif  // VELT_CLIENT_CRYPTO_CLIENT_H_
