// Signing and verifying, encrypting and decrypting, the three-step
// authentication and the recipient collection: each export checks its
// arguments and the certificates involved, then makes one call into the
// CMS engine of the session.
#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "trustcli/client_context.h"
#include "trustcli/crypt_session.h"
#include "trustcli/guard.h"
#include "trustcli/store_access.h"
#include "trustcli/trustcli_exports.h"

namespace velt::trustcli {
namespace {

constexpr char kDataType[] = "1.2.840.113549.1.7.1";
constexpr char kAuthContent[] = "AuthenticalString";
constexpr uint32_t kHashClass = 0x8000;
constexpr int kWrongSender = 339;
constexpr int kSenderNotFound = 355;
constexpr int kNoRecipient = 392;
constexpr int kNoChain = 396;
constexpr int kNotOwnKey = 304;
constexpr int kValidRecipientMissing = 337;
constexpr uint32_t kRecipientBody = 2048;
constexpr uint32_t kAuthBound = 15376;

// The own certificate: the session's, else the context's.
const CertificateContext* Own(const CryptSession& s, const ClientContext& c, bool signing) {
  const CertificateContext* own = signing ? s.sig_cert : s.kx_cert;
  if (own != nullptr) return own;
  std::lock_guard<std::mutex> lock(c.mu);
  return signing ? c.sig_cert : c.kx_cert;
}

// The output length is the caller's capacity on entry and the bytes
// written on success; 0 on failure.
class OutputLength {
 public:
  explicit OutputLength(uint32_t* length) : length_(length), capacity_(*length) { *length = 0; }
  uint32_t* capacity() { return &capacity_; }
  int Done(int result) {
    if (result == 0) *length_ = capacity_;
    return result;
  }

