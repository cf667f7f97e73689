// The store's safe forms: fixed fields refused when a value does not fit,
// validity kept and compared as times, pruning that removes only what is
// out of date or superseded, masked passwords, nothing written into the
// current folder, one writer at a time on an entry, the owner's country.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <ctime>
#include <thread>

#include "certkit/der/certificate_reader.h"
#include "certkit/store/tests/store_fixture.h"

namespace velt::certkit::testing {
namespace {

// The subject as callers pass it.
constexpr char kDesk[] = "C=KZ;O=Bank;CN=Desk 1";
// The same name as the store spells entries when it reads them, with "; " between the parts.
constexpr char kDeskEntry[] = "C=KZ; O=Bank; CN=Desk 1";

using AStoreMend = StoreTest;

// In each case one field is too long for its fixed field. GetCertificateCollectionEx returns 347
// but still hands out a collection, with the refused certificate's context left null.
TEST_P(AStoreMend, RefusesValuesThatDoNotFitTheirFixedFieldsWith347) {
  const int64_t now = std::time(nullptr);
  // With "C=KZ;O=" and ";CN=", two parts of 127 bytes make a subject text of 265 bytes, past 255.
  const std::string long_part(127, 'a');
  struct Case {
    const char* why;
    CertificateSpec spec;
  };
  const Case cases[] = {
      {"subject text longer than 255 bytes",
       {"C=KZ;O=" + long_part + ";CN=" + long_part, 5, now - kDay, now + kDay, false, {}, {}}},
      {"public key longer than 1,024 bytes",
       {kDesk, 6, now - kDay, now + kDay, false, {}, Bytes(1100, 0x42)}},
      {"serial number longer than 64 bytes",
       {kDesk, 7, now - kDay, now + kDay, false, Bytes(65, 0x11), {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Bytes der = pki().Issue(c.spec);
    const uint8_t* ders[] = {der.data()};
    const uint32_t lengths[] = {static_cast<uint32_t>(der.size())};
    CertificateCollection* collection = nullptr;
    EXPECT_EQ(Api().GetCertificateCollectionEx(store_, 1, ders, lengths, &collection), 347);
    ASSERT_NE(collection, nullptr);
    EXPECT_EQ(collection->contexts[0], nullptr);
    // Freed even on failure, since the call still handed out a collection.
    Api().FreeCertificateCollection(&collection);
  }
}

// Three outputs are each smaller than their value: every call returns 347 and leaves the caller's
// buffer as it was.
TEST_P(AStoreMend, TakesTheCallersCapacityForNamesRequestsAndCertificates) {
  const Bytes c = pki().Participant(kDesk, 100);
  ASSERT_EQ(Add(c), 0);
  // GetDName: a name field of 4 bytes does not hold "Desk 1".
  std::vector<char> names(2 * 4, 'x');
  uint32_t count = 2;
  EXPECT_EQ(Api().GetDName(store_, "C=KZ;O=Bank", 1, 0, &count, names.data(), 4, nullptr, nullptr),
            347);
  // None of the 8 bytes changed, so no cut-off name was written.
  EXPECT_EQ(std::string(names.begin(), names.end()), std::string(8, 'x'));
  // GetUserRequest: a slot of 8 bytes does not hold the request.
  const Bytes request(40, 0x30);
  ASSERT_EQ(Api().AddUserRequest(store_, 0, kDesk, request.data(), 40), 0);
  Bytes slot(8, 0xEE);
  uint8_t* slots[] = {slot.data()};
  uint32_t lengths[] = {8};
  count = 1;
  EXPECT_EQ(Api().GetUserRequest(store_, 0, kDesk, nullptr, nullptr, nullptr, nullptr, &count,
                                 slots, lengths),
            347);
  // The request's real length comes back, so a caller can retry with a slot that large.
  EXPECT_EQ(lengths[0], 40u);
  EXPECT_EQ(slot, Bytes(8, 0xEE));
  // A certificate output smaller than the certificate.
  Bytes out(16, 0xEE);
  uint8_t* outs[] = {out.data()};
  uint32_t out_lengths[] = {16};
  count = 1;
  // "C=KZ;" is the country group, which holds the certificate just added.
  EXPECT_EQ(Api().GetGroupCertificate(store_, "C=KZ;", nullptr, 0, 0, nullptr, 1, 0, &count, outs,
                                      out_lengths),
            347);
  EXPECT_EQ(out, Bytes(16, 0xEE));
}

TEST_P(AStoreMend, ReadsUtcTimeYearsAsRfc5280AndComparesValidityAsTimes) {
  // 1998-01-01 to 1999-12-31, written as UTCTime "98..." and "99...".
  const Bytes old = pki().Issue({kDesk, 9, 883612800, 946598400, false, {}, {}});
  CertificateReader reader;
  ASSERT_EQ(reader.Parse(old), 0);
  std::string from, to;
  ASSERT_EQ(reader.Validity(&from, &to), 0);
  EXPECT_EQ(from, "19980101000000Z");
  EXPECT_EQ(to, "19991231000000Z");
  ASSERT_EQ(Add(old), 0);
  // The store keeps the four-digit-year form, so texts of equal length compare in time order.
  EXPECT_EQ(Values(kDeskEntry, "validityTo"), std::vector<std::string>{"19991231000000Z"});
  // With Group's default valid 1 nothing is found, since the certificate ended in 1999; with valid
  // 0 it comes back.
  EXPECT_TRUE(Group("C=KZ;").empty());
  EXPECT_EQ(Group("C=KZ;", 0), std::vector<Bytes>{old});
  // At "990601000000Z", inside its validity, it is found again; a UTCTime text is accepted as the
  // time.
  EXPECT_EQ(Group("C=KZ;", 1, 0, "990601000000Z"), std::vector<Bytes>{old});
  // A time text that is not one is refused, not compared as text.
  uint32_t count = 0;
  // These are a date with dashes, a time without the Z, month 13, and a letter O in place of a
  // zero. Both calls refuse each one with 301.
  for (const char* bad : {"1999-06-01", "19990601000000", "19991301000000Z", "2O260101000000Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Api().GetGroupCertificate(store_, "C=KZ;", nullptr, 0, 0, bad, 1, 0, &count, nullptr,
                                        nullptr),
              301);
    EXPECT_EQ(Api().DelInvalidNode(store_, "C=KZ;", bad, 0), 301);
  }
  // Pruned as out of date, which the "20" century made it not.
  ASSERT_EQ(Api().DelInvalidNode(store_, "C=KZ;", nullptr, 0), 0);
  EXPECT_FALSE(EntryOf(kDeskEntry));
}

// Desk 1 keeps only its renewed certificate. Desk 2, left with none, is removed, while the
// organisation entry above it stays.
TEST_P(AStoreMend, PrunesOnlyTheCertificatesOutOfDateAndEntriesLeftWithoutAny) {
  const Bytes expired = pki().Participant(kDesk, 100, -30, -1);
  const Bytes renewed = pki().Participant(kDesk, 101, -1, 365);
  const Bytes gone = pki().Participant("C=KZ;O=Bank;CN=Desk 2", 102, -30, -1);
  for (const Bytes* c : {&expired, &renewed, &gone}) ASSERT_EQ(Add(*c), 0);
  ASSERT_EQ(Api().DelInvalidNode(store_, "C=KZ;", nullptr, 0), 0);
  EXPECT_EQ(Values(kDeskEntry, "userCertificate"), std::vector<std::string>{AsText(renewed)});
  // Each attribute that comes with a certificate is pruned along with it, leaving one value each.
  for (const char* type : {"serialNumber", "validityFrom", "validityTo", "keyOID"}) {
    EXPECT_EQ(Values(kDeskEntry, type).size(), 1u) << type;
  }
  EXPECT_FALSE(EntryOf("C=KZ; O=Bank; CN=Desk 2"));
  EXPECT_TRUE(EntryOf("C=KZ; O=Bank"));
}

// Runs with the debug log on. The progress logs must show the user name with eight asterisks, and
// no log file may contain the password.
TEST_P(AStoreMend, WritesAMaskInPlaceOfThePasswordInProgressLines) {
  velt::testing::ScopedEnv debug("VELT_CERTKIT_DEBUG_LOG", "1");
  ASSERT_EQ(Api().CreateUserStore(store_, "C=KZ;O=Bank;CN=Desk 1"), 0);
  ASSERT_EQ(Api().IsLDAPexist(store_), 0);
  ASSERT_EQ(Add(pki().Participant(kDesk, 100)), 0);
  Bytes out(4096);
  uint32_t length = static_cast<uint32_t>(out.size());
  // Its result is not checked; only the log line it writes matters here.
  Api().GetNameCertificate(store_, kDesk, "1.3.6.1.4.1.32473.1.2.2", 0, out.data(), &length);
  const std::string exist = Log("isLDAPexist.log");
  EXPECT_NE(exist.find("name=user : pass=********"), std::string::npos) << exist;
  EXPECT_NE(Log("getNameCertificate.log").find("aname=user : apass=********"), std::string::npos);
  for (const std::string& log : FilesOf(home_ / "Logs/certkit")) {
    // Skips ".", ".." and hidden files.
    if (log[0] == '.') continue;
    EXPECT_EQ(Log(log).find(kPassword), std::string::npos) << log;
  }
}

// Opens a provider context and builds a certificate whose public key is the exported blob and
// whose serial is the key's digest. It then looks that certificate up through a store opened on
// the provider, from an empty current folder.
TEST_P(AStoreMend, FindsTheOwnCertificateWithoutWritingIntoTheCurrentFolder) {
  CertkitProv prov = 0;
  Bytes container(8192);
  uint32_t container_length = static_cast<uint32_t>(container.size());
  ASSERT_EQ(Api().CSPOpenContext(&prov, "store-own", 25, 0, 8, container.data(), &container_length,
                                 nullptr),
            0);
  Bytes blob(2048), digest(128);
  uint32_t blob_length = static_cast<uint32_t>(blob.size());
  uint32_t digest_length = static_cast<uint32_t>(digest.size());
  ASSERT_EQ(Api().CSPExportPublicKey(prov, 2, blob.data(), &blob_length), 0);
  ASSERT_EQ(
      Api().CSPHashPublicKey(prov, 2, "1.3.6.1.4.1.32473.1.1.1", digest.data(), &digest_length), 0);
  blob.resize(blob_length);
  digest.resize(digest_length);
  // The serial number is the digest as INTEGER content octets.
  Bytes serial = digest;
  while (serial.size() > 1 && serial[0] == 0 && !(serial[1] & 0x80)) serial.erase(serial.begin());
  // The loop drops leading zeros the sign does not need (00 00 7F... becomes 7F...). A first byte
  // with its top bit set then gets a zero in front (9A... becomes 00 9A...), so the INTEGER reads
  // as positive.
  if (serial[0] & 0x80) serial.insert(serial.begin(), 0);
  const int64_t now = std::time(nullptr);
  const Bytes own = pki().Issue({kDesk, 0, now - kDay, now + kDay, false, serial, blob});
  const Bytes other = pki().Participant(kDesk, 100);
  ASSERT_EQ(Add(other), 0);
  ASSERT_EQ(Add(own), 0);

  CertkitStore mine = nullptr;
  // This store is opened with the provider handle, while store_ was opened with 0.
  ASSERT_EQ(Api().CrtOpenStore(carrier(), prov, 0, 0, 0, &mine), 0);
  open_.push_back(mine);
  ASSERT_EQ(Api().CrtSetStoreProperty(mine, 0, host().c_str(), port().c_str(), nullptr, nullptr),
            0);
  // A fresh, empty current folder; its listings before and after must match, so the lookups left
  // no file in it.
  velt::testing::TempDir current;
  ASSERT_EQ(::chdir(current.path().c_str()), 0);
  const auto before = FilesOf(current.path());
  Bytes out(4096);
  uint32_t length = static_cast<uint32_t>(out.size());
  ASSERT_EQ(Api().GetMYCertificate(mine, kDesk, 2, 0, out.data(), &length), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + length), own);
  length = static_cast<uint32_t>(out.size());
  // An organisation name finds the certificate too. Another organisation gives 303, and store_,
  // opened without a provider, gives 324.
  EXPECT_EQ(Api().GetMYCertificate(mine, "C=KZ;O=Bank", 2, 0, out.data(), &length), 0);
  length = static_cast<uint32_t>(out.size());
  EXPECT_EQ(Api().GetMYCertificate(mine, "C=KZ;O=Post", 2, 0, out.data(), &length), 303);
  EXPECT_EQ(Api().GetMYCertificate(store_, kDesk, 2, 0, out.data(), &length), 324);
  EXPECT_EQ(FilesOf(current.path()), before);
  // Goes back to home_ before the current folder's TempDir goes away.
  ASSERT_EQ(::chdir(home_.path().c_str()), 0);
  Api().CSPCloseContext(&prov);
}

// killZombi leaves an entry with only two certificates alone. With four, it keeps only the latest
// and the one that starts later, and the other attributes shrink to match.
TEST_P(AStoreMend, RemovesSupersededCertificatesThroughTheNamedKillZombi) {
  const Bytes first = pki().Participant(kDesk, 100, -3, 365);
  const Bytes second = pki().Participant(kDesk, 101, -2, 365);
  ASSERT_EQ(Add(first), 0);
  ASSERT_EQ(Add(second), 0);
  // Fewer than three: nothing is done.
  ASSERT_EQ(Api().killZombi(store_, kDesk), 0);
  EXPECT_EQ(Values(kDeskEntry, "userCertificate").size(), 2u);
  const Bytes latest = pki().Participant(kDesk, 102, -1, 365);
  const Bytes future = pki().Participant(kDesk, 103, 5, 365);
  ASSERT_EQ(Add(latest), 0);
  ASSERT_EQ(Add(future), 0);
  ASSERT_EQ(Api().killZombi(store_, kDesk), 0);
  EXPECT_EQ(Values(kDeskEntry, "userCertificate"),
            (std::vector<std::string>{AsText(latest), AsText(future)}));
  EXPECT_EQ(Values(kDeskEntry, "keyOID").size(), 2u);
  // A null name is refused with 301.
  EXPECT_EQ(Api().killZombi(store_, nullptr), 301);
}

// Six stores on the same directory add the same certificate at once, for twelve rounds. Exactly
// one call returns 0, the others return 389, and the entry ends up holding one copy.
TEST_P(AStoreMend, LetsOneOfConcurrentWritersAddACertificate) {
  constexpr int kWriters = 6;
  constexpr int kRounds = 12;
  std::vector<CertkitStore> stores;
  for (int i = 0; i < kWriters; ++i) stores.push_back(Open(0));
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string subject = "C=KZ;O=Race;CN=Desk " + std::to_string(round);
    const Bytes c = pki().Participant(subject, 500 + round);
    // The barrier releases all six writers together, so their adds overlap.
    std::barrier start(kWriters);
    std::vector<int> results(kWriters, -1);
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        start.arrive_and_wait();
        // Each thread writes only its own slot of results, so the slots need no lock.
        results[i] = Add(stores[i], c);
      });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(std::count(results.begin(), results.end(), 0), 1);
    EXPECT_EQ(std::count(results.begin(), results.end(), 389), kWriters - 1);
    EXPECT_EQ(Values("C=KZ; O=Race; CN=Desk " + std::to_string(round), "userCertificate").size(),
              1u);
  }
}

