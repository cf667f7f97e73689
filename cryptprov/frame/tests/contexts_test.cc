// Contexts, acquire flags, containers, provider parameters, last error and
// registration, all through the exported entry points.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "common/der/der.h"
#include "cryptprov/algorithms/gostr3411_94.h"
#include "cryptprov/frame/tests/provider_library.h"
#include "cryptprov/numbers/provider_errors.h"
#include "platform/registry.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace velt::cryptprov::testing {
namespace {

using spi::HCRYPTKEY;
using spi::HCRYPTPROV;

std::string Text(const std::vector<uint8_t>& bytes) {
  std::string s(bytes.begin(), bytes.end());
  if (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

TEST(AnAcquire, FollowsEachFlag) {
  struct Case {
    uint32_t flags;
    bool give_container;
    uint32_t error;  // 0: succeeds
    const char* why;
  };
  const NewKeySet existing = CreateKeySet("flags");
  ASSERT_NE(existing.prov, 0u);
  const Case cases[] = {
      {0, true, 0, "open a container"},
      {spi::CRYPT_MACHINE_KEYSET, true, 0, "open, machine key set"},
      {0, false, NTE_BAD_KEYSET, "nothing to open without a container"},
      {spi::CRYPT_NEWKEYSET, true, 0, "new key set"},
      {spi::CRYPT_NEWKEYSET | spi::CRYPT_MACHINE_KEYSET, true, 0, "new machine key set"},
      {spi::CRYPT_SILENT, false, NTE_SILENT_CONTEXT, "silent"},
      {spi::CRYPT_SILENT | spi::CRYPT_MACHINE_KEYSET, false, NTE_SILENT_CONTEXT, "silent machine"},
      {spi::CRYPT_VERIFYCONTEXT, false, 0, "verification only"},
      {0x1234, false, NTE_BAD_FLAGS, "unknown flags"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<uint8_t> container = existing.container;
    auto length = static_cast<spi::DWORD>(container.size());
    HCRYPTPROV prov = 0;
    const uint32_t error = ErrorOf(Cp().AcquireContextQRT(
        &prov, "flags", c.flags, c.give_container ? container.data() : nullptr, &length));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(prov != 0, c.error == 0);
    if (prov != 0) {
      EXPECT_TRUE(Cp().ReleaseContext(prov, 0));
    }
  }
  for (uint32_t flags : {spi::CRYPT_DELETEKEYSET, spi::CRYPT_DELETEKEYSET | 0x20u}) {
    std::vector<uint8_t> container = existing.container;
    auto length = static_cast<spi::DWORD>(container.size());
    HCRYPTPROV prov = 1;
    EXPECT_TRUE(Cp().AcquireContextQRT(&prov, "flags", flags, container.data(), &length));
    EXPECT_EQ(prov, 0u) << "deleting creates no context";
    EXPECT_EQ(container, std::vector<uint8_t>(container.size(), 0));
  }
  HCRYPTPROV prov = 0;
  EXPECT_EQ(
      ErrorOf(Cp().AcquireContextQRT(&prov, nullptr, spi::CRYPT_VERIFYCONTEXT, nullptr, nullptr)),
      NTE_BAD_KEYSET_PARAM);
  std::vector<uint8_t> container = existing.container;
  spi::DWORD zero = 0;
  EXPECT_EQ(ErrorOf(Cp().AcquireContextQRT(&prov, "flags", 0, container.data(), &zero)),
            NTE_BAD_KEYSET_PARAM);
  spi::DWORD short_length = 10;
  EXPECT_EQ(ErrorOf(Cp().AcquireContextQRT(&prov, "flags", spi::CRYPT_NEWKEYSET, container.data(),
                                           &short_length)),
            ERROR_MORE_DATA);
  EXPECT_EQ(short_length, existing.container.size()) << "the needed length comes back";
  Cp().ReleaseContext(existing.prov, 0);
}

// A new key set asked for its container's length only (no buffer) answers
// the length and makes nothing: no context, no keys that nobody would see.
TEST(AnAcquire, AnswersASizeQueryWithoutMakingAContext) {
  for (uint32_t flags : {spi::CRYPT_NEWKEYSET, spi::CRYPT_NEWKEYSET | spi::CRYPT_MACHINE_KEYSET}) {
    SCOPED_TRACE(flags);
    HCRYPTPROV prov = 0;
    spi::DWORD length = 0;
    ASSERT_TRUE(Cp().AcquireContextQRT(&prov, "sized", flags, nullptr, &length));
    EXPECT_EQ(prov, 0u);
    std::vector<uint8_t> container(length);
    ASSERT_TRUE(Cp().AcquireContextQRT(&prov, "sized", flags, container.data(), &length));
    EXPECT_NE(prov, 0u);
    EXPECT_EQ(length, container.size()) << "the length answered is the container's";
    const Opened opened = OpenKeySet("sized", container);
    EXPECT_EQ(opened.error, 0u);
    Cp().ReleaseContext(opened.prov, 0);
    Cp().ReleaseContext(prov, 0);
  }
}

TEST(ANewKeySet, OpensAgainAndSignsTheSame) {
  const NewKeySet created = CreateKeySet("alice");
  ASSERT_NE(created.prov, 0u);
  const Opened opened = OpenKeySet("alice", created.container);
  ASSERT_EQ(opened.error, 0u);

  for (uint32_t spec : {spi::AT_KEYEXCHANGE, spi::AT_SIGNATURE}) {
    HCRYPTKEY a = 0, b = 0;
    ASSERT_TRUE(Cp().GetUserKey(created.prov, spec, &a));
    ASSERT_TRUE(Cp().GetUserKey(opened.prov, spec, &b));
    EXPECT_EQ(Blob(created.prov, a, 0, spi::PUBLICKEYBLOB),
              Blob(opened.prov, b, 0, spi::PUBLICKEYBLOB));
    EXPECT_EQ(KeyParam(created.prov, a, 64), created.container) << "the container as returned";
    EXPECT_EQ(KeyParam(opened.prov, b, 64), created.container);
  }
  // A signature made in the reopened context verifies in the first one.
  const auto signature = Sign(opened.prov, HashOf(opened.prov, spi::CALG_TGR3411, "message"), 2);
  ASSERT_EQ(signature.size(), 128u);
  HCRYPTKEY sig = 0;
  ASSERT_TRUE(Cp().GetUserKey(created.prov, spi::AT_SIGNATURE, &sig));
  const auto hash = HashOf(created.prov, spi::CALG_TGR3411, "message");
  EXPECT_TRUE(Cp().VerifySignature(created.prov, hash, signature.data(),
                                   static_cast<spi::DWORD>(signature.size()), sig, nullptr, 0));
  const auto other = HashOf(created.prov, spi::CALG_TGR3411, "messagf");
  EXPECT_EQ(
      ErrorOf(Cp().VerifySignature(created.prov, other, signature.data(),
                                   static_cast<spi::DWORD>(signature.size()), sig, nullptr, 0)),
      NTE_BAD_SIGNATURE);
  Cp().ReleaseContext(created.prov, 0);
  Cp().ReleaseContext(opened.prov, 0);
}

TEST(AContainer, WithAnyChangedByteOrAnotherNameIsRefused) {
  const NewKeySet created = CreateKeySet("bob");
  ASSERT_NE(created.prov, 0u);
  Cp().ReleaseContext(created.prov, 0);
  for (size_t i = 0; i < created.container.size(); ++i) {
    std::vector<uint8_t> changed = created.container;
    changed[i] ^= 0x01;
    const Opened opened = OpenKeySet("bob", changed);
    EXPECT_EQ(opened.error, NTE_BAD_KEYSET) << "byte " << i;
    if (opened.prov != 0) Cp().ReleaseContext(opened.prov, 0);
  }
  EXPECT_EQ(OpenKeySet("bob2", created.container).error, NTE_BAD_KEYSET);
  EXPECT_EQ(OpenKeySet("bo", created.container).error, NTE_BAD_KEYSET);
  std::vector<uint8_t> truncated(created.container.begin(), created.container.end() - 1);
  EXPECT_EQ(OpenKeySet("bob", truncated).error, NTE_BAD_KEYSET);
}

// A container built here from its parts with the GOST R 34.11-94 check value
// (or a wrong one), so that dates and keys can be chosen.
struct PairParts {
  std::string oid, date;
  std::vector<uint8_t> private_key, public_key;
};

std::vector<uint8_t> BuildContainer(const std::string& name, const PairParts& kx,
                                    const PairParts& sig, bool right_check) {
  auto bytes = [](const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  der::Writer leading;
  const uint8_t version = 1;
  leading.Add(der::kEnumerated, {&version, 1});
  leading.Add(der::kPrintableString, bytes(name));
  der::Writer keys;
  keys.AddNested(der::kSequence, [&](der::Writer& w) {
    for (const PairParts* p : {&kx, &sig}) {
      w.AddNested(der::kSequence, [&](der::Writer& k) {
        k.AddOid(p->oid);
        k.Add(der::kGeneralizedTime, bytes(p->date));
        k.Add(der::kOctetString, p->private_key);
        k.Add(der::kOctetString, p->public_key);
      });
    }
  });
  GostR341194 hash;
  hash.Update(leading.bytes());
  hash.Update(keys.bytes());
  uint8_t check[32];
  hash.Final(check);
  if (!right_check) check[0] ^= 1;
  der::Writer container;
  container.AddNested(der::kSequence, [&](der::Writer& w) {
    w.AddRaw(leading.bytes());
    w.AddRaw(keys.bytes());
    w.AddNested(der::kSequence, [&](der::Writer& c) {
      c.AddOid("1.3.6.1.4.1.32473.1.2.1");
      c.Add(der::kOctetString, check);
    });
  });
  return container.Take();
}

// The pair parts of a container made by the provider.
std::vector<PairParts> PartsOf(const std::vector<uint8_t>& container) {
  std::vector<PairParts> parts;
  der::Reader outer(container);
  auto r = outer.Enter(der::kSequence);
  EXPECT_TRUE(r && r->SkipIf(der::kEnumerated) && r->SkipIf(der::kPrintableString));
  auto keys = r->Enter(der::kSequence);
  while (keys && !keys->empty()) {
    auto k = keys->Enter(der::kSequence);
    PairParts p;
    p.oid = *k->ReadOid();
    auto date = *k->Read(der::kGeneralizedTime);
    p.date.assign(date.begin(), date.end());
    auto priv = *k->Read(der::kOctetString);
    auto pub = *k->Read(der::kOctetString);
    p.private_key.assign(priv.begin(), priv.end());
    p.public_key.assign(pub.begin(), pub.end());
    parts.push_back(p);
  }
  return parts;
}

TEST(AContainer, IsAcceptedExactlyWithItsCheckValue) {
  const NewKeySet created = CreateKeySet("carol");
  ASSERT_NE(created.prov, 0u);
  Cp().ReleaseContext(created.prov, 0);
  const auto parts = PartsOf(created.container);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(BuildContainer("carol", parts[0], parts[1], true), created.container);
  EXPECT_EQ(OpenKeySet("carol", BuildContainer("carol", parts[0], parts[1], false)).error,
            NTE_BAD_KEYSET);
  PairParts short_key = parts[0];
  short_key.private_key.pop_back();
  EXPECT_EQ(OpenKeySet("carol", BuildContainer("carol", short_key, parts[1], true)).error,
            NTE_BAD_KEYSET)
      << "a private key of another length than its set's";
  PairParts unknown_set = parts[0];
  unknown_set.oid = "1.3.6.1.4.1.32473.1.5.8";  // a curve set, not built in
  EXPECT_EQ(OpenKeySet("carol", BuildContainer("carol", unknown_set, parts[1], true)).error,
            NTE_BAD_KEYSET);
}

TEST(KeyDates, AreReportedInUniversalTimeWithTheSummerHour) {
  const NewKeySet created = CreateKeySet("dates");
  ASSERT_NE(created.prov, 0u);
  Cp().ReleaseContext(created.prov, 0);
  auto parts = PartsOf(created.container);
  struct Case {
    const char* zone;
    const char* local;
    const char* universal;
  };
  const Case cases[] = {
      {"UTC", "20260715120000Z", "20260715120000Z"},
      {"Europe/Berlin", "20260115120000Z", "20260115110000Z"},  // winter: one hour
      {"Europe/Berlin", "20260715120000Z", "20260715100000Z"},  // summer: two hours
      {"Europe/Berlin", "20260329013000Z", "20260329003000Z"},  // before the last Sunday 02:00
      {"Europe/Berlin", "20260329023000Z", "20260329003000Z"},  // from it on
      {"Europe/Berlin", "20261025023000Z", "20261025003000Z"},  // before 03:00 in October
      {"Europe/Berlin", "20261025033000Z", "20261025023000Z"},  // after it
      // Zones that kept summer time once but not now: the rules of the date.
      {"Europe/Moscow", "20260715120000Z", "20260715090000Z"},
      {"Europe/Moscow", "20100715120000Z", "20100715080000Z"},  // summer time then
      {"Asia/Almaty", "20200715120000Z", "20200715060000Z"},
      {"America/Sao_Paulo", "20260715120000Z", "20260715150000Z"},
      {"Asia/Kolkata", "20260715120000Z", "20260715063000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.local);
    velt::testing::ScopedEnv tz("TZ", c.zone);
    parts[1].date = c.local;
    const Opened opened = OpenKeySet("dates", BuildContainer("dates", parts[0], parts[1], true));
    ASSERT_EQ(opened.error, 0u);
    HCRYPTKEY sig = 0;
    ASSERT_TRUE(Cp().GetUserKey(opened.prov, spi::AT_SIGNATURE, &sig));
    EXPECT_EQ(Text(KeyParam(opened.prov, sig, 61)), c.universal);
    EXPECT_EQ(Text(KeyParam(opened.prov, sig, 63)), parts[1].oid);
    Cp().ReleaseContext(opened.prov, 0);
  }
  tzset();
}

TEST(AVerificationContext, HasNoKeys) {
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(Cp().AcquireContextQRT(&prov, "", spi::CRYPT_VERIFYCONTEXT, nullptr, nullptr));
  HCRYPTKEY key = 0;
  EXPECT_EQ(ErrorOf(Cp().GetUserKey(prov, spi::AT_KEYEXCHANGE, &key)), NTE_NO_KEY);
  EXPECT_EQ(ErrorOf(Cp().GetUserKey(prov, spi::AT_SIGNATURE, &key)), NTE_NO_KEY);
  spi::DWORD length = 0;
  EXPECT_EQ(ErrorOf(Cp().SignHash(prov, HashOf(prov, spi::CALG_TGR3411, "x"), 2, nullptr, 0,
                                  nullptr, &length)),
            NTE_NO_KEY);
  EXPECT_EQ(ErrorOf(Cp().GenKey(prov, spi::AT_SIGNATURE, 0, &key)), NTE_PERM);
  Cp().ReleaseContext(prov, 0);
}

TEST(GenKey, MakesPairsOnlyForANewKeySet) {
  const NewKeySet created = CreateKeySet("gen");
  ASSERT_NE(created.prov, 0u);
  const Opened opened = OpenKeySet("gen", created.container);
  ASSERT_EQ(opened.error, 0u);
  HCRYPTKEY key = 0;
  EXPECT_EQ(ErrorOf(Cp().GenKey(opened.prov, spi::AT_KEYEXCHANGE, 0, &key)), NTE_PERM);
  HCRYPTKEY fixed = 0;
  ASSERT_TRUE(Cp().GetUserKey(created.prov, spi::AT_KEYEXCHANGE, &fixed));
  const auto before = KeyParam(created.prov, fixed, 15);
  ASSERT_TRUE(Cp().GenKey(created.prov, spi::AT_KEYEXCHANGE, 0, &key));
  EXPECT_EQ(key, fixed) << "the pair keeps its fixed handle";
  EXPECT_NE(KeyParam(created.prov, fixed, 15), before) << "a new pair";
  EXPECT_EQ(ErrorOf(Cp().GenKey(created.prov, 0x1234, 0, &key)), NTE_BAD_ALGID);
  Cp().ReleaseContext(created.prov, 0);
  Cp().ReleaseContext(opened.prov, 0);
}

TEST(TheAlgorithmEnumeration, Gives24RecordsThenEndsAndRestarts) {
  const NewKeySet created = CreateKeySet("enum");
  ASSERT_NE(created.prov, 0u);
  std::vector<uint32_t> algs;
  for (int i = 0; i < 24; ++i) {
    uint8_t record[32];
    spi::DWORD length = sizeof record;
    ASSERT_TRUE(Cp().GetProvParam(created.prov, 1, record, &length, i == 0 ? 1 : 0)) << i;
    ASSERT_EQ(length, 32u);
    algs.push_back(record[0] | record[1] << 8);
    if (i == 8) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(record + 12)), "CALG_SGKARST");
      EXPECT_EQ(record[4] | record[5] << 8, 512) << "the set 8 signature key's public bits";
    }
  }
  EXPECT_EQ(algs.front(), 0x681Eu);
  EXPECT_EQ(algs.back(), 0xAA3Du);
  uint8_t record[32];
  spi::DWORD length = sizeof record;
  EXPECT_EQ(ErrorOf(Cp().GetProvParam(created.prov, 1, record, &length, 0)), ERROR_NO_MORE_ITEMS);
  length = sizeof record;
  ASSERT_TRUE(Cp().GetProvParam(created.prov, 1, record, &length, 0));
  EXPECT_EQ(record[0] | record[1] << 8, 0x681E) << "restarts after the end";
  // The extended records: 88 bytes, the OID as long name.
  uint8_t ex[88];
  length = sizeof ex;
  ASSERT_TRUE(Cp().GetProvParam(created.prov, 22, ex, &length, 1));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ex + 48)), "1.3.6.1.4.1.32473.1.1.4");
  length = 10;
  EXPECT_EQ(ErrorOf(Cp().GetProvParam(created.prov, 22, ex, &length, 0)), ERROR_MORE_DATA);
  EXPECT_EQ(length, 88u);
  Cp().ReleaseContext(created.prov, 0);
}