 private:
  uint32_t* length_;
  uint32_t capacity_;
};

int SizeBound(uint64_t bound, uint32_t* length) {
  if (bound > std::numeric_limits<uint32_t>::max()) return kBadParameter;
  *length = static_cast<uint32_t>(bound);
  return 0;
}

// The own certificate valid now and the context's CRL current.
void CheckOwn(CryptSession& s, const ClientContext& c, const CertificateContext& own,
              const std::string& now);

enum class RevokedIs { kStatus, kFailure };

// The status of one certificate: valid now, its issuer's current CRL
// (read whole at its real size) current, and not listed in it. A revoked
// certificate fails the whole operation unless `revoked` says it is a
// status.
// A CRL read from the store is reused for this long: a newer CRL the store
// receives is seen within it.
constexpr auto kCrlReuse = std::chrono::seconds(10);
// The session's caches hold at most this many entries each: a long session
// meeting many certificates starts them afresh rather than growing.
constexpr size_t kCacheEntries = 1024;

template <typename Cache>
void Bound(Cache& cache) {
  if (cache.size() >= kCacheEntries) cache.clear();
}

const Bytes& CurrentCrl(CryptSession& s, const std::string& issuer) {
  const auto now = std::chrono::steady_clock::now();
  auto it = s.crls.find(issuer);
  if (it == s.crls.end() || now - it->second.read > kCrlReuse) {
    Bound(s.crls);
    Bytes der = ReadCurrentCrl(s.local_store, issuer);
    it = s.crls.insert_or_assign(issuer, CryptSession::CachedCrl{std::move(der), now}).first;
  }
  return it->second.der;
}

// 0 when an authority certificate of the ROOT or CA folder signed
// `certificate` (remembered for the session), 374 when none is found there,
// else the signature check's code.
int IssuerSigned(CryptSession& s, const CertificateContext& certificate) {
  Bytes body(certificate.certificate, certificate.certificate + certificate.certificate_length);
  if (s.vouched.count(body) != 0) return 0;
  Bytes issuer;
  try {
    issuer = FindIssuer(s.root_store, s.ca_store, certificate.issuer_name,
                        certificate.authority_key_id, certificate.authority_key_id_length);
  } catch (const TrustError&) {
    return kCaNotFound;
  }
  if (const int r = CrptVerifyCertificateSignature(
          s.local_store, body.data(), static_cast<uint32_t>(body.size()), issuer.data(),
          static_cast<uint32_t>(issuer.size()));
      r != 0) {
    return r;
  }
  Bound(s.vouched);
  s.vouched.insert(std::move(body));
  return 0;
}

// Works out the status of `der` (steps of StatusOf); `revocation` tells
// whether a non-zero code is the revocation check's.
int FreshStatus(CryptSession& s, const std::string& now, const CertificateContext& certificate,
                bool* revocation) {
  *revocation = false;
  CertkitStore store = s.local_store;
  const uint8_t* der = certificate.certificate;
  const uint32_t length = certificate.certificate_length;
  if (const int r = CrtVerifyTimeValidity(store, now.c_str(), der, length); r != 0) return r;
  const Bytes* crl = nullptr;
  try {
    crl = &CurrentCrl(s, certificate.issuer_name);
  } catch (const TrustError& e) {
    return e.code;
  }
  const auto crl_length = static_cast<uint32_t>(crl->size());
  if (const int r = CRLVerifyTimeValidity(store, now.c_str(), crl->data(), crl_length); r != 0) {
    return r;
  }
  *revocation = true;
  if (const int r = CrtVerifyCRLRevocation(store, der, length, crl->data(), crl_length); r != 0) {
    return r;
  }
  // The CRL was found by the issuer's name alone: a certificate of another
  // root that takes a trusted authority's name would pass it. Its issuer in
  // the ROOT or CA folder must have signed it.
  return IssuerSigned(s, certificate);
}

int StatusOf(CryptSession& s, const std::string& now, const CertificateContext* certificate,
             RevokedIs revoked) {
  if (certificate == nullptr) return kValidRecipientMissing;
  // A status is as fresh as the CRL it was checked against: reused as long
  // as the CRL is.
  const auto at = std::chrono::steady_clock::now();
  Bytes key(certificate->certificate, certificate->certificate + certificate->certificate_length);
  auto it = s.statuses.find(key);
  if (it == s.statuses.end() || at - it->second.checked > kCrlReuse) {
    Bound(s.statuses);
    it = s.statuses.end();
    bool revocation = false;
    const int code = FreshStatus(s, now, *certificate, &revocation);
    it = s.statuses
             .insert_or_assign(std::move(key), CryptSession::CachedStatus{code, revocation, at})
             .first;
  }
  const CryptSession::CachedStatus& status = it->second;
  if (status.code != 0 && status.revocation && revoked == RevokedIs::kFailure) {
    throw TrustError{status.code};
  }
  return status.code;
}

// The own certificate valid now and the context's CRL current; a pass is
// reused for as long as a CRL is.
void CheckOwn(CryptSession& s, const ClientContext& c, const CertificateContext& own,
              const std::string& now) {
  const auto at = std::chrono::steady_clock::now();
  Bytes key(own.certificate, own.certificate + own.certificate_length);
  key.push_back(0);  // not a certificate's status: the own check's
  if (const auto it = s.statuses.find(key);
      it != s.statuses.end() && at - it->second.checked <= kCrlReuse) {
    return;
  }
  Check(CrtVerifyTimeValidity(s.my_store, now.c_str(), own.certificate, own.certificate_length));
  {
    std::lock_guard<std::mutex> lock(c.mu);
    if (c.crl != nullptr) {
      Check(CRLVerifyTimeValidity(s.ca_store, now.c_str(), c.crl->crl, c.crl->crl_length));
    }
  }
  Bound(s.statuses);
  s.statuses.insert_or_assign(std::move(key), CryptSession::CachedStatus{0, false, at});
}

std::vector<int> StatusesOf(CryptSession& s, const std::string& now,
                            const CertificateCollection& collection, RevokedIs revoked) {
  std::vector<int> statuses(collection.count, kValidRecipientMissing);
  for (uint32_t i = 0; i < collection.count; ++i) {
    statuses[i] = StatusOf(s, now, collection.contexts[i], revoked);
  }
  return statuses;
}

struct CollectionHolder {
  CertificateCollection* collection = nullptr;
  ~CollectionHolder() {
    if (collection != nullptr) FreeCertificateCollection(&collection);
  }
  uint32_t count() const { return collection != nullptr ? collection->count : 0; }
};

struct CertificateHolder {
  CertificateContext* certificate = nullptr;
  ~CertificateHolder() {
    if (certificate != nullptr) ReleaseCertificateContext(&certificate);
  }
};

// The certificates of a message's senders: for a signed message those the
// store holds under the signers' names and serials; for an enveloped or MAC
// message those it carries, each taken only when its issuer in the ROOT or
// CA store signed it (a certificate the message brings is the sender's
// claim until then). Empty when none is found.
void SenderCertificates(CryptSession& s, const uint8_t* message, uint32_t length,
                        CollectionHolder* out) {
  if (GetMessageCertificate(s.local_store, message, length, &out->collection) == 0 &&
      out->count() >= 1 && out->collection->contexts[0] != nullptr) {
    return;
  }
  if (out->collection != nullptr) FreeCertificateCollection(&out->collection);
  constexpr uint32_t kSlots = 8;
  std::vector<Bytes> bodies(kSlots, Bytes(sizeof(CertificateContext::certificate)));
  std::vector<uint8_t*> pointers(kSlots);
  std::vector<uint32_t> lengths(kSlots);
  for (uint32_t i = 0; i < kSlots; ++i) {
    pointers[i] = bodies[i].data();
    lengths[i] = static_cast<uint32_t>(bodies[i].size());
  }
  uint32_t count = kSlots;
  if (MessageCert(message, length, &count, pointers.data(), lengths.data()) != 0) return;
  std::vector<const uint8_t*> vouched;
  std::vector<uint32_t> vouched_lengths;
  for (uint32_t i = 0; i < std::min(count, kSlots); ++i) {
    Bytes body(pointers[i], pointers[i] + lengths[i]);
    if (s.vouched.count(body) != 0) {
      vouched.push_back(pointers[i]);
      vouched_lengths.push_back(lengths[i]);
      continue;
    }
    CertificateHolder certificate;
    if (GetCertificateContext(s.local_store, pointers[i], lengths[i], &certificate.certificate) !=
            0 ||
        IssuerSigned(s, *certificate.certificate) != 0) {
      continue;
    }
    vouched.push_back(pointers[i]);
    vouched_lengths.push_back(lengths[i]);
  }
  if (vouched.empty()) return;
  Check(GetCertificateCollectionEx(s.local_store, static_cast<uint32_t>(vouched.size()),
                                   vouched.data(), vouched_lengths.data(), &out->collection));
}

bool SameName(const std::string& a, const std::string& b) {
  const NameParts x = SplitName(a), y = SplitName(b);
  return !x.country.empty() && x.country == y.country && x.common_name == y.common_name &&
         x.organization == y.organization;
}

std::string OwnerOf(const ClientContext& c) {
  std::lock_guard<std::mutex> lock(c.mu);
  return c.owner_name;
}

int Arguments(const ClientContext* c, const CryptSession* s, const void* data, uint32_t length,
              const uint32_t* out_length) {
  if (data == nullptr || length == 0 || out_length == nullptr) return kNullArgument;
  if (c == nullptr || s == nullptr) return kNotInitialised;
  return 0;
}

}  // namespace
}  // namespace velt::trustcli

