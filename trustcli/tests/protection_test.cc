// Data protection between two participants, each with its own key
// container and store made by veltca: signing, encryption and the
// three-step authentication both ways, each check refusing its bad case,
// and the size queries.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "trustcli/tests/pki_world.h"
#include "trustcli/tests/trustcli_library.h"

namespace velt::trustcli::testing {
namespace {

// The cipher identifier handed to CryptData, DoneAuthentic and ImitMessage.
constexpr char kCipherOid[] = "1.3.6.1.4.1.32473.1.2.4";
// Its word "between" is what Flipped searches for when altering a signed message.
const std::string kText = "a message between banks";

// The suite's three parties keep theirs until TearDownTestSuite; the thread test pairs the shared
// contexts with sessions of its own.
struct Party {
  ClientContext* context = nullptr;
  CryptSession* session = nullptr;
};

// Per-signer output fields.
struct SignerFields {
  // Room for four signers: 256 chars for each name and description, 16 for each time.
  std::array<std::array<char, 256>, 4> names{}, descriptions{};
  std::array<std::array<char, 16>, 4> times{};
  // These pointer arrays are what VerifySignData fills through; a copied SignerFields would still
  // point at the original's buffers, since the default copy copies the pointers.
  std::array<char*, 4> name_ptrs{}, description_ptrs{}, time_ptrs{};
  SignerFields() {
    for (size_t i = 0; i < 4; ++i) {
      name_ptrs[i] = names[i].data();
      description_ptrs[i] = descriptions[i].data();
      time_ptrs[i] = times[i].data();
    }
  }
};

// One PkiWorld and three opened parties are shared by every test in the suite, so state a test
// leaves behind, such as certificates added to desk's session collection, stays for the tests that
// follow.
class TwoParticipants : public ::testing::Test {
 protected:
  // The world and the parties are built once, before the first test runs.
  static void SetUpTestSuite() {
    world_ = new PkiWorld;
    PkiWorld& w = *world_;
    // Keep this list in the same order as the one below: parties_ indices back desk(), peer() and
    // gone(), and Open derives each container name from the index.
    const char* names[] = {"desk", "peer", "gone"};
    w.MakeParticipantStores({"desk", "peer", "gone"}, "gone");
    for (size_t i = 0; i < 3; ++i) parties_[i] = Open(names[i], i);
  }
  // Each party's session is released before its context.
  static void TearDownTestSuite() {
    for (Party& p : parties_) {
      Trust().DeinitCrypt(&p.session);
      Trust().DeinitClient(&p.context);
    }
    delete world_;
    world_ = nullptr;
  }
  static Party Open(const std::string& name, size_t index) {
    const TrustApi& t = Trust();
    const Bytes key = world_->Key(name);
    // veltca-<100+index> matches the serial MakeParticipantStores gave that position, e.g. peer at
    // index 1 gets veltca-101.
    const std::string container = "veltca-" + std::to_string(100 + index);
    EXPECT_EQ(t.setKeyParam(container.c_str(), key.data(), static_cast<uint32_t>(key.size())), 0);
    Party p;
    const std::string owner = "C=KZ;O=Bank;CN=" + name;
    EXPECT_EQ(t.InitClient(25, name.c_str(), world_->StorePath("st-" + name).c_str(), owner.c_str(),
                           0, &p.context),
              0);
    // Only gone, whose certificates the root's CRL revokes, is expected to get 327; the same code
    // comes back later for revoked signers and recipients.
    EXPECT_EQ(t.VerifyCertCRL(p.context), name == "gone" ? 327 : 0) << name;
    EXPECT_EQ(t.InitCrypt(p.context, nullptr, &p.session), 0);
    return p;
  }

