// The certificate store through libcertkit.so's exports: the duplicate and
// replacement rules, the entries a new subject gets, CRLs and placement,
// damaged groups, the CA, revoked and cross groups, trust nodes, requests,
// lookups, cursors, pages of names and collections.
#include <algorithm>
#include <ctime>

#include "certkit/store/tests/store_fixture.h"

namespace velt::certkit::testing {
namespace {

// Drives the certificate store through the exported functions reached via Api(), and every test
// runs once for each carrier value 3, 0 and 1 given by the instantiations at the end. Each test
// adds certificates, CRLs, trust nodes, requests or owner names, then checks both the exported
// getters and the raw attribute values of the directory entries, read through Values and EntryOf.
// All certificates and CRLs come from pki(), which signs everything with one root key, so each
// test picks its own serials and validity windows. Names go into the exports in the compact
// "C=..;O=..;CN=.." form, while entries are read back under the spaced "C=..; O=..; CN=.." form.
constexpr char kDesk[] = "C=KZ;O=Bank;CN=Desk 1";
// The spaced form under which the store keeps kDesk's entry; Values and EntryOf take this form,
// while Add and the exports take kDesk.
constexpr char kDeskEntry[] = "C=KZ; O=Bank; CN=Desk 1";

using AStore = StoreTest;

// A byte-identical, still valid certificate added a second time returns 389 and leaves one
// userCertificate, and the serial is recorded as the four bytes ShortSerial(100) yields, read as
// text.
TEST_P(AStore, RefusesTheSameValidCertificateTheSecondTimeWith389) {
  const Bytes c = pki().Participant(kDesk, 100);
  EXPECT_EQ(Add(c), 0);
  EXPECT_EQ(Add(c), 389);
  EXPECT_EQ(Values(kDeskEntry, "userCertificate").size(), 1u);
  EXPECT_EQ(Values(kDeskEntry, "serialNumber"), std::vector<std::string>{AsText(ShortSerial(100))});
}

TEST_P(AStore, ReplacesAnExpiredCopyAndKeepsTheSubjectsOtherCertificates) {
  // Participant's last two arguments are day offsets from now: expired ran from 30 days ago to
  // yesterday, and renewed reuses serial 7 with a window from yesterday to a year ahead.
  const Bytes expired = pki().Participant(kDesk, 7, -30, -1);
  const Bytes other = pki().Participant(kDesk, 8);
  const Bytes renewed = pki().Participant(kDesk, 7, -1, 365);
  ASSERT_EQ(Add(expired), 0);
  ASSERT_EQ(Add(other), 0);
  // The renewed serial 7 replaces the expired copy instead of being refused, and it ends up after
  // the other certificate, so the replacement is appended and does not take the old slot.
  EXPECT_EQ(Add(renewed), 0);
  const auto stored = Values(kDeskEntry, "userCertificate");
  EXPECT_EQ(stored, (std::vector<std::string>{AsText(other), AsText(renewed)}));
  // The five lists stay parallel.
  for (const char* type : {"serialNumber", "validityFrom", "validityTo", "keyOID"}) {
    // Two values each, matching the two userCertificate values; a companion value left over from
    // the expired copy would make three.
    EXPECT_EQ(Values(kDeskEntry, type).size(), 2u) << type;
  }
}

TEST_P(AStore, CreatesTheCountryOrganisationAndSubjectEntriesOfANewSubject) {
  // Before any addition even the root entry "" is absent; the first Add builds the whole path.
  EXPECT_FALSE(EntryOf(""));
  ASSERT_EQ(Add(pki().Participant(kDesk, 100)), 0);
  // Each entry of the path, root first, holds its own name part.
  const std::vector<std::pair<std::string, std::string>> path = {
      {"", ""}, {"C=KZ", "KZ"}, {"C=KZ; O=Bank", "Bank"}, {kDeskEntry, "Desk 1"}};
  // Creation times are compared as text, and each entry's time must be no earlier than its
  // parent's, since the path is built root first.
  std::string previous_created;
  for (const auto& [name, cn] : path) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(EntryOf(name));
    EXPECT_EQ(Values(name, "cn"), std::vector<std::string>{cn});
    const auto created = Values(name, "timeCreate");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_LE(previous_created, created[0]);
    previous_created = created[0];
  }
  // Intermediate entries carry only their name part; the certificate goes to the subject's own
  // entry.
  EXPECT_TRUE(Values("C=KZ; O=Bank", "userCertificate").empty());
  // A second subject of the organisation adds its own entry only.
  const auto org_created = Values("C=KZ; O=Bank", "timeModify");
  ASSERT_EQ(Add(pki().Participant("C=KZ;O=Bank;CN=Desk 2", 101)), 0);
  EXPECT_TRUE(EntryOf("C=KZ; O=Bank; CN=Desk 2"));
  EXPECT_EQ(Values("C=KZ; O=Bank", "timeModify"), org_created);
}

TEST_P(AStore, ReplacesTheCrlOfAnIssuerWithTheLaterOne) {
  // CRL number 1 lists serial 100; CRL number 2 lists 100 and 101, so the later one differs in
  // content as well as number.
  const Bytes first = pki().Crl(1, {100});
  const Bytes second = pki().Crl(2, {100, 101});
  ASSERT_EQ(Api().AddCRL(store_, pki().root_subject().c_str(), first.data(),
                         static_cast<uint32_t>(first.size())),
            0);
  ASSERT_EQ(Api().AddCRL(store_, pki().root_subject().c_str(), second.data(),
                         static_cast<uint32_t>(second.size())),
            0);
  uint32_t length = 0;
  // With a null buffer GetCurrentCRL only sets length to the size needed, so callers size,
  // allocate, then fetch.
  ASSERT_EQ(Api().GetCurrentCRL(store_, pki().root_subject().c_str(), nullptr, &length), 0);
  EXPECT_EQ(length, second.size());
  Bytes out(length);
  ASSERT_EQ(Api().GetCurrentCRL(store_, pki().root_subject().c_str(), out.data(), &length), 0);
  EXPECT_EQ(out, second);
  // After the replacement the root's entry holds one CRL, not both.
  EXPECT_EQ(Values("C=KZ; O=Bank; CN=Root", "CRL").size(), 1u);
}

TEST_P(AStore, PutsTheCrlOfAnIssuerWithoutEntryIntoTheRootInPlacementModeOne) {
  const Bytes crl = pki().Crl(1, {});
  // Open(1) gives another handle on the same store in placement mode 1; store_ works in mode 0.
  CertkitStore wide = Open(1);
  ASSERT_EQ(Api().AddCRL(wide, "C=KZ;O=Other;CN=CA", crl.data(), static_cast<uint32_t>(crl.size())),
            0);
  // The issuer has no entry, so mode 1 files the CRL in the root entry "" and creates no path;
  // GetCurrentCRL for that issuer then returns 344.
  EXPECT_EQ(Values("", "CRL"), std::vector<std::string>{AsText(crl)});
  EXPECT_FALSE(EntryOf("C=KZ; O=Other"));
  uint32_t length = 0;
  EXPECT_EQ(Api().GetCurrentCRL(wide, "C=KZ;O=Other;CN=CA", nullptr, &length), 344);
  // Mode 0 creates the issuer's path instead.
  ASSERT_EQ(
      Api().AddCRL(store_, "C=KZ;O=Other;CN=CA", crl.data(), static_cast<uint32_t>(crl.size())), 0);
  EXPECT_EQ(Values("C=KZ; O=Other; CN=CA", "CRL"), std::vector<std::string>{AsText(crl)});
}

TEST_P(AStore, SkipsGroupsWhoseParallelListsDifferInLength) {
  const Bytes c = pki().Participant(kDesk, 100);
  ASSERT_EQ(Add(c), 0);
  // Each case starts from this intact copy, so exactly one list is short at a time.
  ldap::Entry entry = *EntryOf(kDeskEntry);
  // Cases: which list loses its value.
  for (const char* type : {"validityFrom", "validityTo", "serialNumber", "keyOID"}) {
    SCOPED_TRACE(type);
    ldap::Entry damaged = entry;
    // The cleared list has zero values while userCertificate has one, and the group search skips
    // the whole subject.
    ldap::FindAttribute(damaged, type)->values.clear();
    WriteEntry(kDeskEntry, damaged);
    EXPECT_TRUE(Group("C=KZ;").empty());
    // The duplicate check does not believe it: the copy is replaced.
    EXPECT_EQ(Add(c), 0);
    EXPECT_EQ(Values(kDeskEntry, "userCertificate"), std::vector<std::string>{AsText(c)});
    EXPECT_EQ(Group("C=KZ;"), std::vector<Bytes>{c});
  }
}

TEST_P(AStore, FindsCertificatesByGroupValidityClassSerialAndKeyAlgorithm) {
  const Bytes valid = pki().Participant(kDesk, 100);
  // Desk 2 ran from 30 to 2 days ago; Desk 3 becomes valid only in 10 days and ends in 20.
  const Bytes ended = pki().Participant("C=KZ;O=Bank;CN=Desk 2", 101, -30, -2);
  const Bytes later = pki().Participant("C=KZ;O=Post;CN=Desk 3", 102, 10, 20);
  for (const Bytes* c : {&valid, &ended, &later}) ASSERT_EQ(Add(*c), 0);
  // By default Group returns only currently valid certificates; 0 as the second argument returns
  // the ended one, and the not-yet-valid Desk 3 appears in neither.
  EXPECT_EQ(Group("C=KZ;"), std::vector<Bytes>{valid});
  EXPECT_EQ(Group("C=KZ;", 0), std::vector<Bytes>{ended});
  EXPECT_EQ(Group("C=KZ;O=Post;"), std::vector<Bytes>{});
  // A full subject name also serves as a group prefix.
  EXPECT_EQ(Group(kDesk), std::vector<Bytes>{valid});
  // The time argument moves the validity check to the end of 2099, when all three have ended.
  EXPECT_EQ(Group("C=KZ;", 1, 0, "20991231000000Z").size(), 0u);
  // The signature class (0x2000) holds the test keys; the exchange class not.
  EXPECT_EQ(Group("C=KZ;", 1, 0, nullptr, 0x2000), std::vector<Bytes>{valid});
  EXPECT_TRUE(Group("C=KZ;", 1, 0, nullptr, 0xA000).empty());

  Bytes out(4096);
  uint32_t length = static_cast<uint32_t>(out.size());
  const Bytes serial = ShortSerial(101);
  // Serial 101 belongs to the ended certificate, and the serial lookup still returns it; an
  // unknown serial gives 323.
  ASSERT_EQ(Api().GetNumberCertificate(store_, "C=KZ;", serial.data(), 4, 0, out.data(), &length),
            0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + length), ended);
  const Bytes missing = ShortSerial(999);
  length = static_cast<uint32_t>(out.size());
  EXPECT_EQ(Api().GetNumberCertificate(store_, "C=KZ;", missing.data(), 4, 0, out.data(), &length),
            323);