namespace tc = velt::trustcli;

TRUSTCLI_EXPORT int SignData(ClientContext* context, CryptSession* session, const uint8_t* data,
                             uint32_t length, const char* name, uint8_t* out,
                             uint32_t* out_length) {
  if (const int r = tc::Arguments(context, session, data, length, out_length); r != 0) return r;
  return tc::Guard([&] {
    const char* description = name != nullptr ? name : "";
    if (out == nullptr) {
      return tc::SizeBound(uint64_t{length} + std::strlen(description) + 6664, out_length);
    }
    const CertificateContext* own = tc::Own(*session, *context, true);
    if (own == nullptr) return tc::kOwnNotFound;
    tc::OutputLength output(out_length);
    const std::string now = tc::Now();
    tc::CheckOwn(*session, *context, *own, now);
    char digest[CERTKIT_OID_FIELD] = {};
    tc::Check(CSPOIDtoHashOID(own->public_key_algorithm, digest, sizeof digest));
    return output.Done(SignMessage(session->sign_msg, session->local_store, own, digest,
                                   own->public_key_algorithm, tc::kDataType, 1, data, length,
                                   description, 1, out, output.capacity()));
  });
}

TRUSTCLI_EXPORT int VerifySignData(ClientContext* context, CryptSession* session,
                                   const uint8_t* message, uint32_t length, char* const* names,
                                   char* const* times, char* const* descriptions, uint8_t* out,
                                   uint32_t* out_length, int* statuses) {
  if (const int r = tc::Arguments(context, session, message, length, out_length); r != 0) return r;
  return tc::Guard([&] {
    if (out == nullptr) return tc::SizeBound(length, out_length);
    tc::OutputLength output(out_length);
    const std::string now = tc::Now();
    tc::CollectionHolder certificates;
    if (const int r =
            GetMessageCertificate(session->local_store, message, length, &certificates.collection);
        r != 0 && certificates.collection == nullptr) {
      return r == tc::kSenderNotFound ? r : tc::kSenderNotFound;
    }
    if (certificates.collection == nullptr) return tc::kNoChain;
    // The collection has a slot per signer; a message none of whose
    // signers' certificates the store holds has no sender to check.
    const CertificateCollection& found = *certificates.collection;
    if (std::none_of(found.contexts, found.contexts + found.count,
                     [](const CertificateContext* c) { return c != nullptr; })) {
      return tc::kSenderNotFound;
    }
    std::vector<int> internal =
        tc::StatusesOf(*session, now, *certificates.collection, tc::RevokedIs::kStatus);
    if (statuses != nullptr) {
      std::copy(internal.begin(), internal.end(), statuses);
      std::fill(internal.begin(), internal.end(), 0);
    }
    uint32_t signers = 0;
    tc::Check(MessageKeysCount(message, length, &signers));
    std::vector<int> signer_statuses(std::max<uint32_t>(signers, 1), 0);
    tc::Check(VerifySignMessage(session->sign_msg, certificates.collection, message, length,
                                session->verify_level, names, times, descriptions, out,
                                output.capacity(), nullptr, signer_statuses.data()));
    // A signer whose signature failed fails the call, whatever the result.
    for (uint32_t i = 0; i < signers; ++i) {
      if (signer_statuses[i] != 0) return signer_statuses[i];
    }
    output.Done(0);
    for (const int status : internal) {
      if (status != 0) return status;
    }
    return 0;
  });
}

