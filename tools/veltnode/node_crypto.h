// TNodeCrypto: the node's keys and stores. It opens the node's key folder
// (its container and stores ROOT, CA, LOCAL, MY) through the service's main
// crypto, tells what the node's identification delivers to a client (the
// node's own certificates and its issuer's CRL, the client's certificates
// and its issuer's CRL from LOCAL), and hands each session a worker for the
// handshake. Two faults for the tests: the document carries a root of the
// ROOT store in place of the node's encryption certificate, and the client's
// challenge is answered with the keys of a second folder.
//
// Thread-safe: sessions share it; each session owns its workers and
// releases them before the node stops.
#ifndef VELT_TOOLS_VELTNODE_NODE_CRYPTO_H_
#define VELT_TOOLS_VELTNODE_NODE_CRYPTO_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/event_logging.h"
#include "service/crypto/child_crypto.h"
#include "service/crypto/main_crypto.h"
#include "tools/veltnode/node_identification.h"

namespace velt {

class TNodeCrypto {
 public:
  struct Options {
    std::string keys_path;        // the node's key folder
    std::string container_file;   // empty: the folder's single "*.bin"
    std::string log_directory;    // the crypto log goes to <log_directory>/crypto
    bool send_root = false;       // fault: a root instead of the encryption certificate
    std::string fault_keys_path;  // fault: the key folder that answers challenges
  };

  // Starts the main crypto on the key folder (and on the fault folder) and
  // checks the node's certificates. Throws velt::Error or ECryptoException
  // when a folder cannot be opened, or when the fault asks for a root and
  // the ROOT store has none.
  TNodeCrypto(const Options& options, TEventLogging& log);
  ~TNodeCrypto();
  TNodeCrypto(const TNodeCrypto&) = delete;
  TNodeCrypto& operator=(const TNodeCrypto&) = delete;

  // The key owner: the node's name.
  std::string OwnerName() const { return main_->OwnerName(); }

  // What the node's document delivers to `client`. A part the stores lack
  // (or that cannot be read: logged) stays empty.
  TIdentificationCrypto IdentificationFor(const std::string& client);

  // A worker that makes the node's challenge and checks the client's
  // answer; and the one that answers the client's challenge (the fault
  // folder's when one is given).
  std::unique_ptr<TChildCrypto> CreateWorker() { return main_->CreateWorker(); }
  std::unique_ptr<TChildCrypto> CreateAnswerWorker();

 private:
  // The signature and encryption certificates of `name` (MY for the node,
  // LOCAL for others) into `sign` and `crypt`; the issuer's name, empty
  // when there is none (a failure is logged).
  std::string Certificates(const std::string& name, TSentCertificate& sign,
                           TSentCertificate& crypt);
  TSentCertificate Sent(const CertInfoRecord& record);
  // The current CRL of `issuer`; empty when there is none (logged).
  TSentCrl Crl(const std::string& issuer);
  // Every certificate of `name` in the store `selector` (0: MY for the
  // node, LOCAL for others), up to a bound.
  std::vector<CertInfoRecord> AllCertificates(const std::string& name, int selector = 0);
  // A root of the ROOT store, other than the node's own issuer when there
  // is one.
  std::vector<uint8_t> StoreRoot();

  TEventLogging& log_;
  std::unique_ptr<TMainCrypto> main_;
  std::unique_ptr<TMainCrypto> fault_;  // answers challenges when set
  std::vector<uint8_t> root_;           // sent in place of the encryption certificate when set
};

}  // namespace velt

#endif  // VELT_TOOLS_VELTNODE_NODE_CRYPTO_H_