  static Bytes Sign(const Party& p, const std::string& text) {
    const TrustApi& t = Trust();
    uint32_t length = 0;
    // First call with null output only learns the size; the second call writes and sets length to
    // the bytes written, so out is trimmed to that.
    EXPECT_EQ(t.SignData(p.context, p.session, Data(text), Size(text), "VELT", nullptr, &length),
              0);
    Bytes out(length);
    EXPECT_EQ(t.SignData(p.context, p.session, Data(text), Size(text), "VELT", out.data(), &length),
              0);
    out.resize(length);
    return out;
  }
  static int Verify(const Party& p, const Bytes& message, std::string* content,
                    int* statuses = nullptr, SignerFields* fields = nullptr) {
    SignerFields scratch;
    SignerFields& f = fields != nullptr ? *fields : scratch;
    // The output is sized to the whole signed message, which bounds the content; content is
    // assigned from the first length bytes whatever r is.
    Bytes out(message.size());
    uint32_t length = static_cast<uint32_t>(out.size());
    const int r = Trust().VerifySignData(p.context, p.session, message.data(), Size(message),
                                         f.name_ptrs.data(), f.time_ptrs.data(),
                                         f.description_ptrs.data(), out.data(), &length, statuses);
    if (content != nullptr) content->assign(out.begin(), out.begin() + length);
    return r;
  }
  static int Encrypt(const Party& p, const std::vector<const char*>& to, const std::string& text,
                     Bytes* out, int* statuses = nullptr) {
    uint32_t length = 0;
    const auto count = static_cast<int>(to.size());
    // An empty list is passed as count 0 with null names; the collection test shows CryptData then
    // uses certificates added to the session's collection.
    const char* const* names = to.empty() ? nullptr : to.data();
    // The size query is expected to succeed whatever the recipients; only the second call checks
    // them, and a failure leaves out empty.
    EXPECT_EQ(Trust().CryptData(p.context, p.session, Data(text), Size(text), "VELT", count, names,
                                kCipherOid, nullptr, &length, nullptr),
              0);
    out->resize(length);
    const int r = Trust().CryptData(p.context, p.session, Data(text), Size(text), "VELT", count,
                                    names, kCipherOid, out->data(), &length, statuses);
    out->resize(r == 0 ? length : 0);
    return r;
  }
  static int Decrypt(const Party& p, const Bytes& message, std::string* content, int* status) {
    Bytes out(message.size());
    uint32_t length = static_cast<uint32_t>(out.size());
    // Sender, time and description are scratch buffers whose contents are dropped.
    char sender[256] = {}, time[16] = {}, description[256] = {};
    const int r = Trust().DecryptData(p.context, p.session, message.data(), Size(message), sender,
                                      time, description, out.data(), &length, status);
    content->assign(out.begin(), out.begin() + length);
    return r;
  }
  static Bytes Challenge(const Party& p) {
    uint32_t length = 0;
    // Same two-call pattern as Sign: a null output first to learn the challenge size.
    EXPECT_EQ(Trust().SetAuthentic(p.context, p.session, nullptr, nullptr, &length), 0);
    Bytes out(length);
    EXPECT_EQ(Trust().SetAuthentic(p.context, p.session, nullptr, out.data(), &length), 0);
    out.resize(length);
    return out;
  }
  static int Answer(const Party& p, const Bytes& challenge, Bytes* answer,
                    std::string* challenger = nullptr) {
    uint32_t length = 0;
    EXPECT_EQ(Trust().DoneAuthentic(p.context, p.session, challenge.data(), Size(challenge),
                                    kCipherOid, nullptr, nullptr, &length),
              0);
    answer->resize(length);
    // Receives the challenger's name; it is copied out even when r is not 0, as whatever the call
    // left in the zeroed buffer.
    char name[256] = {};
    const int r = Trust().DoneAuthentic(p.context, p.session, challenge.data(), Size(challenge),
                                        kCipherOid, name, answer->data(), &length);
    answer->resize(r == 0 ? length : 0);
    if (challenger != nullptr) *challenger = name;
    return r;
  }
  static int Check(const Party& p, const Bytes& answer, const std::string& expected = "",
                   int* status = nullptr) {
    char name[256] = {};
    // The expected sender goes in through the name buffer; an empty string leaves it all zeros,
    // and strncpy with size-1 keeps the last byte 0, so names over 255 chars are cut.
    std::strncpy(name, expected.c_str(), sizeof name - 1);
    char time[16] = {};
    int scratch = 0;
    return Trust().VerifyAuthentic(p.context, p.session, answer.data(), Size(answer), name, time,
                                   status != nullptr ? status : &scratch);
  }

  static const uint8_t* Data(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
  }
  template <typename T>
  static uint32_t Size(const T& b) {
    return static_cast<uint32_t>(b.size());
  }
  // Takes the message by value and flips the low bit of the first byte of the first match, e.g.
  // 'b' of "between" becomes 'c'; with no match the test fails and an unchanged copy is returned.
  static Bytes Flipped(Bytes b, const std::string& text) {
    const auto at = std::search(b.begin(), b.end(), text.begin(), text.end());
    EXPECT_NE(at, b.end());
    if (at != b.end()) *at ^= 0x01;
    return b;
  }