  std::string oid = "1.3.6.1.4.1.32473.1.2.2";
  length = static_cast<uint32_t>(out.size());
  // Lookup by subject and key OID: Desk 1 matches, while Desk 2, whose only certificate has ended,
  // gives 323.
  ASSERT_EQ(Api().GetNameCertificate(store_, kDesk, oid.c_str(), 0, out.data(), &length), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + length), valid);
  length = static_cast<uint32_t>(out.size());
  EXPECT_EQ(Api().GetNameCertificate(store_, "C=KZ;O=Bank;CN=Desk 2", oid.c_str(), 0, out.data(),
                                     &length),
            323);
}

TEST_P(AStore, HandsOutAGroupInBatchesThroughItsCursor) {
  std::vector<Bytes> added;
  // Seven subjects of one organisation, serials 200 to 206.
  for (int i = 0; i < 7; ++i) {
    added.push_back(pki().Participant("C=KZ;O=Bank;CN=Desk " + std::to_string(i), 200 + i));
    ASSERT_EQ(Add(added.back()), 0);
  }
  // StartGroupCertificate opens a cursor on the handle, and each NextGroupCertificate fills up to
  // count slots and sets count to the number filled. Seven certificates in batches of three come
  // as 3, 3, 1 and then 0, which ends the loop; the 10 rounds only bound it.
  ASSERT_EQ(Api().StartGroupCertificate(store_, "C=KZ;", nullptr, 0, 0), 0);
  std::vector<Bytes> seen;
  for (int round = 0; round < 10; ++round) {
    // Fresh slots and lengths each round, since the call overwrites lengths[i] with the bytes
    // written into slot i.
    std::vector<Bytes> slots(3, Bytes(4096));
    std::vector<uint8_t*> pointers;
    std::vector<uint32_t> lengths(3, 4096);
    for (auto& s : slots) pointers.push_back(s.data());
    uint32_t count = 3;
    ASSERT_EQ(
        Api().NextGroupCertificate(store_, 0, nullptr, 1, &count, pointers.data(), lengths.data()),
        0);
    if (count == 0) break;
    for (uint32_t i = 0; i < count; ++i) {
      seen.emplace_back(slots[i].begin(), slots[i].begin() + lengths[i]);
    }
  }
  // Sorting both sides compares them as sets, as the cursor's order is not checked.
  std::sort(seen.begin(), seen.end());
  std::sort(added.begin(), added.end());
  EXPECT_EQ(seen, added);
}

