// ExtensionSet: the Extensions of a certificate, a CRL or a CRL entry, with
// the typed readers the system uses and the two writers of a request's
// extensionRequest.
//
//   Extensions ::= SEQUENCE SIZE (1..MAX) OF Extension
//   Extension  ::= SEQUENCE { extnID OBJECT IDENTIFIER,
//                             critical BOOLEAN DEFAULT FALSE,
//                             extnValue OCTET STRING }
//
// Results: 0, or -1 nothing parsed, -2 extension absent (or, from Parse,
// not a SEQUENCE), -3 wrong shape (from Parse: not re-encoding to the input
// size), -4 no Extension, -5 an Extension not a SEQUENCE, -6 a 3-element
// Extension without a BOOLEAN, -7 extnID not an OID or extnValue not an
// OCTET STRING; -8 a typed value outside its shape. A failed Parse leaves
// the set empty. Not thread-safe.
#ifndef VELT_CERTKIT_DER_EXTENSION_SET_H_
#define VELT_CERTKIT_DER_EXTENSION_SET_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "certkit/der/der_tree.h"

namespace velt::certkit {

inline constexpr char kOidAuthorityKeyId[] = "2.5.29.35";
inline constexpr char kOidSubjectKeyId[] = "2.5.29.14";
inline constexpr char kOidKeyUsage[] = "2.5.29.15";
inline constexpr char kOidPrivateKeyUsagePeriod[] = "2.5.29.16";
inline constexpr char kOidSubjectAltName[] = "2.5.29.17";
inline constexpr char kOidIssuerAltName[] = "2.5.29.18";
inline constexpr char kOidBasicConstraints[] = "2.5.29.19";
inline constexpr char kOidCrlNumber[] = "2.5.29.20";
inline constexpr char kOidReasonCode[] = "2.5.29.21";
inline constexpr char kOidHoldInstructionCode[] = "2.5.29.23";
inline constexpr char kOidInvalidityDate[] = "2.5.29.24";
inline constexpr char kOidCrlDistributionPoints[] = "2.5.29.31";
inline constexpr char kOidCertificatePolicies[] = "2.5.29.32";

struct AuthorityKeyId {
  std::optional<std::vector<uint8_t>> key_id;
  std::optional<std::vector<uint8_t>> issuer;  // GeneralNames DER
  std::optional<std::vector<uint8_t>> serial;  // as the tree hands an INTEGER back
};

struct DistributionPoint {
  enum class NameForm { kNone, kFullName, kRelativeToIssuer } form = NameForm::kNone;
  std::vector<uint8_t> full_name;   // GeneralNames DER (kFullName)
  std::optional<uint8_t> reasons;   // first reasons octet
  std::vector<uint8_t> crl_issuer;  // GeneralNames DER, empty when absent
};

// Of a single policy also its qualifiers; texts are UTF-8.
struct PolicyInfo {
  std::vector<std::string> policy_oids;
  std::string cps;                        // CPS qualifier, cut to 255 characters
  std::string notice_organization;        // user notice: organisation, cut to 255 characters
  std::optional<uint32_t> notice_number;  // the first notice number
  std::string notice_text;                // explicit text, cut to 200 characters
};

class ExtensionSet {
 public:
  int Parse(std::span<const uint8_t> der);
  bool parsed() const { return parsed_; }
  size_t count();

  // Index of the last extension whose extnID is `oid`: -2 when absent
  // (unless `create`, which appends an empty non-critical one), -1 when
  // nothing is parsed (with `create`, starts an empty set).
  int Find(std::string_view oid, bool create = false);
  bool Critical(int index);

  int ReadAuthorityKeyId(AuthorityKeyId* out);
  int ReadSubjectKeyId(std::vector<uint8_t>* out);
  // The first content octet, or first x 256 + second when there are two.
  int ReadKeyUsage(uint32_t* out);
  int ReadPrivateKeyUsagePeriod(std::string* not_before, std::string* not_after);
  int ReadCertificatePolicies(PolicyInfo* out);
  // Every policy with its own qualifiers (one OID in each policy_oids).
  int ReadEachPolicy(std::vector<PolicyInfo>* out);
  // subjectAltName or issuerAltName: the GeneralNames DER.
  int ReadAltNames(std::string_view oid, std::vector<uint8_t>* general_names);
  // cA and the optional pathLenConstraint.
  int ReadBasicConstraints(bool* ca, std::optional<uint32_t>* path_length);
  int ReadCrlDistributionPoint(size_t index, DistributionPoint* out);
  size_t CrlDistributionPointCount();
  // At most 4 octets: the 32-bit value.
  int ReadCrlNumber(uint32_t* out);
  int ReadReasonCode(uint8_t* out);
  int ReadHoldInstructionCode(std::string* oid);
  int ReadInvalidityDate(std::string* text);

  // The given octets as the OCTET STRING of subjectKeyIdentifier.
  int WriteSubjectKeyId(std::span<const uint8_t> key_id);
  // A value below 256 as a one-octet BIT STRING in keyUsage.
  int WriteKeyUsage(uint32_t usage);

  size_t EncodedSize() const;
  std::vector<uint8_t> Encode() const;

 private:
  // Runs `read` with the extnValue of the extension `oid` exposed as the
  // children of a SEQUENCE at path {index, value} (re-tagged back after).
  template <typename Read>
  int Inside(std::string_view oid, Read&& read);
  int WriteValue(std::string_view oid, std::span<const uint8_t> value_der);

  DerTree tree_;
  bool parsed_ = false;
};

}  // namespace velt::certkit

#endif  // VELT_CERTKIT_DER_EXTENSION_SET_H_
