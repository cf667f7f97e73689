// The key container ("profile"): DER (X.690) written and read with
// common/der, and its check value. The grammar is in FORMAT.md.
#include <algorithm>

#include "common/der/der.h"
#include "cryptprov/algorithms/gostr3411_94.h"
#include "cryptprov/algorithms/key_derivation.h"
#include "cryptprov/algorithms/tg28147.h"
#include "cryptprov/frame/algorithm_table.h"
#include "cryptprov/frame/frame_internal.h"

namespace velt::cryptprov {

namespace {

constexpr std::string_view kHashCheckOid = "1.3.6.1.4.1.32473.1.2.1";
constexpr std::string_view kImitationCheckOid = "1.3.6.1.4.1.32473.1.2.3";
constexpr size_t kMaxPrivateKey = 128;
constexpr size_t kMaxPublicKey = 4096;
constexpr size_t kDateLength = 15;
constexpr size_t kMaxExtraElements = 32;

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Moves a writer's bytes into zeroing storage and wipes the original.
SecureBytes TakeSecure(der::Writer& writer) {
  std::vector<uint8_t> bytes = writer.Take();
  SecureBytes out(bytes.begin(), bytes.end());
  SecureWipe(bytes.data(), bytes.size());
  return out;
}

void AddPair(der::Writer& keys, const KeyPair& pair) {
  if (!pair.present) return;
  keys.AddNested(der::kSequence, [&](der::Writer& w) {
    w.AddOid(pair.oid);
    w.Add(der::kGeneralizedTime, Bytes(pair.date));
    w.Add(der::kOctetString, pair.private_key);
    w.Add(der::kOctetString, pair.public_key);
  });
}

bool UsesHashCheck(const KeyPair& kx, const KeyPair& sig) {
  return kx.private_key.size() <= 64 && sig.private_key.size() <= 64;
}

// The check value over the leading part (version and name) and the keys.
// Short keys: the GOST R 34.11-94 hash. Longer ones: the GOST imitation under
// a key derived from the container's own OIDs, dates and name.
SecureBytes CheckValue(std::span<const uint8_t> leading, std::span<const uint8_t> keys,
                       std::string_view name, const KeyPair& kx, const KeyPair& sig) {
  SecureBytes value;
  if (UsesHashCheck(kx, sig)) {
    GostR341194 hash;
    hash.Update(leading);
    hash.Update(keys);
    value.resize(GostR341194::kSize);
    hash.Final(value);
    return value;
  }
  GostR341194 fields;
  const uint8_t separator = 0;
  for (const KeyPair* pair : {&kx, &sig}) {
    fields.Update(Bytes(pair->oid));
    fields.Update({&separator, 1});
    fields.Update(Bytes(pair->date));
    fields.Update({&separator, 1});
  }
  fields.Update(Bytes(name));
  uint8_t digest[GostR341194::kSize];
  fields.Final(digest);
  uint8_t material[64];
  uint8_t iv[8];
  DeriveSessionKey(digest, material, iv);
  Tg28147Imit imitation(material);
  imitation.Update(leading);
  imitation.Update(keys);
  value.resize(Tg28147Imit::kSize);
  imitation.Final(value);
  SecureWipe(digest, sizeof digest);
  SecureWipe(material, sizeof material);
  SecureWipe(iv, sizeof iv);
  return value;
}

bool EqualInConstantTime(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
  return diff == 0;
}

[[noreturn]] void Refuse(std::string_view field) {
  Fail(NTE_BAD_KEYSET, "container refused at " + std::string(field));
}

bool IsDate(std::span<const uint8_t> text) {
  if (text.size() != kDateLength || text[14] != 'Z') return false;
  return std::all_of(text.begin(), text.begin() + 14,
                     [](uint8_t c) { return c >= '0' && c <= '9'; });
}

// SEQUENCE { OBJECT IDENTIFIER, GeneralizedTime, OCTET STRING private,
//            OCTET STRING public }
KeyPair ReadPair(der::Reader& keys) {
  auto r = keys.Enter(der::kSequence);
  if (!r) Refuse("key");
  KeyPair pair;
  auto oid = r->ReadOid();
  if (!oid) Refuse("key algorithm");
  auto date = r->Read(der::kGeneralizedTime);
  if (!date || !IsDate(*date)) Refuse("key date");
  auto private_key = r->Read(der::kOctetString);
  if (!private_key || private_key->empty() || private_key->size() > kMaxPrivateKey)
    Refuse("private key");
  auto public_key = r->Read(der::kOctetString);
  if (!public_key || public_key->size() > kMaxPublicKey) Refuse("public key");
  if (!r->empty()) Refuse("end of key");

  pair.oid = *oid;
  pair.date.assign(date->begin(), date->end());
  pair.alg_id = AlgIdOfOid(pair.oid);
  pair.set = ParameterSetOfAlgId(pair.alg_id);
  // The OID must name a parameter set that exists here.
  ParameterSet* set = pair.set == 0 ? nullptr : GetParameterSet(pair.set);
  if (set == nullptr) Refuse("key parameter set");
  if (private_key->size() != set->private_bytes()) Refuse("private key length");
  pair.private_key.assign(private_key->begin(), private_key->end());
  if (!public_key->empty()) {
    if (public_key->size() != set->public_bytes()) Refuse("public key length");
    pair.public_key.assign(public_key->begin(), public_key->end());
  } else {
    pair.public_key.resize(set->public_bytes());
    size_t length = 0;
    std::lock_guard<std::mutex> lock(SchemeLock());
    if (set->PublicKey(pair.private_key, pair.public_key, length) != kNoError ||
        length != pair.public_key.size())
      Refuse("public key");
  }
  pair.present = true;
  return pair;
}

}  // namespace

SecureBytes EncodeContainer(std::string_view name, const KeyPair& kx, const KeyPair& sig) {
  try {
    der::Writer leading;
    const uint8_t version = 1;
    leading.Add(der::kEnumerated, {&version, 1});
    leading.Add(der::kPrintableString, Bytes(name));
    der::Writer keys;
    keys.AddNested(der::kSequence, [&](der::Writer& w) {
      AddPair(w, kx);
      AddPair(w, sig);
    });
    SecureBytes keys_der = TakeSecure(keys);
    SecureBytes check = CheckValue(leading.bytes(), keys_der, name, kx, sig);
    der::Writer container;
    container.AddNested(der::kSequence, [&](der::Writer& w) {
      w.AddRaw(leading.bytes());
      w.AddRaw(keys_der);
      w.AddNested(der::kSequence, [&](der::Writer& c) {
        c.AddOid(UsesHashCheck(kx, sig) ? kHashCheckOid : kImitationCheckOid);
        c.Add(der::kOctetString, check);
      });
    });
    SecureBytes out = TakeSecure(container);
    if (out.size() > kMaxContainerSize) Fail(NTE_NO_MEMORY, "container too long");
    return out;
  } catch (const Error& e) {
    if (static_cast<uint32_t>(e.code()) == NTE_NO_MEMORY) throw;
    Fail(NTE_NO_MEMORY, "container not encoded");
  }
}

void DecodeContainer(std::span<const uint8_t> container, std::string_view name, KeyPair& kx,
                     KeyPair& sig) {
  if (container.size() > kMaxContainerSize) Refuse("length");
  der::Reader outer(container);
  // Container ::= SEQUENCE { version ENUMERATED, name PrintableString,
  //   keys SEQUENCE { exchange KeyPair OPTIONAL, signature KeyPair OPTIONAL },
  //   check SEQUENCE { algorithm OBJECT IDENTIFIER, value OCTET STRING },
  //   [3..30] SEQUENCE { OBJECT IDENTIFIER, OCTET STRING } (up to 32) }
  auto r = outer.Enter(der::kSequence);
  if (!r || !outer.empty()) Refuse("container");
  const auto leading_start = r->remaining();
  auto version = r->Read(der::kEnumerated);
  if (!version || version->size() != 1 || (*version)[0] != 1) Refuse("version");
  auto stored_name = r->Read(der::kPrintableString);
  if (!stored_name) Refuse("name");
  const auto leading = leading_start.first(leading_start.size() - r->remaining().size());
  if (!std::equal(stored_name->begin(), stored_name->end(), name.begin(), name.end()))
    Refuse("name");

  auto keys_element = r->ReadAny();
  if (!keys_element || keys_element->tag != der::kSequence) Refuse("keys");
  der::Reader keys(keys_element->content);
  KeyPair read_kx, read_sig;
  if (!keys.empty()) read_kx = ReadPair(keys);
  if (!keys.empty()) read_sig = ReadPair(keys);
  if (!keys.empty()) Refuse("end of keys");

  auto check = r->Enter(der::kSequence);
  if (!check) Refuse("check");
  auto check_oid = check->ReadOid();
  auto check_value = check->Read(der::kOctetString);
  if (!check_oid || !check_value || !check->empty()) Refuse("check");
  if (*check_oid != (UsesHashCheck(read_kx, read_sig) ? kHashCheckOid : kImitationCheckOid))
    Refuse("check algorithm");
  const SecureBytes expected = CheckValue(leading, keys_element->whole, name, read_kx, read_sig);
  if (!EqualInConstantTime(expected, *check_value)) Refuse("check value");

  for (size_t extra = 0; !r->empty(); ++extra) {
    auto tag = r->PeekTag();
    if (extra == kMaxExtraElements || !tag || *tag < 0xA3 || *tag > 0xBE) Refuse("extension");
    auto e = r->Enter(*tag);
    if (!e || !e->ReadOid() || !e->Read(der::kOctetString) || !e->empty()) Refuse("extension");
  }
  kx = std::move(read_kx);
  sig = std::move(read_sig);
}

}  // namespace velt::cryptprov
