/*
 * Wraps the service's main crypto for the node. The constructor starts one TMainCrypto on the key
 * folder, optionally a second on another folder, and optionally picks a ROOT-store certificate to
 * send. IdentificationFor builds the identification from Certificates and Crl. Those two catch and
 * log their own errors and return empty parts, so one missing certificate or CRL does not stop the
 * rest. AllCertificates asks the crypto library's GetCertificateInfo twice, once for a count and
 * once to fill a bounded array.
 */
#include "tools/veltnode/node_crypto.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "platform/error.h"
#include "platform/files.h"

namespace velt {
namespace {

// Store selectors passed to GetCertificateInfo.
constexpr int kMyStore = 1;
constexpr int kRootStore = 3;
constexpr int kLocalStore = 4;
constexpr uint32_t kMaxCertificates = 64;

// A record's body is used only when its length is positive and fits the fixed array. Sent copies
// body_length bytes, so this guard keeps that copy inside the record.
bool HasBody(const CertInfoRecord& record) {
  return record.body_length > 0 && record.body_length <= sizeof record.body;
}

// Fixed-size text fields need not end in a terminator; strnlen stops at the field's size.
std::string Field(const char* text, size_t size) {
  return std::string(text, ::strnlen(text, size));
}

std::unique_ptr<TMainCrypto> StartMainCrypto(const std::string& keys_path,
                                             const std::string& container_file,
                                             const std::string& log_directory, TEventLogging& log) {
  TMainCrypto::Options options;
  options.keys_path = keys_path;
  options.container_file = container_file;
  options.log_directory = log_directory;
  // The callback holds `log` by reference, so the log must outlive the crypto it is given to.
  options.announce = [&log](CryptoState state) {
    log.Write(kLogInf, "Crypto state " + std::to_string(static_cast<int>(state)));
  };
  auto crypto = std::make_unique<TMainCrypto>(std::move(options));
  crypto->CertificateCheck();
  return crypto;
}

}  // namespace

TNodeCrypto::TNodeCrypto(const Options& options, TEventLogging& log) : log_(log) {
  main_ = StartMainCrypto(options.keys_path, options.container_file,
                          JoinPath(options.log_directory, "crypto"), log);
  log_.Write(kLogInf, "Keys of " + main_->OwnerName() + " from " + options.keys_path);
  if (!options.fault_keys_path.empty()) {
    // The second folder gets no container file and its own log folder.
    fault_ = StartMainCrypto(options.fault_keys_path, {},
                             JoinPath(options.log_directory, "crypto-fault"), log);
    log_.Write(kLogInf, "Fault: challenges are answered with the keys of " + fault_->OwnerName());
  }
  if (options.send_root) {
    // StoreRoot throws when the ROOT store has no usable certificate, which makes the constructor
    // fail.
    root_ = StoreRoot();
    log_.Write(kLogInf, "Fault: the identification carries a root certificate");
  }
}

TNodeCrypto::~TNodeCrypto() = default;

std::unique_ptr<TChildCrypto> TNodeCrypto::CreateAnswerWorker() {
  return (fault_ ? fault_ : main_)->CreateWorker();
}

TIdentificationCrypto TNodeCrypto::IdentificationFor(const std::string& client) {
  TIdentificationCrypto sent;
  const std::string node = main_->OwnerName();
  // A CRL is looked up only when the certificate lookup returned an issuer name.
  std::string node_issuer = Certificates(node, sent.node_sign, sent.node_crypt);
  if (!node_issuer.empty()) sent.node_crl = Crl(node_issuer);
  std::string client_issuer = Certificates(client, sent.client_sign, sent.client_crypt);
  if (!client_issuer.empty()) sent.client_crl = Crl(client_issuer);
  // Applied after the lookups, so the root replaces whatever encryption certificate was found and
  // is sent with an empty serial.
  if (!root_.empty()) sent.node_crypt = {root_, {}};
  return sent;
}

std::string TNodeCrypto::Certificates(const std::string& name, TSentCertificate& sign,
                                      TSentCertificate& crypt) {
  try {
    const CertInfoRecord signature = main_->LookupCertificate(name, CertificateKind::kSignature);
    // Without a signature certificate, `sign` and `crypt` stay as they were and no issuer is
    // returned, so no CRL follows.
    if (!HasBody(signature)) return {};
    sign = Sent(signature);
    const CertInfoRecord encryption = main_->LookupCertificate(name, CertificateKind::kEncryption);
    if (HasBody(encryption)) {
      crypt = Sent(encryption);
    } else {
      // Both certificates carry the signature key algorithm (as veltca
      // makes them): the encryption one is the other certificate of the name.
      for (const CertInfoRecord& other : AllCertificates(name)) {
        // The first readable certificate of the name whose DER differs from the signature one is
        // taken.
        if (HasBody(other) && Sent(other).der != sign.der) {
          crypt = Sent(other);
          break;
        }
      }
    }
    return Field(signature.issuer, sizeof signature.issuer);
  } catch (const std::exception& e) {
    log_.Write(kLogErr, "Certificates of " + name + ": " + e.what());
    return {};
  }
}

// The serial length is clamped to the array size before hex conversion.
TSentCertificate TNodeCrypto::Sent(const CertInfoRecord& record) {
  return {std::vector<uint8_t>(record.body, record.body + record.body_length),
          main_->HexText(std::span(record.serial,
                                   std::min<size_t>(record.serial_length, sizeof record.serial)))};
}

TSentCrl TNodeCrypto::Crl(const std::string& issuer) {
  try {
    TCrlLookup found = main_->LookupCrl(issuer);
    TSentCrl crl;
    crl.der = std::move(found.body);
    crl.info.from = Field(found.record.this_update, sizeof found.record.this_update);
    crl.info.till = Field(found.record.next_update, sizeof found.record.next_update);
    crl.info.number = found.record.number;
    return crl;
  } catch (const std::exception& e) {
    log_.Write(kLogErr, "CRL of " + issuer + ": " + e.what());
    return {};
  }
}

std::vector<CertInfoRecord> TNodeCrypto::AllCertificates(const std::string& name, int selector) {
  if (selector == 0) selector = name == main_->OwnerName() ? kMyStore : kLocalStore;
  auto get_info = main_->library().Bind<decltype(GetCertificateInfo)>("GetCertificateInfo");
  uint32_t count = 0;
  // The first call passes no buffer and only learns the count.
  main_->Classify(get_info(main_->context(), selector, name.c_str(), nullptr, &count, nullptr),
                  name);
  // At most kMaxCertificates records are asked for. If the library reports 70, 64 records are
  // allocated and 64 is passed as the capacity; if it then returns 3, the vector shrinks to 3.
  std::vector<CertInfoRecord> records(std::min(count, kMaxCertificates));
  if (records.empty()) return records;
  count = static_cast<uint32_t>(records.size());
  main_->Classify(
      get_info(main_->context(), selector, name.c_str(), nullptr, &count, records.data()), name);
  records.resize(std::min<size_t>(count, records.size()));
  return records;
}

std::vector<uint8_t> TNodeCrypto::StoreRoot() {
  // An empty group name searches the whole ROOT folder.
  std::vector<CertInfoRecord> roots = AllCertificates("", kRootStore);
  const CertInfoRecord own =
      main_->LookupCertificate(main_->OwnerName(), CertificateKind::kSignature);
  const std::string issuer = Field(own.issuer, sizeof own.issuer);
  const CertInfoRecord* chosen = nullptr;
  // The first readable root is taken, then swapped for the next one while the current choice is
  // the node's issuer. With [issuer, B] the result is B; with [B, issuer] it stays B; with only
  // [issuer] it is the issuer.
  for (const CertInfoRecord& root : roots) {
    if (!HasBody(root)) continue;
    if (chosen == nullptr || Field(chosen->subject, sizeof chosen->subject) == issuer)
      chosen = &root;
  }
  if (chosen == nullptr) throw Error(ENOENT, "the ROOT store of the node holds no certificate");
  return Sent(*chosen).der;
}

}  // namespace velt