TEST_P(AStore, KeepsCaOldAndCrossCertificatesInTheirOwnGroups) {
  const int64_t now = std::time(nullptr);
  // Current CA certificate, serial 50: valid from yesterday to 10 days ahead; 49 ended yesterday,
  // and 51 and 52 are the two cross certificates.
  const Bytes ca =
      pki().Issue({"C=KZ;O=Bank;CN=CA", 50, now - kDay, now + 10 * kDay, true, {}, {}});
  const Bytes old =
      pki().Issue({"C=KZ;O=Bank;CN=CA", 49, now - 9 * kDay, now - kDay, true, {}, {}});
  const Bytes new_with_old =
      pki().Issue({"C=KZ;O=Bank;CN=CA", 51, now - kDay, now + 9 * kDay, true, {}, {}});
  const Bytes old_with_new =
      pki().Issue({"C=KZ;O=Bank;CN=CA", 52, now - kDay, now + 9 * kDay, true, {}, {}});
  const char* name = "C=KZ;O=Bank;CN=CA";
  const auto size = [](const Bytes& b) { return static_cast<uint32_t>(b.size()); };
  ASSERT_EQ(Api().AddCACertificate(store_, name, ca.data(), size(ca)), 0);
  // The CA group refuses an identical second copy with 389, as the subject group does.
  EXPECT_EQ(Api().AddCACertificate(store_, name, ca.data(), size(ca)), 389);
  ASSERT_EQ(Api().AddCAOldCertificate(store_, name, old.data(), size(old)), 0);
  ASSERT_EQ(Api().AddCANewOld(store_, name, new_with_old.data(), size(new_with_old)), 0);
  ASSERT_EQ(Api().AddCAOldNew(store_, name, old_with_new.data(), size(old_with_new)), 0);

  // One lookup: a getter with GetCAOldCertificate's signature, a serial, the expected certificate
  // or nullptr when only the result is checked, and that result.
  struct Case {
    decltype(&::GetCAOldCertificate) get;
    uint32_t serial;
    const Bytes* expected;
    int result;
  };
  // Traced: GetCACertificateNum also finds the old serial 49; GetCAOldCertificate refuses the
  // current 50 with 374; GetCANewOld refuses 52, which went to the old-with-new group; and 77 was
  // never added.
  const Case cases[] = {
      {Api().GetCACertificateNum, 50, &ca, 0},   {Api().GetCACertificateNum, 49, &old, 0},
      {Api().GetCAOldCertificate, 49, &old, 0},  {Api().GetCAOldCertificate, 50, nullptr, 374},
      {Api().GetCANewOld, 51, &new_with_old, 0}, {Api().GetCANewOld, 52, nullptr, 374},
      {Api().GetCAOldNew, 52, &old_with_new, 0}, {Api().GetCACertificateNum, 77, nullptr, 374},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    Bytes out(4096);
    uint32_t length = static_cast<uint32_t>(out.size());
    const Bytes serial = ShortSerial(c.serial);
    ASSERT_EQ(c.get(store_, name, serial.data(), 4, 0, out.data(), &length), c.result);
    if (c.expected) {
      EXPECT_EQ(Bytes(out.begin(), out.begin() + length), *c.expected);
    }
  }
  Bytes out(4096);
  uint32_t length = static_cast<uint32_t>(out.size());
  // Looked up by organisation prefix with a null key, GetCACertificateKey returns the current CA
  // certificate; an organisation with none gives 374.
  ASSERT_EQ(Api().GetCACertificateKey(store_, "C=KZ;O=Bank;", nullptr, 1, out.data(), &length), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + length), ca);
  length = static_cast<uint32_t>(out.size());
  EXPECT_EQ(Api().GetCACertificateKey(store_, "C=KZ;O=Post;", nullptr, 1, out.data(), &length),
            374);
}