  static PkiWorld* world_;
  static std::array<Party, 3> parties_;
  static const Party& desk() { return parties_[0]; }
  static const Party& peer() { return parties_[1]; }
  static const Party& gone() { return parties_[2]; }
};

PkiWorld* TwoParticipants::world_ = nullptr;
std::array<Party, 3> TwoParticipants::parties_;

TEST_F(TwoParticipants, SignAndVerifyEachOther) {
  // Each direction signs with one party and verifies with the other; statuses start at -1 so that
  // a written 0 shows, and description 0 must be the "VELT" that Sign passed.
  for (const auto& [from, to] : {std::pair{desk(), peer()}, std::pair{peer(), desk()}}) {
    const Bytes signed_message = Sign(from, kText);
    std::string content;
    SignerFields fields;
    int statuses[4] = {-1, -1, -1, -1};
    EXPECT_EQ(Verify(to, signed_message, &content, statuses, &fields), 0);
    EXPECT_EQ(content, kText);
    EXPECT_EQ(statuses[0], 0);
    EXPECT_STREQ(fields.descriptions[0].data(), "VELT");
  }
}

TEST_F(TwoParticipants, EncryptForEachOther) {
  for (const auto& [from, to, name] : {std::tuple{desk(), peer(), "C=KZ;O=Bank;CN=peer"},
                                       std::tuple{peer(), desk(), "C=KZ;O=Bank;CN=desk"}}) {
    Bytes message;
    ASSERT_EQ(Encrypt(from, {name}, kText, &message), 0) << name;
    std::string content;
    int status = -1;
    EXPECT_EQ(Decrypt(to, message, &content, &status), 0) << name;
    EXPECT_EQ(content, kText);
    EXPECT_EQ(status, 0);
  }
}

// The challenger checks the answer against the answerer's full subject, given as name.
TEST_F(TwoParticipants, AuthenticateEachOther) {
  for (const auto& [challenger, answerer, name] :
       {std::tuple{desk(), peer(), "C=KZ;O=Bank;CN=peer"},
        std::tuple{peer(), desk(), "C=KZ;O=Bank;CN=desk"}}) {
    const Bytes challenge = Challenge(challenger);
    Bytes answer;
    std::string who;
    ASSERT_EQ(Answer(answerer, challenge, &answer, &who), 0);
    int status = -1;
    EXPECT_EQ(Check(challenger, answer, name, &status), 0) << name;
    EXPECT_EQ(status, 0);
  }
}

// Every input is built first; each case's call then runs as the braced list is evaluated left to
// right, so "its status" reads statuses right after the call before it filled them.
TEST_F(TwoParticipants, RefuseEachBadCase) {
  const TrustApi& t = Trust();
  const Bytes signed_message = Sign(desk(), kText);
  // Signing by the revoked party succeeds here (Sign expects 0); the refusal is expected only when
  // peer verifies it.
  const Bytes by_revoked = Sign(gone(), kText);
  std::string content;
  int statuses[4] = {-1, -1, -1, -1};
  Bytes to_revoked, to_nobody;
  const Bytes challenge = Challenge(desk());
  Bytes answer;
  ASSERT_EQ(Answer(peer(), challenge, &answer), 0);
  Bytes tampered_answer = answer;
  // Flips the low bit of the answer's last byte.
  tampered_answer[tampered_answer.size() - 1] ^= 0x01;
  // An answer to an older challenge of the same side.
  const Bytes old_challenge = Challenge(peer());
  Bytes old_answer;
  ASSERT_EQ(Answer(desk(), old_challenge, &old_answer), 0);
  // peer issues a newer challenge after desk answered the old one, and the case below expects that
  // older answer to get 314.
  Challenge(peer());
  // A challenge whose stated name differs from its certificate only in the
  // organisation, made with desk's own key through the engine itself.
  Bytes forged(16000);
  {
    // Builds the challenge directly through certkit, using desk's container, key bytes and both
    // certificates, but stating O=Other in the name; forged starts with 16000 bytes of room and is
    // trimmed to what AuthMsgSet reports.
    const CertkitApi& ck = Certkit();
    Bytes key = world_->Key("desk");
    uint32_t key_length = Size(key);
    CertkitProv prov = 0;
    ASSERT_EQ(ck.CSPOpenContext(&prov, "veltca-100", 25, 0, 0, key.data(), &key_length, nullptr),
              0);
    CmsAuth* auth = nullptr;
    ASSERT_EQ(ck.AuthMsgOpen(prov, 0, &auth), 0);
    const Bytes kx = world_->Der("desk.kx.cer"), sig = world_->Der("desk.cer");
    uint32_t length = Size(forged);
    ASSERT_EQ(ck.AuthMsgSet(auth, "C=KZ;O=Other;CN=desk", kx.data(), Size(kx), sig.data(),
                            Size(sig), nullptr, 0, forged.data(), &length),
              0);
    forged.resize(length);
    ck.AuthMsgClose(&auth);
    ck.CSPCloseContext(&prov);
  }
  Bytes forged_answer;
  struct Case {
    const char* what;
    int result;
    int expected;
  } cases[] = {
      {"a signed message whose content changed",
       Verify(peer(), Flipped(signed_message, "between"), &content), 307},
      {"a signer the CRL revokes", Verify(peer(), by_revoked, &content), 327},
      {"a signer the CRL revokes, statuses asked", Verify(peer(), by_revoked, &content, statuses),
       0},
      {"its status", statuses[0], 327},
      {"a recipient the CRL revokes", Encrypt(desk(), {"C=KZ;O=Bank;CN=gone"}, kText, &to_revoked),
       327},
      {"a recipient the stores do not hold",
       Encrypt(desk(), {"C=KZ;O=Bank;CN=nobody"}, kText, &to_nobody), 392},
      {"a changed answer", Check(desk(), tampered_answer), 314},
      {"an answer from another node than expected", Check(desk(), answer, "C=KZ;O=Bank;CN=central"),
       339},
      {"an answer to an older challenge", Check(peer(), old_answer), 314},
      {"a challenge naming another organisation", Answer(peer(), forged, &forged_answer), 339},
  };
  // A failing case reports its description, e.g. "a changed answer" when 314 isn't returned.
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  // A signed message is no authentication answer; any non-zero result passes, and name, time and
  // status are left null.
  EXPECT_EQ(t.VerifyAuthentic(desk().context, desk().session, signed_message.data(),
                              Size(signed_message), nullptr, nullptr, nullptr) != 0,
            true);
}

// A MAC answer that carries no certificate: nothing says who made it, so it
// proves nothing even when it holds the right challenge.
TEST_F(TwoParticipants, RefuseAnAnswerWithoutASenderCertificate) {
  // Builds peer's answer to desk's challenge by hand with ImitMessage, from peer's exchange
  // certificate to desk's; Check with no expected name must then give 355 both as result and as
  // status.
  const CertkitApi& ck = Certkit();
  const Bytes challenge = Challenge(desk());
  Bytes key = world_->Key("peer");
  uint32_t key_length = Size(key);
  CertkitProv prov = 0;
  ASSERT_EQ(ck.CSPOpenContext(&prov, "veltca-101", 25, 0, 0, key.data(), &key_length, nullptr), 0);
  CertkitStore store = nullptr;
  ASSERT_EQ(ck.CrtOpenStore(3, prov, 0, 0, 0, &store), 0);
  const Bytes desk_kx = world_->Der("desk.kx.cer"), peer_kx = world_->Der("peer.kx.cer");
  CertificateContext *to = nullptr, *from = nullptr;
  ASSERT_EQ(ck.GetCertificateContext(store, desk_kx.data(), Size(desk_kx), &to), 0);
  ASSERT_EQ(ck.GetCertificateContext(store, peer_kx.data(), Size(peer_kx), &from), 0);
  CertificateContext* slots[] = {to};
  // A collection of one recipient, desk's exchange certificate, bound to this store.
  CertificateCollection recipients{1, store, nullptr, slots};
  CmsMessage* imit = nullptr;
  ASSERT_EQ(ck.ImitMsgOpen(prov, 0, &imit), 0);
  Bytes answer(20000);
  uint32_t length = Size(answer);
  ASSERT_EQ(ck.ImitMessage(imit, &recipients, from, kCipherOid, "1.3.6.1.4.1.32473.1.2.1",
                           "1.3.6.1.4.1.32473.1.2.3", "1.2.840.113549.1.7.1", 1, challenge.data(),
                           Size(challenge), "AuthenticalString", 0, answer.data(), &length),
            0);
  answer.resize(length);
  ck.ImitMsgClose(&imit);
  // Both certificate contexts are released before the store, and the store is closed before the
  // context.
  ck.ReleaseCertificateContext(&to);
  ck.ReleaseCertificateContext(&from);
  ck.CrtCloseStore(&store);
  ck.CSPCloseContext(&prov);
  int status = -1;
  EXPECT_EQ(Check(desk(), answer, "", &status), 355);
  EXPECT_EQ(status, 355);
}

// Each expected number is the exact length the size query must report for 100 bytes of content, or
// a 500-byte challenge, with null output.
TEST_F(TwoParticipants, AnswerSizeQueriesWithTheFormulas) {
  const TrustApi& t = Trust();
  const std::string hundred(100, 'x');
  const Bytes challenge(500, 1);
  const char* two[] = {"C=KZ;O=Bank;CN=peer", "C=KZ;O=Bank;CN=gone"};
  struct Case {
    const char* what;
    int result;
    uint32_t length;
    uint32_t expected;
  };
  uint32_t sign = 0, crypt2 = 0, crypt0 = 0, done = 0, set = 0, verify = 0, decrypt = 0;
  // The calls run inside the initialiser and fill sign, crypt2 and the rest, which is why lengths
  // is built only afterwards.
  const Case cases[] = {
      {"SignData",
       t.SignData(desk().context, desk().session, Data(hundred), 100, "VELT", nullptr, &sign), 0,
       6768},
      {"CryptData to 2",
       t.CryptData(desk().context, desk().session, Data(hundred), 100, "VELT", 2, two, kCipherOid,
                   nullptr, &crypt2, nullptr),
       0, 12148},
      {"CryptData to 0",
       t.CryptData(desk().context, desk().session, Data(hundred), 100, "VELT", 0, nullptr,
                   kCipherOid, nullptr, &crypt0, nullptr),
       0, 55464},
      {"DoneAuthentic",
       t.DoneAuthentic(desk().context, desk().session, challenge.data(), 500, kCipherOid, nullptr,
                       nullptr, &done),
       0, 15876},
      {"SetAuthentic", t.SetAuthentic(desk().context, desk().session, nullptr, nullptr, &set), 0,
       15376},
      {"VerifySignData",
       t.VerifySignData(desk().context, desk().session, Data(hundred), 100, nullptr, nullptr,
                        nullptr, nullptr, &verify, nullptr),
       0, 100},
      {"DecryptData",
       t.DecryptData(desk().context, desk().session, Data(hundred), 100, nullptr, nullptr, nullptr,
                     nullptr, &decrypt, nullptr),
       0, 100},
  };
  // Same order as cases; VerifySignData and DecryptData report the input length, 100.
  const uint32_t lengths[] = {sign, crypt2, crypt0, done, set, verify, decrypt};
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].result, 0) << cases[i].what;
    EXPECT_EQ(lengths[i], cases[i].expected) << cases[i].what;
  }
  // A null session gives 385, null data with length 0 gives 301.
  EXPECT_EQ(t.SignData(desk().context, nullptr, Data(hundred), 100, "VELT", nullptr, &sign), 385);
  EXPECT_EQ(t.SignData(desk().context, desk().session, nullptr, 0, "VELT", nullptr, &sign), 301);
}