TEST(ProviderParameters, AnswerAsTheTableSays) {
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(Cp().AcquireContextQRT(&prov, "params", spi::CRYPT_VERIFYCONTEXT, nullptr, nullptr));
  auto param = [&](uint32_t p) {
    spi::DWORD length = 0;
    std::vector<uint8_t> out;
    if (!Cp().GetProvParam(prov, p, nullptr, &length, 0)) return out;
    out.resize(length);
    if (!Cp().GetProvParam(prov, p, out.data(), &length, 0)) out.clear();
    return out;
  };
  auto dword = [&](uint32_t p) {
    auto b = param(p);
    return b.size() == 4 ? b[0] | b[1] << 8 | b[2] << 16 | uint32_t{b[3]} << 24 : 0xFFFFFFFF;
  };
  EXPECT_EQ(Text(param(4)), "Karst CSP");
  EXPECT_EQ(Text(param(6)), "params");
  EXPECT_EQ(Text(param(17)), "Memory");
  EXPECT_EQ(dword(3), 2u);
  EXPECT_EQ(dword(5), 0x300u);
  EXPECT_EQ(dword(16), 25u);
  EXPECT_EQ(dword(34), 0u);
  spi::DWORD length = 4;
  uint8_t buffer[4];
  EXPECT_EQ(ErrorOf(Cp().GetProvParam(prov, 99, buffer, &length, 0)), NTE_BAD_TYPE);
  EXPECT_EQ(dword(55), NTE_BAD_TYPE) << "the context's last error";
  length = 4;
  ASSERT_TRUE(Cp().GetProvParam(0, 55, buffer, &length, 0));
  EXPECT_EQ(buffer[0] | buffer[1] << 8 | buffer[2] << 16 | uint32_t{buffer[3]} << 24, NTE_BAD_TYPE)
      << "and the process's";
  EXPECT_EQ(ErrorOf(Cp().GetProvParam(0, 4, buffer, &length, 0)), NTE_BAD_UID);
  length = 4;
  EXPECT_EQ(ErrorOf(Cp().GetProvParam(2, 4, buffer, &length, 0)), NTE_BAD_UID) << "unknown handle";

  // Parameter 58 takes 0 or 1.
  const uint32_t one = 1, two = 2;
  EXPECT_TRUE(Cp().SetProvParam(prov, 58, reinterpret_cast<const uint8_t*>(&one), 0));
  EXPECT_EQ(dword(58), 1u);
  EXPECT_EQ(ErrorOf(Cp().SetProvParam(prov, 58, reinterpret_cast<const uint8_t*>(&two), 0)),
            NTE_BAD_DATA);
  EXPECT_EQ(ErrorOf(Cp().SetProvParam(prov, 51, reinterpret_cast<const uint8_t*>(&one), 0)),
            NTE_BAD_TYPE);
  // Without a context: the session cache and the default sets.
  EXPECT_TRUE(Cp().SetProvParam(0, 53, nullptr, 0));
  EXPECT_TRUE(Cp().SetProvParam(0, 54, nullptr, 0));
  const uint32_t no_set = 0x681E;
  EXPECT_EQ(ErrorOf(Cp().SetProvParam(0, 51, reinterpret_cast<const uint8_t*>(&no_set), 0)),
            NTE_BAD_KEYSET_PARAM);
  EXPECT_EQ(ErrorOf(Cp().SetProvParam(0, 58, reinterpret_cast<const uint8_t*>(&one), 0)),
            NTE_BAD_UID);
  EXPECT_EQ(ErrorOf(Cp().ReleaseContext(prov, 1)), NTE_BAD_FLAGS);
  EXPECT_TRUE(Cp().ReleaseContext(prov, 0));
  EXPECT_EQ(ErrorOf(Cp().ReleaseContext(prov, 0)), NTE_BAD_UID) << "released handles are unknown";
}

