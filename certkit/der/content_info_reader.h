// ContentInfoReader: a CMS ContentInfo checked and kept as a DerTree.
//
//   ContentInfo ::= SEQUENCE { contentType OBJECT IDENTIFIER,
//                              content [0] EXPLICIT ANY DEFINED BY contentType }
//
// Parse gives the content type number: 0 data, 1 signedData, 2
// envelopedData, 3 digestedData, 4 encryptedData, 5 authenticatedData; or
// -1 not one DER SEQUENCE of exactly the given length, -2 not contentType
// and content, -3 an unknown content type, -4 content that does not
// validate (certificates and CRLs inside included). A failed parse leaves
// the reader empty. Not thread-safe.
#ifndef VELT_CERTKIT_DER_CONTENT_INFO_READER_H_
#define VELT_CERTKIT_DER_CONTENT_INFO_READER_H_

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "certkit/der/der_tree.h"
#include "certkit/der/internal/tree_access.h"

namespace velt::certkit {

enum ContentType : int {
  kData = 0,
  kSignedData = 1,
  kEnvelopedData = 2,
  kDigestedData = 3,
  kEncryptedData = 4,
  kAuthenticatedData = 5,
};

// The OID text of a content type number; empty for others.
std::string ContentTypeOid(int type);

class ContentInfoReader {
 public:
  int Parse(std::span<const uint8_t> der);
  int type() const { return type_; }

  // Index (inside the content SEQUENCE) of the encapsulated or encrypted
  // content info, of the recipient infos and of the last optional field;
  // -1 when the type has none.
  int content_info_index() const { return content_info_; }
  int recipient_infos_index() const { return recipient_infos_; }
  int last_optional_index() const { return last_optional_; }

  // The tree, for the CMS engine's accessors: path {1, 0} is the content.
  DerTree& tree() { return tree_; }

  // signedData: the DER of each certificate and CRL it carries, the number
  // of SignerInfos; data and encapsulated content: the octets.
  std::vector<std::vector<uint8_t>> Certificates();
  std::vector<std::vector<uint8_t>> Crls();
  size_t SignerCount();
  // The encapsulated content type OID (signedData, digestedData,
  // authenticatedData) or the encrypted content type (enveloped, encrypted).
  std::string InnerContentType();
  // data: the octets; signedData and the others: the encapsulated octets
  // when present.
  std::vector<uint8_t> Content();

 private:
  using Path = internal::TreePath;
  bool SignedData(const Path& sd);
  bool EnvelopedData(const Path& ed, bool authenticated);
  bool DigestedData(const Path& dd);
  bool EncryptedData(const Path& ed);
  bool AuthenticatedData(const Path& ad);
  bool CertificatesAndCrls(const Path& set, uint8_t tag);
  bool OriginatorInfo(const Path& info);
  bool RecipientInfos(const Path& set, bool originator_key_allowed);
  bool Originator(const Path& choice, bool originator_key_allowed);
  bool IssuerAndSerial(const Path& p);
  bool SignerInfo(const Path& si);
  bool EncapContentInfo(const Path& p);
  bool EncryptedContentInfo(const Path& p);
  bool AlgorithmId(const Path& p);
  bool Attributes(const Path& p);

  DerTree tree_;
  int type_ = -1;
  int content_info_ = -1;
  int recipient_infos_ = -1;
  int last_optional_ = -1;
};

}  // namespace velt::certkit

#endif  // VELT_CERTKIT_DER_CONTENT_INFO_READER_H_
