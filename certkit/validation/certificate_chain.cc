#include "certkit/validation/certificate_chain.h"

#include <cstring>
#include <string>

#include "certkit/certkit_exports.h"
#include "certkit/der/certificate_reader.h"
#include "certkit/der/time_text.h"
#include "certkit/store/cert_store.h"
#include "certkit/validation/certificate_checks.h"

CertificateChain::CrlRecord::~CrlRecord() { velt::certkit::ReleaseCrlContextCopy(&context); }

namespace velt::certkit::validation {
namespace {

constexpr int kChainNotBuilt = 322;
constexpr int kNoProvider = 320;
constexpr int kCrlNotFound = 344;

std::span<const uint8_t> DerOf(const CertificateContext& c) {
  return {c.certificate, c.certificate_length};
}
std::span<const uint8_t> SerialOf(const CertificateContext& c) {
  return {c.serial_number, c.serial_length};
}
std::span<const uint8_t> IssuerKeyOf(const CertificateContext& c) {
  return {c.authority_key_id, c.authority_key_id_length};
}
std::span<const uint8_t> DerOf(const CRLContext& c) { return {c.crl, c.crl_length}; }

bool Same(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool SelfIssued(const CertificateContext& c) {
  return c.authority_key_id_length > 0 && Same(IssuerKeyOf(c), SerialOf(c));
}

// Whether time text `a` lies before `b`; a text that is no time counts as
// a failed check.
bool Before(std::string_view a, std::string_view b) {
  const std::optional<int> c = CompareTimeTexts(a, b);
  return !c || *c < 0;
}

using StoreLookup = int (*)(CertkitStore, const char*, const uint8_t*, uint32_t, int, uint8_t*,
                            uint32_t*);

// A CA certificate of `name` with `serial` through one of the store's
// lookups, as a new context; 374 when there is none.
int LookUp(StoreLookup lookup, CertStore* store, const char* name, std::span<const uint8_t> serial,
           std::unique_ptr<CertificateContext>* out) {
  if (store == nullptr || serial.empty()) return kCaNotFound;
  uint32_t length = 0;
  const auto serial_length = static_cast<uint32_t>(serial.size());
  if (lookup(store, name, serial.data(), serial_length, 0, nullptr, &length) != 0 || length == 0) {
    return kCaNotFound;
  }
  std::vector<uint8_t> der(length);
  if (lookup(store, name, serial.data(), serial_length, 0, der.data(), &length) != 0) {
    return kCaNotFound;
  }
  auto context = std::make_unique<CertificateContext>();
  if (FillCertificateContext(std::span(der.data(), length), context.get()) != 0) {
    return kCaNotFound;
  }
  *out = std::move(context);
  return 0;
}

// The issuer of `c` among the CA certificates of `store`.
int IssuerIn(CertStore* store, const CertificateContext& c,
             std::unique_ptr<CertificateContext>* out) {
  return LookUp(GetCACertificateNum, store, c.issuer_name, IssuerKeyOf(c), out);
}

bool InChain(const CertificateChain& chain, const CertificateContext& c) {
  for (const auto& held : chain.certificates) {
    if (Same(DerOf(*held), DerOf(c))) return true;
  }
  return false;
}

// Whether the second store holds this very root.
bool Trusted(const CertificateChain& chain, const CertificateContext& root) {
  std::unique_ptr<CertificateContext> held;
  return SelfIssued(root) &&
         LookUp(GetCACertificateNum, chain.second, root.subject_name, SerialOf(root), &held) == 0 &&
         Same(DerOf(*held), DerOf(root));
}

// A parent that may sign certificates: a CA whose path length constraint
// allows the CA certificates below it (`below` of them).
int CheckCa(const CertificateContext& parent, size_t below) {
  std::optional<uint32_t> path_length;
  if (CheckIsCa(DerOf(parent), &path_length) != 0) return kCaNotFound;
  return path_length && below > *path_length ? kCaNotFound : 0;
}

// A CRL of level `level` signed under another key of the issuer (a key
// change): the cross certificate of that key, when the stores hold one.
void FindCross(CertificateChain& chain, size_t level, const CRLContext& crl) {
  const CertificateContext& c = *chain.certificates[level];
  const CertificateContext& parent = *chain.certificates[level + 1];
  const std::span<const uint8_t> crl_key(crl.authority_key_id, crl.authority_key_id_length);
  if (Same(crl_key, SerialOf(parent))) return;
  for (StoreLookup lookup : {&GetCANewOld, &GetCACertificateNum, &GetCAOldNew}) {
    if (LookUp(lookup, chain.first, c.issuer_name, crl_key, &chain.cross[level]) == 0) return;
  }
  LookUp(GetCACertificateNum, chain.second, c.issuer_name, crl_key, &chain.cross[level]);
}

int LoadCrls(CertificateChain& chain) {
  chain.crls.clear();
  chain.cross.clear();
  chain.cross.resize(chain.certificates.size());
  for (size_t i = 0; i + 1 < chain.certificates.size(); ++i) {
    const CertificateContext& c = *chain.certificates[i];
    uint32_t length = 0;
    if (GetCurrentCRL(chain.first, c.issuer_name, nullptr, &length) != 0 || length == 0) {
      return kCrlNotFound;
    }
    std::vector<uint8_t> der(length);
    if (GetCurrentCRL(chain.first, c.issuer_name, der.data(), &length) != 0) return kCrlNotFound;
    auto record = std::make_unique<CertificateChain::CrlRecord>();
    if (const int r = FillCrlContext(std::span(der.data(), length), &record->context); r != 0) {
      return r;
    }
    record->index = IndexOf(DerOf(record->context));
    if (record->index == nullptr) return kCrlDamaged;
    FindCross(chain, i, record->context);
    chain.crls.push_back(std::move(record));
  }
  return 0;
}

// The checks of one certificate against its parent and the parent's CRL
// (when the chain carries CRLs) at `time`.
int CheckLink(CertificateChain& chain, size_t level, std::string_view time, bool signatures,
              uintptr_t prov) {
  const CertificateContext& child = *chain.certificates[level];
  const CertificateContext& parent = *chain.certificates[level + 1];
  if (!Same(IssuerKeyOf(child), SerialOf(parent))) return kCaNotFound;
  if (const int r = CheckCa(parent, level); r != 0) return r;
  if (Before(child.not_before, parent.not_before) || Before(parent.not_after, child.not_before)) {
    return kCaExpired;
  }
  // The key that signed the CRL after a key change must be certified by
  // the key the chain trusts: the cross certificate is issued by the parent.
  if (const CertificateContext* cross = chain.cross[level].get()) {
    if (!Same(IssuerKeyOf(*cross), SerialOf(parent))) return kCaNotFound;
    if (CheckTimeValidity(DerOf(*cross), time) != 0) return kCertificateExpired;
    if (signatures && CheckCertificateSignature(prov, DerOf(*cross), DerOf(parent)) != 0) {
      return kCertificateSignature;
    }
  }
  if (signatures) {
    if (CheckCertificateSignature(prov, DerOf(child), DerOf(parent)) != 0) {
      return kCertificateSignature;
    }
  }
  if (chain.without_crls) return 0;
  CertificateChain::CrlRecord& record = *chain.crls[level];
  const CRLContext& crl = record.context;
  if (signatures) {
    const CertificateContext& signer = chain.cross[level] ? *chain.cross[level] : parent;
    if (!Same(record.verified_by, DerOf(signer))) {
      if (CheckCrlSignature(prov, DerOf(crl), DerOf(signer)) != 0) return kCrlSignature;
      record.verified_by.assign(DerOf(signer).begin(), DerOf(signer).end());
    }
  }
  // Current at `time`: the record's own update texts (a CRL without
  // nextUpdate never is).
  if (crl.next_update[0] == '\0' || Before(time, crl.this_update) ||
      Before(crl.next_update, time)) {
    return kCrlExpired;
  }
  return record.index->Find(SerialOf(child)) ? kRevoked : 0;
}

int CheckEndEntity(const CertificateContext& c, std::string_view time) {
  const std::optional<int> after_end = CompareTimeTexts(time, c.not_after);
  const std::optional<int> before_start = CompareTimeTexts(time, c.not_before);
  if (!after_end || !before_start) return kBadTime;
  if (*after_end > 0) return kCertificateExpired;
  return *before_start < 0 ? kNotYetValid : 0;
}

}  // namespace

int FindCaOf(CertStore* first, CertStore* second, const CertificateContext& certificate,
             std::unique_ptr<CertificateContext>* ca) {
  for (CertStore* store : {first, second}) {
    std::unique_ptr<CertificateContext> found;
    if (IssuerIn(store, certificate, &found) != 0) continue;
    if (CheckCa(*found, 0) != 0 ||
        std::strcmp(found->public_key_algorithm, certificate.signature_algorithm) != 0) {
      continue;
    }
    *ca = std::move(found);
    return 0;
  }
  return kCaNotFound;
}

int BuildChain(CertificateChain& chain, const CertificateContext& certificate, bool reuse) {
  auto first = std::make_unique<CertificateContext>(certificate);
  // A certificate of the same CA as the one the chain holds, with the CRL
  // still current: only the first entry changes.
  if (reuse && chain.certificates.size() > 1 && !chain.crls.empty() &&
      Same(IssuerKeyOf(certificate), SerialOf(*chain.certificates[1])) &&
      CheckCrlTimeValidity(DerOf(chain.crls[0]->context), TimeTextOf(std::time(nullptr))) == 0) {
    chain.certificates[0] = std::move(first);
    return 0;
  }
  chain.certificates.clear();
  chain.cross.clear();
  chain.crls.clear();
  chain.complete = false;
  chain.certificates.push_back(std::move(first));

  // Climb through the first store as far as the levels-above numbers say.
  while (!SelfIssued(*chain.certificates.back()) && chain.certificates.size() < kMaxChain) {
    CertificateReader reader;
    if (reader.Parse(DerOf(*chain.certificates.back())) != kCertOk || reader.LevelsAbove() < 2) {
      break;
    }
    std::unique_ptr<CertificateContext> parent;
    if (IssuerIn(chain.first, *chain.certificates.back(), &parent) != 0) break;
    if (InChain(chain, *parent)) return kCaNotFound;  // a loop
    chain.certificates.push_back(std::move(parent));
  }
  // The root from the second store.
  if (!SelfIssued(*chain.certificates.back()) && chain.certificates.size() < kMaxChain) {
    std::unique_ptr<CertificateContext> root;
    if (IssuerIn(chain.second, *chain.certificates.back(), &root) == 0) {
      if (InChain(chain, *root)) return kCaNotFound;
      chain.certificates.push_back(std::move(root));
    }
  }
  if (!Trusted(chain, *chain.certificates.back())) return kCaNotFound;
  for (size_t level = 1; level < chain.certificates.size(); ++level) {
    if (const int r = CheckCa(*chain.certificates[level], level - 1); r != 0) return r;
  }
  chain.complete = true;
  if (chain.without_crls) {
    chain.cross.clear();
    chain.cross.resize(chain.certificates.size());
    return 0;
  }
  return LoadCrls(chain);
}

int SetChain(CertificateChain& chain, const CertificateContext& certificate,
             const CertificateContext& ca, const CRLContext* crl) {
  chain.certificates.clear();
  chain.cross.clear();
  chain.crls.clear();
  chain.complete = false;
  if (!Same(IssuerKeyOf(certificate), SerialOf(ca))) return kCaNotFound;
  if (const int r = CheckCa(ca, 0); r != 0) return r;
  chain.certificates.push_back(std::make_unique<CertificateContext>(certificate));
  chain.certificates.push_back(std::make_unique<CertificateContext>(ca));
  chain.cross.resize(2);
  if (!chain.without_crls) {
    if (crl == nullptr) return kCrlNotFound;
    auto record = std::make_unique<CertificateChain::CrlRecord>();
    if (const int r = FillCrlContext(DerOf(*crl), &record->context); r != 0) return r;
    record->index = IndexOf(DerOf(record->context));
    if (record->index == nullptr) return kCrlDamaged;
    // The given CRL may come from the CA's new key while the certificate
    // is still of the old one: checked through the cross certificate, as
    // in a chain built from the stores.
    FindCross(chain, 0, record->context);
    chain.crls.push_back(std::move(record));
  }
  if (!Trusted(chain, ca)) return kCaNotFound;
  chain.complete = true;
  return 0;
}

int VerifyChain(CertificateChain& chain, std::string_view time, bool signatures) {
  if (chain.checker == nullptr || chain.checker->prov == 0) return kNoProvider;
  if (chain.certificates.empty()) return kChainNotBuilt;
  if (!TimeTextSeconds(time)) return kBadTime;
  if (!chain.without_crls && chain.certificates.size() > 1 &&
      chain.crls.size() + 1 < chain.certificates.size()) {
    return kCrlNotFound;
  }
  // Built, but not up to a trusted root: nothing below it is proven.
  if (!chain.complete) return kCaNotFound;
  if (const int r = CheckEndEntity(*chain.certificates[0], time); r != 0) return r;
  for (size_t level = 0; level + 1 < chain.certificates.size(); ++level) {
    if (const int r = CheckLink(chain, level, time, signatures, chain.checker->prov); r != 0) {
      return r;
    }
  }
  if (signatures &&
      CheckRootSignature(chain.checker->prov, DerOf(*chain.certificates.back())) != 0) {
    return kRootSignature;
  }
  return 0;
}

int VerifyWithChain(CertificateChain& chain, const CertificateContext& certificate,
                    std::string_view time, bool signatures) {
  if (chain.checker == nullptr || chain.checker->prov == 0) return kNoProvider;
  if (chain.certificates.empty()) return kChainNotBuilt;
  if (!TimeTextSeconds(time)) return kBadTime;
  if (!chain.complete) return kCaNotFound;
  // A root checked alone: its own signature.
  if (chain.certificates.size() == 1) {
    if (!Same(DerOf(certificate), DerOf(*chain.certificates[0]))) return kCaNotFound;
    if (const int r = CheckEndEntity(certificate, time); r != 0) return r;
    return signatures && CheckRootSignature(chain.checker->prov, DerOf(certificate)) != 0
               ? kRootSignature
               : 0;
  }
  if (const int r = CheckEndEntity(certificate, time); r != 0) return r;
  // The same checks as the chain's first link, for this certificate.
  std::unique_ptr<CertificateContext> first = std::move(chain.certificates[0]);
  chain.certificates[0] = std::make_unique<CertificateContext>(certificate);
  const int r = CheckLink(chain, 0, time, signatures, chain.checker->prov);
  chain.certificates[0] = std::move(first);
  return r;
}

}  // namespace velt::certkit::validation