// A store opened in placement 1 with owner "C=RU;O=Bank;CN=Desk 7" reports "C=RU;" as its group.
// Pruning that group removes the expired RU entry but not the KZ one.
TEST_P(AStoreMend, TakesTheCountryGroupFromTheOwnersName) {
  CertkitStore wide = Open(1);
  ASSERT_EQ(Api().CreateUserStore(wide, "C=RU;O=Bank;CN=Desk 7"), 0);
  char group[16];
  uint32_t length = sizeof group;
  ASSERT_EQ(Api().GetOwnerCountryGroup(wide, "", group, &length), 0);
  EXPECT_STREQ(group, "C=RU;");
  const Bytes ru_expired = pki().Participant("C=RU;O=Bank;CN=Desk 7", 100, -30, -1);
  const Bytes kz_expired = pki().Participant(kDesk, 101, -30, -1);
  // Added through store_ (placement 0) and pruned through wide, so both stores must see the same
  // entries.
  ASSERT_EQ(Add(ru_expired), 0);
  ASSERT_EQ(Add(kz_expired), 0);
  ASSERT_EQ(Api().DelInvalidNode(wide, group, nullptr, 0), 0);
  EXPECT_FALSE(EntryOf("C=RU; O=Bank; CN=Desk 7"));
  EXPECT_TRUE(EntryOf(kDeskEntry));
  // Without an owner name there is no group.
  length = sizeof group;
  // A name passed in does not stand in for the owner name that store_ never set.
  EXPECT_EQ(Api().GetOwnerCountryGroup(store_, kDesk, group, &length), 360);
}

// The mends run on all three carriers: in process, over TCP to veltdir, and over the local socket.
INSTANTIATE_TEST_SUITE_P(InProcess, AStoreMend, ::testing::Values(3));
INSTANTIATE_TEST_SUITE_P(OverTcpToVeltdir, AStoreMend, ::testing::Values(0));
INSTANTIATE_TEST_SUITE_P(OverLocalSocketToVeltdir, AStoreMend, ::testing::Values(1));

}  // namespace
}  // namespace velt::certkit::testing