TEST_F(TwoParticipants, EncryptForACollectionGivenWhole) {
  const TrustApi& t = Trust();
  const Bytes too_long(2049, 0x30);
  const uint8_t* bodies[] = {too_long.data()};
  const uint32_t lengths[] = {2049};
  // A 2049-byte body is refused with 347, so the collection stays empty and Encrypt with no names
  // then gets 392, the code also returned for an unknown recipient.
  EXPECT_EQ(t.AddCertToCollection(desk().session, 1, bodies, lengths), 347);
  Bytes message;
  EXPECT_EQ(Encrypt(desk(), {}, kText, &message), 392);

  const Bytes peer_kx = world_->Der("peer.kx.cer");
  const uint8_t* peer_body[] = {peer_kx.data()};
  const uint32_t peer_length[] = {Size(peer_kx)};
  // Once peer's exchange certificate is in desk's collection, Encrypt with no names succeeds and
  // peer can decrypt.
  ASSERT_EQ(t.AddCertToCollection(desk().session, 1, peer_body, peer_length), 0);
  ASSERT_EQ(Encrypt(desk(), {}, kText, &message), 0);
  std::string content;
  int status = -1;
  EXPECT_EQ(Decrypt(peer(), message, &content, &status), 0);
  EXPECT_EQ(content, kText);

  // Position 0 stays as the caller set it; the others get their status.
  int statuses[2] = {-7, -7};
  ASSERT_EQ(
      Encrypt(desk(), {"C=KZ;O=Bank;CN=peer", "C=KZ;O=Bank;CN=desk"}, kText, &message, statuses),
      0);
  EXPECT_EQ(statuses[0], -7);
  EXPECT_EQ(statuses[1], 0);
  // Only a certificate of the own key-exchange key replaces the session's.
  const Bytes desk_sig = world_->Der("desk.cer");
  // Neither desk's signature certificate nor peer's exchange certificate qualifies, so both get
  // 304.
  EXPECT_EQ(t.AddOwnerCertToCollect(desk().session, desk_sig.data(), Size(desk_sig)), 304);
  EXPECT_EQ(t.AddOwnerCertToCollect(desk().session, peer_kx.data(), Size(peer_kx)), 304);

  // count goes in as the room for 8 entries and comes back as the number written; the second call
  // reuses that returned value.
  uint32_t count = 8;
  char names[8][CERTKIT_OID_FIELD] = {}, oids[8][CERTKIT_OID_FIELD] = {};
  EXPECT_EQ(t.AlgOIDInfo(desk().context, 1, &count, names[0], oids[0]), 0);
  EXPECT_GT(count, 0u);
  // Group 1 lists at least one algorithm; group 5 is refused with 315.
  EXPECT_EQ(t.AlgOIDInfo(desk().context, 5, &count, names[0], oids[0]), 315);
}

