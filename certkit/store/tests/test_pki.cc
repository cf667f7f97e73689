/*
 * Builds the certificates and CRLs the store tests use, all signed by one root key. The
 * constructor creates a key container from parameter set 4, records its signature algorithm, fills
 * authority_ with the root name as issuer and subject, serial 1 and the key, then issues root_ as
 * a CA certificate valid from a day ago to 3650 days ahead. That order matters because Issue signs
 * under authority_ and algorithm_. Participant and Crl set their dates relative to the current
 * time.
 */
#include "certkit/store/tests/test_pki.h"

#include <cstring>
#include <stdexcept>

#include "certkit/der/name.h"

namespace velt::certkit::testing {

namespace {

Bytes NameOf(const std::string& text) {
  Bytes der;
  // Throwing makes a name TextToName rejects fail loudly instead of encoding an empty name.
  if (TextToName(text, &der) != kNameOk) throw std::runtime_error("bad name " + text);
  return der;
}

}  // namespace

TestPki::TestPki() {
  const ca::ParameterSet* set = ca::FindParameterSet(4);
  if (set == nullptr) throw std::runtime_error("no parameter set 4");
  key_ = std::make_unique<ca::KeyContainer>(ca::KeyContainer::Create("store-test-root", *set));
  const Bytes key = key_->SignaturePublicKey();
  algorithm_ = ca::SignatureAlgorithmOf(key);
  const Bytes name = NameOf(root_subject());
  authority_ = {name, name, ca::IntegerContent(1), algorithm_.oid, key};
  const int64_t now = std::time(nullptr);
  root_ = Issue({root_subject(), 1, now - kDay, now + 3650 * kDay, true, {}, {}});
}

Bytes TestPki::Issue(const CertificateSpec& spec) const {
  ca::CertificateFields f;
  // serial_octets, when set, takes priority over the numeric serial; public_key likewise falls
  // back to the root's key, so by default every certificate carries that key.
  f.serial = spec.serial_octets.value_or(ca::IntegerContent(spec.serial));
  f.not_before = ca::TimeElement(spec.not_before);
  f.not_after = ca::TimeElement(spec.not_after);
  f.subject = NameOf(spec.subject);
  f.key_oid = algorithm_.oid;
  f.public_key = spec.public_key.value_or(authority_.public_key);
  f.ca = spec.ca;
  const Bytes tbs = ca::EncodeTbsCertificate(f, authority_);
  return ca::EncodeSigned(tbs, algorithm_.oid, key_->Sign(algorithm_.digest_oid, tbs));
}

Bytes TestPki::Participant(const std::string& subject, uint64_t serial, int from_days,
                           int to_days) const {
  const int64_t now = std::time(nullptr);
  return Issue({subject, serial, now + from_days * kDay, now + to_days * kDay, false, {}, {}});
}

Bytes TestPki::Crl(uint64_t number, const std::vector<uint64_t>& revoked) const {
  const int64_t now = std::time(nullptr);
  ca::CrlFields f;
  f.number = number;
  f.this_update = now - 60;
  f.next_update = now + 30 * kDay;
  for (uint64_t serial : revoked) {
    ca::RevokedEntry e;
    e.serial = ca::IntegerContent(serial);
    e.date = now - 120;
    f.entries.push_back(e);
  }
  const Bytes tbs = ca::EncodeTbsCrl(f, authority_);
  return ca::EncodeSigned(tbs, algorithm_.oid, key_->Sign(algorithm_.digest_oid, tbs));
}

Bytes ShortSerial(uint32_t value) {
  Bytes out(4);
  // Copies the value in host byte order, so on a little-endian machine 101 becomes the bytes 0x65
  // 0x00 0x00 0x00.
  std::memcpy(out.data(), &value, 4);
  return out;
}

}  // namespace velt::certkit::testing