TEST(DefaultParameterSets, ChooseTheSetOfNewKeySets) {
  const uint32_t set4 = 0xAA33, set8 = 0xAA21;
  ASSERT_TRUE(Cp().SetProvParam(0, 51, reinterpret_cast<const uint8_t*>(&set4), 0));
  ASSERT_TRUE(Cp().SetProvParam(0, 52, reinterpret_cast<const uint8_t*>(&set4), 0));
  const NewKeySet created = CreateKeySet("set4");
  Cp().SetProvParam(0, 51, reinterpret_cast<const uint8_t*>(&set8), 0);
  Cp().SetProvParam(0, 52, reinterpret_cast<const uint8_t*>(&set8), 0);
  ASSERT_NE(created.prov, 0u);
  HCRYPTKEY sig = 0;
  ASSERT_TRUE(Cp().GetUserKey(created.prov, spi::AT_SIGNATURE, &sig));
  const auto blob = Blob(created.prov, sig, 0, spi::PUBLICKEYBLOB);
  ASSERT_EQ(blob.size(), 144u);
  EXPECT_EQ(std::vector<uint8_t>(blob.begin() + 8, blob.begin() + 12),
            (std::vector<uint8_t>{0, 'D', 'H', '1'}));
  EXPECT_EQ(Sign(created.prov, HashOf(created.prov, spi::CALG_TGR3411, "x"), 2).size(), 64u);
  spi::DWORD length = 64;
  std::vector<uint8_t> signature(64);
  EXPECT_EQ(ErrorOf(Cp().SignHash(created.prov, HashOf(created.prov, spi::CALG_SHA2_512, "x"), 2,
                                  nullptr, 0, signature.data(), &length)),
            NTE_BAD_ALGID);
  Cp().ReleaseContext(created.prov, 0);
}