TRUSTCLI_EXPORT int CryptData(ClientContext* context, CryptSession* session, const uint8_t* data,
                              uint32_t length, const char* name, int count,
                              const char* const* names, const char* alg_oid, uint8_t* out,
                              uint32_t* out_length, int* statuses) {
  if (const int r = tc::Arguments(context, session, data, length, out_length); r != 0) return r;
  return tc::Guard([&] {
    const char* description = name != nullptr ? name : "";
    if (out == nullptr) {
      const uint64_t base = uint64_t{length} + std::strlen(description);
      return tc::SizeBound(
          count >= 1 ? base + 3332 * static_cast<uint64_t>(count) + 5380 : base + 55360,
          out_length);
    }
    const CertificateContext* own = tc::Own(*session, *context, false);
    if (own == nullptr) return tc::kOwnNotFound;
    if (alg_oid == nullptr) return tc::kNullArgument;
    tc::OutputLength output(out_length);
    const std::string now = tc::Now();
    tc::Check(CrtVerifyTimeValidity(session->my_store, now.c_str(), own->certificate,
                                    own->certificate_length));
    if (count >= 1 && names != nullptr) {
      std::vector<std::string> wanted;
      for (int i = 0; i < count; ++i) wanted.emplace_back(names[i] != nullptr ? names[i] : "");
      const auto at = std::chrono::steady_clock::now();
      // The same recipients again within the reuse time keep their
      // collection: a lookup of each name in the store per message is the
      // largest part of a small message's cost.
      if (session->recipients == nullptr || wanted != session->recipient_names ||
          at - session->recipients_found > tc::kCrlReuse) {
        if (session->recipients != nullptr) FreeCertificateCollection(&session->recipients);
        session->recipient_names.clear();
        tc::Check(GetCertificateCollection(session->local_store, session->my_store,
                                           own->public_key_algorithm, static_cast<uint32_t>(count),
                                           names, &session->recipients));
        session->recipient_names = std::move(wanted);
        session->recipients_found = at;
      }
    }
    if (session->recipients == nullptr || session->recipients->count == 0) return tc::kNoRecipient;
    std::vector<int> found(session->recipients->count);
    for (uint32_t i = 0; i < session->recipients->count; ++i) {
      // A named recipient the stores do not hold is refused, never dropped.
      if (session->recipients->contexts[i] == nullptr) return tc::kNoRecipient;
      found[i] =
          tc::StatusOf(*session, now, session->recipients->contexts[i], tc::RevokedIs::kFailure);
      if (found[i] == tc::kExpired || found[i] == 398) return found[i];
    }
    if (statuses != nullptr) {
      for (size_t i = 1; i < found.size(); ++i) statuses[i] = found[i];
    }
    return output.Done(CryptMessage(session->crypt_msg, session->recipients, own, alg_oid,
                                    tc::kDataType, 1, data, length, description, 1, out,
                                    output.capacity()));
  });
}