TEST_P(AStore, MovesARevokedCertificateIntoTheRevokedGroupAndPrunesRevokedSubjects) {
  const Bytes c = pki().Participant(kDesk, 100);
  const Bytes other = pki().Participant("C=KZ;O=Bank;CN=Desk 2", 101);
  ASSERT_EQ(Add(c), 0);
  ASSERT_EQ(Add(other), 0);
  // Reason 1 moves the certificate from userCertificate to revokeCertificate with revokeReason
  // "1", and Group with 1 as its third argument lists it.
  ASSERT_EQ(Api().RevCertificate(store_, 1, c.data(), static_cast<uint32_t>(c.size())), 0);
  EXPECT_TRUE(Values(kDeskEntry, "userCertificate").empty());
  EXPECT_EQ(Values(kDeskEntry, "revokeCertificate"), std::vector<std::string>{AsText(c)});
  EXPECT_EQ(Values(kDeskEntry, "revokeReason"), std::vector<std::string>{"1"});
  EXPECT_EQ(Group("C=KZ;", 1, 1), std::vector<Bytes>{c});

  std::vector<Bytes> slots(4, Bytes(4096));
  std::vector<uint8_t*> pointers;
  std::vector<uint32_t> lengths(4, 4096);
  for (auto& s : slots) pointers.push_back(s.data());
  // Each record gets a fixed CERTKIT_TIME_FIELD slice in dates, from and to; the revocation date
  // comes back as 15 characters.
  std::vector<char> dates(4 * CERTKIT_TIME_FIELD), from(4 * CERTKIT_TIME_FIELD),
      to(4 * CERTKIT_TIME_FIELD);
  int reasons[4] = {};
  // count carries capacity in and the number filled out; only c was revoked, so one.
  uint32_t count = 4;
  ASSERT_EQ(
      Api().GetGroupRevoke(store_, "C=KZ;", nullptr, nullptr, nullptr, &count, pointers.data(),
                           lengths.data(), dates.data(), from.data(), to.data(), reasons),
      0);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(reasons[0], 1);
  EXPECT_EQ(std::string(dates.data()).size(), 15u);

  // The root's CRL lists 101: its subject's entry goes.
  const Bytes crl = pki().Crl(3, {101});
  // Desk 1 stays: its serial 100 is not in this CRL, although it was revoked through
  // RevCertificate. A null CRL of length 0 returns 301.
  ASSERT_EQ(Api().DelRevokedNode(store_, "C=KZ;", crl.data(), static_cast<uint32_t>(crl.size())),
            0);
  EXPECT_FALSE(EntryOf("C=KZ; O=Bank; CN=Desk 2"));
  EXPECT_TRUE(EntryOf(kDeskEntry));
  EXPECT_EQ(Api().DelRevokedNode(store_, "C=KZ;", nullptr, 0), 301);
}

