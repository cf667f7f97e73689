/*
 * Fills the crypto fields of an identification document from certificate and CRL lookups, and
 * installs the certificates and CRLs that a node's document carries into the stores.
 * FillCryptoFields runs one shared helper per party and hands it setters that write into the
 * document. InstallNodeDelivery walks a fixed table of document getters and sends each non-empty
 * element to the CRL store or the certificate store. For certificates it asks IsSelfIssued first,
 * so self-issued ones are skipped. Nothing is kept between calls; every step goes through the
 * TMainCrypto passed in.
 */
#include "service/protocol/session_crypto.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "service/crypto/crypto_time.h"
#include "trustcli/trustcli_exports.h"

namespace velt {
namespace {

std::string SerialText(TMainCrypto& crypto, const CertInfoRecord& record) {
  // A serial_length above the size of the record's serial array is cut down to that size, so the
  // span never runs past the field.
  const uint32_t length = std::min<uint32_t>(record.serial_length, sizeof record.serial);
  // An empty serial gives an empty text without calling HexText.
  if (length == 0) return {};
  return crypto.HexText(std::span<const uint8_t>(record.serial, length));
}

// Fills `set_sign`, `set_crypt`, `set_crl` in that order, each as soon as
// its lookup has succeeded: a failure leaves the later ones empty.
template <typename SetSign, typename SetCrypt, typename SetCrl>
void FillParty(TMainCrypto& crypto, const std::string& name, const char* party, TEventLogging& log,
               SetSign set_sign, SetCrypt set_crypt, SetCrl set_crl) {
  try {
    // The signature certificate is looked up first and kept, because its issuer field names the
    // CRL that is checked below.
    const CertInfoRecord sign = crypto.LookupCertificate(name, CertificateKind::kSignature);
    set_sign(SerialText(crypto, sign));
    set_crypt(SerialText(crypto, crypto.LookupCertificate(name, CertificateKind::kEncryption)));
    // The party's CRL is the one its certificate's issuer made.
    const std::string issuer(FieldText(sign.issuer, sizeof sign.issuer));
    // With no issuer there is no CRL to check, so set_crl is never called and the party's CRL info
    // stays untouched.
    if (issuer.empty()) return;
    // Anything this check throws lands in the catch below, which writes the single ERR line naming
    // the party.
    const CrlInfoRecord record = crypto.CheckCrl(issuer, /*log=*/false);
    TCrlInfo crl;
    crl.from = std::string(FieldText(record.this_update, sizeof record.this_update));
    crl.till = std::string(FieldText(record.next_update, sizeof record.next_update));
    crl.number = record.number;
    set_crl(crl);
  } catch (const std::exception& e) {
    log.Write(kLogErr, {"Криптоинформация (", party, ") не заполнена: ", e.what()});
  }
}

void Note(TEventLogging& log, const char* what, const char* text) {
  log.Write(kLogErr, {what, ": ", text});
}

}  // namespace

void FillCryptoFields(TMainCrypto& crypto, TIdentityInfo& document, const std::string& node_name,
                      const std::string& ds_name, TEventLogging& log) {
  // The node is filled before the client; each lambda captures the document by reference and sets
  // one field.
  FillParty(
      crypto, node_name, "узел", log, [&](const std::string& s) { document.SetNodeSignSerial(s); },
      [&](const std::string& s) { document.SetNodeCryptSerial(s); },
      [&](const TCrlInfo& crl) { document.SetNodeCRLInfo(crl); });
  FillParty(
      crypto, ds_name, "клиент", log,
      [&](const std::string& s) { document.SetClientSignSerial(s); },
      [&](const std::string& s) { document.SetClientCryptSerial(s); },
      [&](const TCrlInfo& crl) { document.SetClientCRLInfo(crl); });
}

bool IsSelfIssued(TMainCrypto& crypto, std::span<const uint8_t> der) {
  // Binds the library export GetArchCertInfo by name, typed by its declared signature.
  auto* info = crypto.library().Bind<decltype(GetArchCertInfo)>("GetArchCertInfo");
  auto record = std::make_unique<CertInfoRecord>();
  // A nonzero status means the library could not parse the DER; that counts as not self-issued,
  // and the store's add judges the certificate later.
  if (info(nullptr, der.data(), static_cast<uint32_t>(der.size()), record.get()) != 0) return false;
  // Only the subject and issuer texts are compared; no signature is checked.
  return FieldText(record->subject, sizeof record->subject) ==
         FieldText(record->issuer, sizeof record->issuer);
}

int InstallNodeDelivery(TMainCrypto& crypto, const TIdentityInfo& document, TEventLogging& log) {
  enum class Kind { kCertificate, kCrl };
  struct Item {
    const char* what;
    std::vector<uint8_t> (TIdentityInfo::*get)() const;
    Kind kind;
  };
  // The table order is the install order: node encryption certificate, node signature certificate,
  // node CRL, then the same three for the client.
  static const Item kItems[] = {
      {"nodecert/crypt", &TIdentityInfo::GetNodeCryptCert, Kind::kCertificate},
      {"nodecert/sign", &TIdentityInfo::GetNodeSignCert, Kind::kCertificate},
      {"nodecrl", &TIdentityInfo::GetNodeCRL, Kind::kCrl},
      {"clientcert/crypt", &TIdentityInfo::GetClientCryptCert, Kind::kCertificate},
      {"clientcert/sign", &TIdentityInfo::GetClientSignCert, Kind::kCertificate},
      {"clientcrl", &TIdentityInfo::GetClientCRL, Kind::kCrl},
  };
  int installed = 0;
  for (const Item& item : kItems) {
    // Calls the getter through its member pointer and gets that element's DER bytes.
    const std::vector<uint8_t> der = (document.*item.get)();
    // Empty elements are neither installed nor counted.
    if (der.empty()) continue;
    if (item.kind == Kind::kCrl) {
      crypto.AddCrl(der);
    } else {
      // Only certificates are tested for self-issue; CRLs go straight to AddCrl.
      if (IsSelfIssued(crypto, der)) {
        Note(log, item.what,
             "корневой сертификат от узла не устанавливается (доверенные корни ставятся только "
             "локально)");
        continue;
      }
      crypto.AddCertificate(der);
    }
    // Counted only once the add has returned; a throwing add leaves the function. Example: with
    // all six elements present and the node's signature certificate self-issued, the result is 5.
    ++installed;
  }
  return installed;
}

}  // namespace velt