TRUSTCLI_EXPORT int DecryptData(ClientContext* context, CryptSession* session,
                                const uint8_t* message, uint32_t length, char* sender_name,
                                char* signing_time, char* description, uint8_t* out,
                                uint32_t* out_length, int* sender_status) {
  if (const int r = tc::Arguments(context, session, message, length, out_length); r != 0) return r;
  return tc::Guard([&] {
    if (out == nullptr) return tc::SizeBound(length, out_length);
    const CertificateContext* own = tc::Own(*session, *context, false);
    if (own == nullptr) return tc::kOwnNotFound;
    tc::OutputLength output(out_length);
    const std::string now = tc::Now();
    if (sender_status != nullptr) *sender_status = tc::kSenderNotFound;
    tc::CollectionHolder senders;
    tc::SenderCertificates(*session, message, length, &senders);
    // Without the sender's certificate no key can be agreed: that is a
    // failure, never an empty success.
    if (senders.count() < 1) return tc::kSenderNotFound;
    const std::vector<int> found =
        tc::StatusesOf(*session, now, *senders.collection, tc::RevokedIs::kFailure);
    if (sender_status != nullptr) *sender_status = found[0];
    return output.Done(DecryptMessage(session->crypt_msg, senders.collection, own, 1, message,
                                      length, sender_name, signing_time, description, out,
                                      output.capacity()));
  });
}

TRUSTCLI_EXPORT int SetAuthentic(ClientContext* context, CryptSession* session, void*, uint8_t* out,
                                 uint32_t* out_length) {
  if (out_length == nullptr) return tc::kNullArgument;
  if (context == nullptr || session == nullptr) return tc::kNotInitialised;
  return tc::Guard([&] {
    if (out == nullptr) return tc::SizeBound(tc::kAuthBound, out_length);
    const CertificateContext* kx = tc::Own(*session, *context, false);
    const CertificateContext* sig = tc::Own(*session, *context, true);
    if (kx == nullptr || sig == nullptr) return tc::kOwnNotFound;
    const std::string now = tc::Now();
    tc::CheckOwn(*session, *context, *kx, now);
    tc::OutputLength output(out_length);
    return output.Done(AuthMsgSet(session->auth_msg, tc::OwnerOf(*context).c_str(), kx->certificate,
                                  kx->certificate_length, sig->certificate, sig->certificate_length,
                                  nullptr, 0, out, output.capacity()));
  });
}

TRUSTCLI_EXPORT int DoneAuthentic(ClientContext* context, CryptSession* session,
                                  const uint8_t* challenge, uint32_t length, const char* alg_oid,
                                  char* sender_name, uint8_t* out, uint32_t* out_length) {
  if (context == nullptr || session == nullptr) return tc::kNotInitialised;
  if (challenge == nullptr || length == 0 || out_length == nullptr) return tc::kNullArgument;
  return tc::Guard([&] {
    if (out == nullptr) return tc::SizeBound(uint64_t{length} + tc::kAuthBound, out_length);
    const CertificateContext* own = tc::Own(*session, *context, false);
    if (own == nullptr) return tc::kOwnNotFound;
    if (alg_oid == nullptr) return tc::kNullArgument;
    tc::OutputLength output(out_length);
    const std::string now = tc::Now();
    char peer_name[CERTKIT_CMS_NAME_FIELD] = {};
    std::vector<uint8_t> body(sizeof(CertificateContext::certificate));
    uint32_t body_length = static_cast<uint32_t>(body.size());
    tc::Check(AuthMsgDone(session->auth_msg, challenge, length, peer_name, body.data(),
                          &body_length, nullptr, nullptr, nullptr, nullptr));
    if (sender_name != nullptr) std::memcpy(sender_name, peer_name, sizeof peer_name);
    tc::CertificateHolder peer;
    tc::Check(
        GetCertificateContext(session->local_store, body.data(), body_length, &peer.certificate));
    if (!tc::SameName(peer_name, peer.certificate->subject_name)) return tc::kWrongSender;
    // The challenger's certificate valid, its issuer's CRL current, not
    // listed.
    if (const int r = tc::StatusOf(*session, now, peer.certificate, tc::RevokedIs::kFailure);
        r != 0) {
      return r;
    }
    tc::CollectionHolder recipients;
    const uint8_t* bodies[] = {body.data()};
    const uint32_t lengths[] = {body_length};
    tc::Check(GetCertificateCollectionEx(session->local_store, 1, bodies, lengths,
                                         &recipients.collection));
    char digest[CERTKIT_OID_FIELD] = {}, mac[CERTKIT_OID_FIELD] = {};
    tc::Check(CSPAlgClassToOID(tc::kHashClass, digest, sizeof digest));
    tc::Check(CSPOIDtoHashOID(alg_oid, mac, sizeof mac));
    return output.Done(ImitMessage(session->imit_msg, recipients.collection, own, alg_oid, digest,
                                   mac, tc::kDataType, 1, challenge, length, tc::kAuthContent, 1,
                                   out, output.capacity()));
  });
}