TEST_P(AStore, RemovesOneCertificateAndWholeEntries) {
  const Bytes a = pki().Participant(kDesk, 100);
  const Bytes b = pki().Participant(kDesk, 101);
  ASSERT_EQ(Add(a), 0);
  ASSERT_EQ(Add(b), 0);
  // Deleting a also drops its serialNumber, so the lists stay aligned with only b and serial 101
  // left; deleting a again gives 391, and DelNode then removes the whole entry.
  ASSERT_EQ(Api().DelCertificate(store_, kDesk, 0, a.data(), static_cast<uint32_t>(a.size())), 0);
  EXPECT_EQ(Values(kDeskEntry, "userCertificate"), std::vector<std::string>{AsText(b)});
  EXPECT_EQ(Values(kDeskEntry, "serialNumber"), std::vector<std::string>{AsText(ShortSerial(101))});
  EXPECT_EQ(Api().DelCertificate(store_, kDesk, 0, a.data(), static_cast<uint32_t>(a.size())), 391);
  ASSERT_EQ(Api().DelNode(store_, kDesk), 0);
  EXPECT_FALSE(EntryOf(kDeskEntry));
}

TEST_P(AStore, KeepsTrustNodesOfOrganisations) {
  // Arguments after the organisation: two descriptions, then two host and port pairs. The same
  // node again gives 357, and a different one for the same organisation, with empty second host
  // and port, gives 395.
  EXPECT_EQ(Api().AddTrustNode(store_, "C=KZ;O=Bank", "trust", "ca trust", "10.0.0.1", "389",
                               "10.0.0.2", "80"),
            0);
  EXPECT_EQ(Api().AddTrustNode(store_, "C=KZ;O=Bank", "trust", "ca trust", "10.0.0.1", "389",
                               "10.0.0.2", "80"),
            357);
  EXPECT_EQ(Api().AddTrustNode(store_, "C=KZ;O=Bank", "t", "c", "ldap.example", "389", "", ""),
            395);
  uint32_t count = 0;
  char fields[6][CERTKIT_TRUST_FIELD] = {};
  // GetTrustNode fills six fixed-size fields in AddTrustNode's argument order and sets count to 6,
  // so fields[1] is the second description and fields[4] the second host.
  ASSERT_EQ(Api().GetTrustNode(store_, "C=KZ;O=Bank", &count, fields[0], fields[1], fields[2],
                               fields[3], fields[4], fields[5]),
            0);
  EXPECT_EQ(count, 6u);
  EXPECT_STREQ(fields[1], "ca trust");
  EXPECT_STREQ(fields[4], "10.0.0.2");
  EXPECT_EQ(Api().DelTrustNode(store_, "C=KZ;O=Bank"), 0);
  // A second delete gives 391, the result DelCertificate gives for a missing certificate.
  EXPECT_EQ(Api().DelTrustNode(store_, "C=KZ;O=Bank"), 391);
}

