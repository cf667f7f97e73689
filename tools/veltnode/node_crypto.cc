#include "tools/veltnode/node_crypto.h"

#include <cerrno>
#include <cstring>

#include "platform/error.h"
#include "platform/files.h"

namespace velt {
namespace {

constexpr int kRootStore = 3;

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
    fault_ = StartMainCrypto(options.fault_keys_path, {},
                             JoinPath(options.log_directory, "crypto-fault"), log);
    log_.Write(kLogInf, "Fault: challenges are answered with the keys of " + fault_->OwnerName());
  }
  if (options.send_root) {
    root_ = StoreRoot();
    log_.Write(kLogInf, "Fault: the identification carries a root certificate");
  }
}

TNodeCrypto::~TNodeCrypto() = default;

std::unique_ptr<TChildCrypto> TNodeCrypto::CreateAnswerWorker() {
  return (fault_ ? fault_ : main_)->CreateWorker();
}

TIdentificationCrypto TNodeCrypto::IdentificationFor(const std::string& client) {
  const std::string node = main_->OwnerName();
  TIdentificationCrypto sent;
  sent.node_crypt = Certificate(node, CertificateKind::kEncryption);
  sent.node_sign = Certificate(node, CertificateKind::kSignature);
  sent.node_crl = Crl(node);
  sent.client_crypt = Certificate(client, CertificateKind::kEncryption);
  sent.client_sign = Certificate(client, CertificateKind::kSignature);
  sent.client_crl = Crl(client);
  if (!root_.empty()) sent.node_crypt = {root_, {}};
  return sent;
}

TSentCertificate TNodeCrypto::Certificate(const std::string& name, CertificateKind kind) {
  try {
    CertInfoRecord record = main_->LookupCertificate(name, kind);
    if (record.body_length == 0 || record.body_length > sizeof record.body) return {};
    return {std::vector<uint8_t>(record.body, record.body + record.body_length),
            main_->HexText(std::span(
                record.serial, std::min<size_t>(record.serial_length, sizeof record.serial)))};
  } catch (const std::exception& e) {
    log_.Write(kLogErr, "Certificate of " + name + ": " + e.what());
    return {};
  }
}

TSentCrl TNodeCrypto::Crl(const std::string& name) {
  try {
    TCrlLookup found = main_->LookupCrl(name);
    TSentCrl crl;
    crl.der = std::move(found.body);
    crl.info.from = Field(found.record.this_update, sizeof found.record.this_update);
    crl.info.till = Field(found.record.next_update, sizeof found.record.next_update);
    crl.info.number = found.record.number;
    return crl;
  } catch (const std::exception& e) {
    log_.Write(kLogErr, "CRL for " + name + ": " + e.what());
    return {};
  }
}

std::vector<uint8_t> TNodeCrypto::StoreRoot() {
  auto get_info = main_->library().Bind<decltype(GetCertificateInfo)>("GetCertificateInfo");
  uint32_t count = 0;
  // An empty group name searches the whole ROOT folder.
  main_->Classify(get_info(main_->context(), kRootStore, "", nullptr, &count, nullptr), "");
  if (count == 0) throw Error(ENOENT, "the ROOT store of the node holds no certificate");
  std::vector<CertInfoRecord> roots(count);
  main_->Classify(get_info(main_->context(), kRootStore, "", nullptr, &count, roots.data()), "");
  roots.resize(std::min<size_t>(count, roots.size()));
  if (roots.empty()) throw Error(ENOENT, "the ROOT store of the node holds no certificate");
  CertInfoRecord own = main_->LookupCertificate(main_->OwnerName(), CertificateKind::kSignature);
  const std::string issuer = Field(own.issuer, sizeof own.issuer);
  const CertInfoRecord* chosen = &roots.front();
  for (const CertInfoRecord& root : roots) {
    if (Field(root.subject, sizeof root.subject) != issuer) {
      chosen = &root;
      break;
    }
  }
  if (chosen->body_length == 0 || chosen->body_length > sizeof chosen->body) {
    throw Error(EINVAL, "the root of the ROOT store cannot be read");
  }
  return std::vector<uint8_t>(chosen->body, chosen->body + chosen->body_length);
}

}  // namespace velt