TEST_F(TwoParticipants, InspectMessagesWithoutKeys) {
  const TrustApi& t = Trust();
  const Bytes message = Sign(desk(), kText);
  uint32_t senders = 4, recipients = 4, signature_length = 256;
  SignerFields f;
  std::array<std::array<char, 256>, 4> recipient_names{};
  char* recipient_ptrs[4] = {recipient_names[0].data(), recipient_names[1].data(),
                             recipient_names[2].data(), recipient_names[3].data()};
  char time[16] = {};
  uint8_t signature[256] = {};
  int type = -1;
  // No context is needed: the signed message yields at least one sender, desk's subject first, a
  // type other than 7 and a non-empty signature.
  EXPECT_EQ(
      t.CMSMessageInfo(nullptr, message.data(), Size(message), &senders, f.name_ptrs.data(),
                       &recipients, recipient_ptrs, time, signature, &signature_length, &type),
      0);
  EXPECT_GE(senders, 1u);
  EXPECT_STREQ(f.names[0].data(), "C=KZ;O=Bank;CN=desk");
  EXPECT_NE(type, 7);
  EXPECT_GT(signature_length, 0u);
  const Bytes not_cms = {0x30, 0x03, 0x02, 0x01, 0x05};
  // A short input that is not a CMS message is still accepted with 0, but reported as type 7 with
  // no senders.
  EXPECT_EQ(
      t.CMSMessageInfo(nullptr, not_cms.data(), Size(not_cms), &senders, f.name_ptrs.data(),
                       &recipients, recipient_ptrs, time, signature, &signature_length, &type),
      0);
  EXPECT_EQ(type, 7);
  EXPECT_EQ(senders, 0u);
  // Filled with 'z' so that EXPECT_STREQ proves the terminator was written: 3 bytes give 6 hex
  // digits plus a NUL, 7 chars.
  char hex[7] = {'z', 'z', 'z', 'z', 'z', 'z', 'z'};
  const uint8_t bytes[] = {0x01, 0xAB, 0xFF};
  EXPECT_EQ(t.CMSBinToHex(nullptr, bytes, 3, hex), 0);
  EXPECT_STREQ(hex, "01ABFF");
  // Null input gives 301, the same code SignData gives for null data.
  EXPECT_EQ(t.CMSBinToHex(nullptr, nullptr, 3, hex), 301);
}

}  // namespace
}  // namespace velt::trustcli::testing