TEST_P(AStore, KeepsRequestsByKindAndFindsThemByTransaction) {
  // Stand-ins for CMC requests: a transactionId attribute (1.3.6.1.5.5.7.7.5)
  // with the INTEGER 7 or 8 inside some SEQUENCE.
  const auto request = [](uint8_t id) {
    return Bytes{0x30, 0x10, 0x30, 0x0E, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05,
                 0x05, 0x07, 0x07, 0x05, 0x31, 0x03, 0x02, 0x01, id};
  };
  // r7 again in kind 2 gives 356 and in kind 4 gives 315; the store records each request's
  // transaction number as text under reqvestTransaction, in order of addition.
  const Bytes r7 = request(7), r8 = request(8);
  ASSERT_EQ(Api().AddUserRequest(store_, 2, kDesk, r7.data(), static_cast<uint32_t>(r7.size())), 0);
  ASSERT_EQ(Api().AddUserRequest(store_, 2, kDesk, r8.data(), static_cast<uint32_t>(r8.size())), 0);
  EXPECT_EQ(Api().AddUserRequest(store_, 2, kDesk, r7.data(), static_cast<uint32_t>(r7.size())),
            356);
  EXPECT_EQ(Api().AddUserRequest(store_, 4, kDesk, r7.data(), static_cast<uint32_t>(r7.size())),
            315);
  EXPECT_EQ(Values(kDeskEntry, "reqvestTransaction"), (std::vector<std::string>{"7", "8"}));

  std::vector<Bytes> slots(4, Bytes(64));
  std::vector<uint8_t*> pointers;
  std::vector<uint32_t> lengths(4, 64);
  for (auto& s : slots) pointers.push_back(s.data());
  uint32_t count = 4;
  // Asked for transaction "8", GetUserRequest returns only r8; with null slots and lengths it only
  // counts, 2 under the country, and kind 1 finds none of the kind-2 requests.
  ASSERT_EQ(Api().GetUserRequest(store_, 2, kDesk, "8", nullptr, nullptr, nullptr, &count,
                                 pointers.data(), lengths.data()),
            0);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(Bytes(slots[0].begin(), slots[0].begin() + lengths[0]), r8);
  count = 4;
  ASSERT_EQ(Api().GetUserRequest(store_, 2, "C=KZ;", nullptr, nullptr, nullptr, nullptr, &count,
                                 nullptr, nullptr),
            0);
  EXPECT_EQ(count, 2u);
  count = 4;
  ASSERT_EQ(Api().GetUserRequest(store_, 1, kDesk, nullptr, nullptr, nullptr, nullptr, &count,
                                 nullptr, nullptr),
            0);
  EXPECT_EQ(count, 0u);
}

TEST_P(AStore, ListsCommonNamesInPagesWithTheFilterOfThoseNumbered) {
  for (int i = 0; i < 5; ++i) {
    // Five subjects D0 to D4 under one organisation.
    ASSERT_EQ(Add(pki().Participant("C=KZ;O=Bank;CN=D" + std::to_string(i), 300 + i)), 0);
  }
  // One level below the organisation: the five subjects.
  std::vector<char> names(8 * 32);
  uint32_t count = 2;
  Bytes filter(1024);
  uint32_t filter_length = static_cast<uint32_t>(filter.size());
  // Level 1, start 2, count 2 into slots of 32 bytes returns D2 and D3, so start counts from zero;
  // filter_length comes back set to the filter's length.
  ASSERT_EQ(Api().GetDName(store_, "C=KZ;O=Bank", 1, 2, &count, names.data(), 32, filter.data(),
                           &filter_length),
            0);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(std::string(&names[0]), "D2");
  EXPECT_EQ(std::string(&names[32]), "D3");
  // The filter selects the subjects not numbered so far.
  filter.resize(filter_length);
  // The search with that filter yields one certificate of the five.
  const auto rest = Group("C=KZ;", 1, 0, nullptr, 0, filter);
  EXPECT_EQ(rest.size(), 1u);
  count = 8;
  // Start 6 lies past the five names; the call succeeds with count 0.
  ASSERT_EQ(Api().GetDName(store_, "C=KZ;O=Bank", 1, 6, &count, names.data(), 32, nullptr, nullptr),
            0);
  EXPECT_EQ(count, 0u);
}