TEST(Registration, WritesTheProviderEntryAndProfilesAreEnumerated) {
  velt::testing::TempDir registry;
  velt::testing::ScopedEnv env("VELT_REGISTRY", registry.path());
  ASSERT_EQ(Cp().RegisterServer(), 0);
  const RegistryKey entry(RegistryRoot::kLocalMachine,
                          "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\Karst CSP");
  EXPECT_THAT(entry.GetString("Image Path").value_or(""), ::testing::EndsWith("/libcryptprov.so"));
  EXPECT_EQ(entry.GetDword("Type"), 25u);
  RegistryKey(RegistryRoot::kCurrentUser, "Software\\Orvalis\\Karst CSP\\Profiles\\user1").Create();
  RegistryKey(RegistryRoot::kLocalMachine, "Software\\Orvalis\\Karst CSP\\Profiles\\machine1")
      .Create();

  HCRYPTPROV prov = 0;
  ASSERT_TRUE(Cp().AcquireContextQRT(&prov, "", spi::CRYPT_VERIFYCONTEXT, nullptr, nullptr));
  std::vector<std::string> names;
  for (int round = 0; round < 2; ++round) {
    for (;;) {
      char name[129];
      spi::DWORD length = sizeof name;
      if (!Cp().GetProvParam(prov, 57, reinterpret_cast<uint8_t*>(name), &length, 0)) {
        EXPECT_EQ(Cp().LastError(), ERROR_NO_MORE_ITEMS);
        break;
      }
      names.push_back(name);
    }
  }
  EXPECT_THAT(names, ::testing::ElementsAre("user1", "machine1", "user1", "machine1"));
  Cp().ReleaseContext(prov, 0);
  ASSERT_EQ(Cp().UnregisterServer(), 0);
  EXPECT_FALSE(entry.Exists());
}

}  // namespace
}  // namespace velt::cryptprov::testing