namespace velt::trustcli::testing {
namespace {

// Eight threads, each with its own sessions over the two shared contexts,
// sign and verify at once.
TEST_F(TwoParticipants, SignAndVerifyFromEightThreadsAtOnce) {
  constexpr int kThreads = 8, kRounds = 5;
  std::atomic<int> verified{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value and the rest by reference; each thread makes its own sessions over
    // desk's and peer's shared contexts.
    threads.emplace_back([&, i] {
      Party signer{desk().context, nullptr}, checker{peer().context, nullptr};
      EXPECT_EQ(Trust().InitCrypt(signer.context, nullptr, &signer.session), 0);
      EXPECT_EQ(Trust().InitCrypt(checker.context, nullptr, &checker.session), 0);
      for (int round = 0; round < kRounds; ++round) {
        const std::string text = "thread " + std::to_string(i) + " round " + std::to_string(round);
        const Bytes message = Sign(signer, text);
        std::string content;
        // A round counts only when verification returns 0 and the content matches, so all 8 × 5 =
        // 40 rounds must succeed.
        if (Verify(checker, message, &content) == 0 && content == text) ++verified;
      }
      // Only the thread's own sessions are released; the contexts stay with the suite.
      Trust().DeinitCrypt(&signer.session);
      Trust().DeinitCrypt(&checker.session);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(verified.load(), kThreads * kRounds);
}

}  // namespace
}  // namespace velt::trustcli::testing

namespace velt::trustcli::testing {
namespace {

// An owner whose certificates have expired signs, encrypts and challenges
// nothing.
TEST(AnExpiredOwner, ProtectsNothing) {
  // A fresh PkiWorld, apart from the suite's, so this owner's stores and folders are its own.
  PkiWorld w;
  // Both certificates last one day from a fixed past start, so the owner's certificates are
  // expired when the test runs.
  w.Participant("old", "100", "root", {"--not-before", "20200101000000Z", "--days", "1"});
  w.Veltca({"issue", "--ca-key", w.At("root.key"), "--ca-cert", w.At("root.cer"), "--key",
            w.At("old.key"), "--subject", "C=KZ;O=Bank;CN=old", "--serial", "1", "--key-serial",
            "--exchange", "--not-before", "20200101000000Z", "--days", "1", "--cert-out",
            w.At("old.kx.cer")});
  w.Crl("root", "1", "root.crl", {"--days", "10"});
  w.Fill("old", "root.crl", "st-old");
  w.AddToFolder("st-old", "MY", "user", w.Der("old.kx.cer"));
  const TrustApi& t = Trust();
  const Bytes key = w.Key("old");
  ASSERT_EQ(t.setKeyParam("veltca-100", key.data(), static_cast<uint32_t>(key.size())), 0);
  ClientContext* context = nullptr;
  ASSERT_EQ(
      t.InitClient(25, "old", w.StorePath("st-old").c_str(), "C=KZ;O=Bank;CN=old", 0, &context), 0);
  CryptSession* session = nullptr;
  ASSERT_EQ(t.InitCrypt(context, nullptr, &session), 0);
  const std::string text = "late";
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  Bytes out(20000);
  uint32_t length = static_cast<uint32_t>(out.size());
  // 326 for each use, and a refused SignData leaves length at 0.
  EXPECT_EQ(t.SignData(context, session, data, 4, "VELT", out.data(), &length), 326);
  EXPECT_EQ(length, 0u);
  length = static_cast<uint32_t>(out.size());
  const char* to[] = {"C=KZ;O=Bank;CN=old"};
  EXPECT_EQ(t.CryptData(context, session, data, 4, "VELT", 1, to, kCipherOid, out.data(), &length,
                        nullptr),
            326);
  length = static_cast<uint32_t>(out.size());
  EXPECT_EQ(t.SetAuthentic(context, session, nullptr, out.data(), &length), 326);
  EXPECT_EQ(t.DeinitCrypt(&session), 0);
  EXPECT_EQ(t.DeinitClient(&context), 0);
}

}  // namespace
}  // namespace velt::trustcli::testing

namespace velt::trustcli::testing {
namespace {

// A participant whose certificate chains to a root the receiver's stores do
// not hold: what it signs is refused, whether the receiver's LOCAL folder
// lacks its certificate, holds it without its issuer's CRL, or holds a
// certificate from a second root that calls itself by the trusted root's
// name (its CRL found by that name is the trusted root's, of another key).
TEST(AnUnknownIssuer, SignsNothingTheReceiverTakes) {
  PkiWorld w;
  // Its own world holding only desk's store, so desk's LOCAL folder starts without any stranger
  // certificate.
  w.MakeParticipantStores({"desk"});
  struct Stranger {
    const char* root;  // key and certificate files of the second root
    const char* name;  // its subject
    const char* serial;
    const char* participant;
  };
  // One second root has a subject of its own; the other reuses kRootName, so only its key tells it
  // apart from the trusted root.
  const Stranger strangers[] = {
      {"stranger", "C=KZ;O=Other;CN=Stranger", "9", "alien"},
      {"impostor", kRootName, "8", "mimic"},
  };
  for (const Stranger& s : strangers) {
    w.Veltca({"new-ca", "--subject", s.name, "--serial", s.serial, "--key-out",
              w.At(std::string(s.root) + ".key"), "--cert-out", w.At(std::string(s.root) + ".cer"),
              "--key-set", "11"});
    // The serial string is "30" followed by the root's, e.g. "309" for alien; the containers
    // opened below use the same numbers.
    w.Participant(s.participant, std::string("30") + s.serial, s.root);
    w.Crl(s.root, "1", std::string(s.root) + ".crl", {"--days", "10"});
    const std::string store = std::string("st-") + s.participant;
    // Each stranger's store trusts its own root, added under that root's subject, so its own chain
    // checks out.
    w.AddToFolder(store, "ROOT", "ca", w.Der(std::string(s.root) + ".cer"), s.name);
    w.AddToFolder(store, "MY", "user", w.Der(std::string(s.participant) + ".cer"));
    w.AddToFolder(store, "CA", "crl", w.Der(std::string(s.root) + ".crl"), s.name);
    // A key-exchange certificate, and desk's, to encrypt for desk.
    const std::string kx = std::string(s.participant) + ".kx.cer";
    w.Veltca({"issue", "--ca-key", w.At(std::string(s.root) + ".key"), "--ca-cert",
              w.At(std::string(s.root) + ".cer"), "--key",
              w.At(std::string(s.participant) + ".key"), "--subject",
              std::string("C=KZ;O=Bank;CN=") + s.participant, "--serial", "1", "--key-serial",
              "--exchange", "--cert-out", w.At(kx)});
    w.AddToFolder(store, "MY", "user", w.Der(kx));
    // desk's exchange certificate lets each stranger encrypt for desk.
    w.AddToFolder(store, "LOCAL", "user", w.Der("desk.kx.cer"));
  }
  const TrustApi& t = Trust();
  const auto open = [&](const std::string& name, const std::string& container, Party* p) {
    const Bytes key = w.Key(name);
    ASSERT_EQ(t.setKeyParam(container.c_str(), key.data(), static_cast<uint32_t>(key.size())), 0);
    const std::string owner = "C=KZ;O=Bank;CN=" + name;
    ASSERT_EQ(t.InitClient(25, name.c_str(), w.StorePath("st-" + name).c_str(), owner.c_str(), 0,
                           &p->context),
              0);
    // Each party's certificate is expected to pass against its own store, strangers included.
    EXPECT_EQ(t.VerifyCertCRL(p->context), 0) << name;
    ASSERT_EQ(t.InitCrypt(p->context, nullptr, &p->session), 0);
  };
  Party desk, alien, mimic;
  open("desk", "veltca-100", &desk);
  open("alien", "veltca-309", &alien);
  open("mimic", "veltca-308", &mimic);
  const std::string text = "from outside the trust";
  const auto sign = [&](const Party& p) {
    Bytes out(20000);
    uint32_t length = static_cast<uint32_t>(out.size());
    EXPECT_EQ(t.SignData(p.context, p.session, reinterpret_cast<const uint8_t*>(text.data()),
                         static_cast<uint32_t>(text.size()), "VELT", out.data(), &length),
              0);
    out.resize(length);
    return out;
  };
  // The receiver is always desk; a null status pointer makes the call report the failure as its
  // result.
  const auto verify = [&](const Bytes& message, int* status) {
    Bytes out(message.size());
    uint32_t length = static_cast<uint32_t>(out.size());
    return t.VerifySignData(desk.context, desk.session, message.data(),
                            static_cast<uint32_t>(message.size()), nullptr, nullptr, nullptr,
                            out.data(), &length, status);
  };
  const Bytes by_alien = sign(alien), by_mimic = sign(mimic);
  int status = -1;
  struct Case {
    const char* what;
    int result;
    int expected;
  };
  // Built step by step because desk's LOCAL folder changes between cases: the first verify runs
  // before alien.cer and mimic.cer are added.
  std::vector<Case> cases;
  cases.push_back({"a signer the receiver's stores do not hold", verify(by_alien, nullptr), 355});
  w.AddToFolder("st-desk", "LOCAL", "user", w.Der("alien.cer"));
  w.AddToFolder("st-desk", "LOCAL", "user", w.Der("mimic.cer"));
  // With the certificate held but no CRL from its issuer, the result becomes 344; asking for
  // statuses turns the result into 0 and puts 344 into the status.
  cases.push_back({"its certificate held, no CRL of its issuer", verify(by_alien, nullptr), 344});
  cases.push_back({"the same, statuses asked", verify(by_alien, &status), 0});
  cases.push_back({"its status", status, 344});
  // The impostor's CRL is looked up by the trusted root's name, and 374 is expected here.
  cases.push_back(
      {"a signer under a second root of the trusted root's name", verify(by_mimic, nullptr), 374});
  // What they encrypt for desk is refused: its sender's certificate is
  // vouched for by no authority desk holds.
  for (const Party* from : {&alien, &mimic}) {
    const char* to[] = {"C=KZ;O=Bank;CN=desk"};
    Bytes message(60000);
    uint32_t length = static_cast<uint32_t>(message.size());
    ASSERT_EQ(
        t.CryptData(from->context, from->session, reinterpret_cast<const uint8_t*>(text.data()),
                    static_cast<uint32_t>(text.size()), "VELT", 1, to, kCipherOid, message.data(),
                    &length, nullptr),
        0);
    message.resize(length);
    Bytes out(message.size());
    length = static_cast<uint32_t>(out.size());
    char sender[256] = {}, time[16] = {}, description[256] = {};
    int sender_status = -1;
    cases.push_back({"an enveloped message of a sender under an unknown root",
                     t.DecryptData(desk.context, desk.session, message.data(),
                                   static_cast<uint32_t>(message.size()), sender, time, description,
                                   out.data(), &length, &sender_status),
                     355});
    cases.push_back({"its sender status", sender_status, 355});
  }
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  // Each party's session is released before its context.
  for (Party* p : {&desk, &alien, &mimic}) {
    EXPECT_EQ(t.DeinitCrypt(&p->session), 0);
    EXPECT_EQ(t.DeinitClient(&p->context), 0);
  }
}

}  // namespace
}  // namespace velt::trustcli::testing