TEST_P(AStore, BuildsCollectionsFromTheStoresAndFromDers) {
  const Bytes a = pki().Participant(kDesk, 100);
  const Bytes b = pki().Participant("C=KZ;O=Bank;CN=Desk 2", 101);
  ASSERT_EQ(Add(a), 0);
  CertkitStore second = nullptr;
  // A second store on carrier 3 in its own directory under home_, holding only b, so the
  // collection must draw on both handles.
  ASSERT_EQ(Api().CrtOpenStore(3, 0, 0, 0, 0, &second), 0);
  open_.push_back(second);
  ASSERT_EQ(
      Api().CrtSetStoreProperty(second, 0, (home_ / "second").c_str(), kBase, nullptr, nullptr), 0);
  ASSERT_EQ(Add(second, b), 0);
  const char* names[] = {kDesk, "C=KZ;O=Bank;CN=Desk 2", "C=KZ;O=Bank;CN=Nobody"};
  CertificateCollection* collection = nullptr;
  // Two names give one context per subject, one found in each store, with names in the spaced
  // form; Free sets the caller's pointer to null.
  ASSERT_EQ(Api().GetCertificateCollection(store_, second, "1.3.6.1.4.1.32473.1.2.2", 2, names,
                                           &collection),
            0);
  ASSERT_EQ(Api().GetCertificateCollectionCount(collection), 2);
  EXPECT_STREQ(collection->contexts[0]->subject_name, "C=KZ; O=Bank; CN=Desk 1");
  EXPECT_STREQ(collection->contexts[1]->issuer_name, "C=KZ; O=Bank; CN=Root");
  EXPECT_EQ(
      Bytes(collection->contexts[1]->certificate,
            collection->contexts[1]->certificate + collection->contexts[1]->certificate_length),
      b);
  ASSERT_EQ(Api().FreeCertificateCollection(&collection), 0);
  EXPECT_EQ(collection, nullptr);
  // The unknown third name gives 392, but the collection is still returned with a null third
  // context, so it must still be freed.
  EXPECT_EQ(Api().GetCertificateCollection(store_, second, "1.3.6.1.4.1.32473.1.2.2", 3, names,
                                           &collection),
            392);
  ASSERT_NE(collection, nullptr);
  EXPECT_EQ(collection->contexts[2], nullptr);
  EXPECT_EQ(Api().FreeCertificateCollection(&collection), 0);
  // Freeing through a null pointer returns 320.
  EXPECT_EQ(Api().FreeCertificateCollection(nullptr), 320);

  // From DERs: the second does not parse, the first is already filled.
  const Bytes damaged(a.begin(), a.end() - 1);
  const uint8_t* ders[] = {a.data(), damaged.data()};
  const uint32_t lengths[] = {static_cast<uint32_t>(a.size()),
                              static_cast<uint32_t>(damaged.size())};
  // The truncated second DER gives 347, but the collection keeps the first context and still needs
  // freeing; a count of zero gives 392.
  EXPECT_EQ(Api().GetCertificateCollectionEx(store_, 2, ders, lengths, &collection), 347);
  ASSERT_NE(collection, nullptr);
  EXPECT_NE(collection->contexts[0], nullptr);
  EXPECT_EQ(collection->contexts[1], nullptr);
  EXPECT_EQ(Api().FreeCertificateCollection(&collection), 0);
  EXPECT_EQ(Api().GetCertificateCollectionEx(store_, 0, ders, lengths, &collection), 392);
}