TRUSTCLI_EXPORT int VerifyAuthentic(ClientContext* context, CryptSession* session,
                                    const uint8_t* answer, uint32_t length, char* sender_name,
                                    char* signing_time, int* sender_status) {
  if (answer == nullptr || length == 0) return tc::kNullArgument;
  if (context == nullptr || session == nullptr) return tc::kNotInitialised;
  return tc::Guard([&] {
    const CertificateContext* own = tc::Own(*session, *context, false);
    if (own == nullptr) return tc::kOwnNotFound;
    const std::string now = tc::Now();
    if (sender_status != nullptr) *sender_status = tc::kSenderNotFound;
    // The name the caller expects, when it gives one in the name buffer.
    std::string expected;
    if (sender_name != nullptr) {
      expected.assign(sender_name, ::strnlen(sender_name, CERTKIT_CMS_NAME_FIELD));
    }
    tc::CollectionHolder senders;
    tc::SenderCertificates(*session, answer, length, &senders);
    if (senders.count() < 1 || senders.collection->contexts[0] == nullptr) {
      // An answer no certificate vouches for proves nothing.
      return tc::kSenderNotFound;
    }
    const std::vector<int> found =
        tc::StatusesOf(*session, now, *senders.collection, tc::RevokedIs::kFailure);
    if (sender_status != nullptr) *sender_status = found[0];
    if (found[0] != 0) return found[0];
    std::vector<uint8_t> content(length);
    uint32_t content_length = length;
    char name[CERTKIT_CMS_NAME_FIELD] = {};
    int mac_status = 0;
    tc::Check(DeimitMessage(session->imit_msg, senders.collection, own, 1, answer, length,
                            session->verify_level, name, signing_time, nullptr, content.data(),
                            &content_length, &mac_status));
    if (mac_status != 0) return mac_status;
    if (sender_name != nullptr) std::memcpy(sender_name, name, sizeof name);
    // The answering name must be the certificate's, and the one expected.
    const std::string subject = senders.collection->contexts[0]->subject_name;
    if (!tc::SameName(name, subject)) return tc::kWrongSender;
    if (!expected.empty() && !tc::SameName(expected, subject)) return tc::kWrongSender;
    return AuthMsgVerify(session->auth_msg, content.data(), content_length);
  });
}

TRUSTCLI_EXPORT int AddCertToCollection(CryptSession* session, int count,
                                        const uint8_t* const* bodies, const uint32_t* lengths) {
  if (session == nullptr) return tc::kNotInitialised;
  return tc::Guard([&] {
    if (session->recipients != nullptr) FreeCertificateCollection(&session->recipients);
    session->recipient_names.clear();
    if (count > 0 && bodies != nullptr && lengths != nullptr) {
      for (int i = 0; i < count; ++i) {
        if (lengths[i] > tc::kRecipientBody) return tc::kCertificateDamaged;
      }
      return GetCertificateCollectionEx(session->local_store, static_cast<uint32_t>(count), bodies,
                                        lengths, &session->recipients);
    }
    const CertificateContext* own = tc::Own(*session, *session->context, false);
    if (own == nullptr) return tc::kNotInitialised;
    const uint8_t* body[] = {own->certificate};
    const uint32_t length[] = {own->certificate_length};
    return GetCertificateCollectionEx(session->local_store, 1, body, length, &session->recipients);
  });
}

TRUSTCLI_EXPORT int AddOwnerCertToCollect(CryptSession* session, const uint8_t* body,
                                          uint32_t length) {
  if (session == nullptr) return tc::kNotInitialised;
  if (body == nullptr || length == 0) return tc::kNullArgument;
  return tc::Guard([&] {
    uint32_t key_spec = 0;
    if (CrtKeyCompare(session->my_store, body, length, &key_spec) != 0 || key_spec != 1) {
      return tc::kNotOwnKey;
    }
    CertificateContext* certificate = nullptr;
    tc::Check(GetCertificateContext(session->my_store, body, length, &certificate));
    if (session->kx_cert != nullptr) ReleaseCertificateContext(&session->kx_cert);
    session->kx_cert = certificate;
    return 0;
  });
}