TEST_P(AStore, KeepsTheOwnerNameAndAnswersForItsRoot) {
  // 360 before any user store exists, 0 after CreateUserStore; of two creates, the first name
  // stays the owner.
  EXPECT_EQ(Api().IsLDAPexist(store_), 360);
  ASSERT_EQ(Api().CreateUserStore(store_, "C=KZ;O=Bank;CN=Desk 1"), 0);
  ASSERT_EQ(Api().CreateUserStore(store_, "C=KZ;O=Bank;CN=Other"), 0);
  EXPECT_EQ(Api().IsLDAPexist(store_), 0);
  char owner[64];
  uint32_t length = sizeof owner;
  CertkitStore wide = Open(1);
  ASSERT_EQ(Api().GetOwnerName(wide, "", owner, &length), 0);
  EXPECT_STREQ(owner, "C=KZ;O=Bank;CN=Desk 1");
  ASSERT_EQ(Api().AddOwnerName(wide, "", "C=KZ;O=Bank;CN=Desk 9"), 0);
  length = 8;
  // An 8-byte buffer is too small: the call returns 347 and sets length to the size needed
  // including the terminator, 22 for "C=KZ;O=Bank;CN=Desk 9".
  EXPECT_EQ(Api().GetOwnerName(wide, "", owner, &length), 347);
  EXPECT_EQ(length, sizeof "C=KZ;O=Bank;CN=Desk 9");
  // Placement mode 0 keeps it in the named entry, created on the way.
  ASSERT_EQ(Api().AddOwnerName(store_, kDesk, "C=KZ;O=Bank;CN=Desk 1"), 0);
  EXPECT_EQ(Values(kDeskEntry, "owner"), std::vector<std::string>{"C=KZ;O=Bank;CN=Desk 1"});
  char time[16];
  length = sizeof time;
  ASSERT_EQ(Api().GetModifyTime(store_, kDesk, time, &length), 0);
  // A 15-character time text, which fits the 16-byte buffer with its terminator.
  EXPECT_EQ(std::string(time).size(), 15u);
}

TEST_P(AStore, RefusesOperationsWithoutHandleHostOrCarrier) {
  // A null out handle gives 301 and closing a null handle 320; a handle without store properties
  // refuses Add with 382.
  EXPECT_EQ(Api().CrtOpenStore(carrier(), 0, 0, 0, 0, nullptr), 301);
  EXPECT_EQ(Api().CrtCloseStore(nullptr), 320);
  CertkitStore bare = nullptr;
  ASSERT_EQ(Api().CrtOpenStore(carrier(), 0, 0, 0, 0, &bare), 0);
  open_.push_back(bare);
  const Bytes c = pki().Participant(kDesk, 100);
  EXPECT_EQ(Add(bare, c), 382);
  CertkitStore unknown = nullptr;
  ASSERT_EQ(Api().CrtOpenStore(7, 0, 0, 0, 0, &unknown), 0);
  open_.push_back(unknown);
  // Carrier 7 still opens, but setting properties gives 353 and Add 315; on the configured store a
  // certificate missing its last three bytes gives 347.
  EXPECT_EQ(Api().CrtSetStoreProperty(unknown, 0, directory().c_str(), kBase, nullptr, nullptr),
            353);
  EXPECT_EQ(Add(unknown, c), 315);
  const Bytes damaged(c.begin(), c.end() - 3);
  EXPECT_EQ(Add(damaged), 347);
}

TEST_P(AStore, KeepsOnlyProxySettingsTheTcpCarrierTakes) {
  // Cases: type, host, result.
  struct Case {
    int type;
    const char* host;
    int result;
  } const cases[] = {
      {1, "10.0.0.9", 0},   // HTTP CONNECT
      {3, "10.0.0.9", 0},   // SOCKS 5
      {9, "10.0.0.9", 24},  // no such type
      {0, "", 0},           // none
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // Types 1 and 3 with a host and type 0 with an empty host are kept; type 9 gives 24.
    EXPECT_EQ(Api().CrtSetProxy(store_, c.type, c.host, "3128", "u", "p", "*.local", 0), c.result);
  }
  const std::string long_password(300, 'p');
  // A 300-character password is also refused with 24, and a null handle gives 320.
  EXPECT_EQ(Api().CrtSetProxy(store_, 1, "10.0.0.9", "3128", "u", long_password.c_str(), "", 0),
            24);
  EXPECT_EQ(Api().CrtSetProxy(nullptr, 1, "10.0.0.9", "3128", "u", "p", "", 0), 320);
}

// Each instantiation runs every AStore test with one carrier value: 3 in process, 0 over TCP, 1
// over a local socket.
INSTANTIATE_TEST_SUITE_P(InProcess, AStore, ::testing::Values(3));
INSTANTIATE_TEST_SUITE_P(OverTcpToVeltdir, AStore, ::testing::Values(0));
INSTANTIATE_TEST_SUITE_P(OverLocalSocketToVeltdir, AStore, ::testing::Values(1));

}  // namespace
}  // namespace velt::certkit::testing
