// Enveloped and MAC messages and the authentication token through
// libcertkit.so's exports (dlopen), with veltca's participants: each
// recipient opens, an outsider does not; the own entry is found wherever
// it stands; a MAC that fails is never success; the sender name an
// envelope carries is marked as unproven.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "certkit/cms/tests/cms_test_support.h"

namespace velt::certkit::testing {
namespace {

// One world of seven participants is shared by every test of the suite. P(0) to P(6) are p1 to p7,
// made once in SetUpTestSuite and destroyed in TearDownTestSuite.
class AnEnvelope : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = new CmsWorld(7); }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  static Participant& P(size_t i) { return (*world_)[i]; }
  static CmsWorld* world_;
};

CmsWorld* AnEnvelope::world_ = nullptr;

// Body sizes 0, 1024 and 10 MiB (10 << 20) each round-trip from p1 to p2. The senders collection
// holds p1's exchange record, the originator's.
TEST_F(AnEnvelope, OpensForOneRecipientForEachBodySize) {
  const Collection senders({&P(0).exchange});
  for (size_t size : {size_t{0}, size_t{1024}, size_t{10} << 20}) {
    SCOPED_TRACE(size);
    const Bytes body = Body(size);
    const Made made = Envelope(P(0), {&P(1).exchange}, body, "Счёт");
    ASSERT_EQ(made.result, 0);
    // The leak check searches for the first 16 body bytes, so bodies of 16 bytes or fewer skip it.
    // Finding that prefix in the message would mean plaintext was copied in.
    if (size > 16) {
      EXPECT_EQ(
          std::search(made.message.begin(), made.message.end(), body.begin(), body.begin() + 16),
          made.message.end())
          << "the content is encrypted";
    }
    const Opened opened = Open(P(1), senders.get(), made.message);
    EXPECT_EQ(opened.result, 0);
    EXPECT_EQ(opened.content, body);
    // The sender name is p1's, P(0)'s subject, and the time is a 15-character text.
    EXPECT_EQ(opened.sender_name, "C=KZ;O=Bank;CN=p1");
    EXPECT_EQ(opened.description, "Счёт");
    EXPECT_EQ(opened.time.size(), 15u);
  }
}

// Recipients are p2 to p6. p7 (P(6)) is not listed, so it must get 332 and no content.
TEST_F(AnEnvelope, OpensForEachOfFiveRecipientsAndNotForASixth) {
  const Bytes body = Body(1024);
  const Made made = Envelope(
      P(0), {&P(1).exchange, &P(2).exchange, &P(3).exchange, &P(4).exchange, &P(5).exchange}, body);
  ASSERT_EQ(made.result, 0);
  const Collection senders({&P(0).exchange});
  for (size_t i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    // Every recipient but the first finds its entry after others: the
    // entries of other serials are passed over and do not taint the result.
    const Opened opened = Open(P(i), senders.get(), made.message);
    EXPECT_EQ(opened.result, 0);
    EXPECT_EQ(opened.content, body);
  }
  const Opened outsider = Open(P(6), senders.get(), made.message);
  EXPECT_EQ(outsider.result, 332);
  EXPECT_TRUE(outsider.content.empty());
  // With null output arrays, MessageRecip still reports the count and MessageName still reports
  // five recipient names.
  uint32_t count = 0;
  EXPECT_EQ(Api().MessageRecip(made.message.data(), static_cast<uint32_t>(made.message.size()),
                               &count, nullptr, nullptr),
            0);
  EXPECT_EQ(count, 5u);
  uint32_t names = 0, recipients = 0;
  EXPECT_EQ(Api().MessageName(made.message.data(), static_cast<uint32_t>(made.message.size()),
                              &names, nullptr, &recipients, nullptr),
            0);
  EXPECT_EQ(recipients, 5u);
}

// A senders collection holding only p3's record, not the originator's, gives 339. A null
// collection still opens and reports the sender name read from the message.
TEST_F(AnEnvelope, RefusesASenderOfAnotherSerialAndOpensNothingWithoutSenders) {
  const Bytes body = Body(64);
  const Made made = Envelope(P(0), {&P(1).exchange}, body);
  ASSERT_EQ(made.result, 0);
  const Collection wrong({&P(2).exchange});
  EXPECT_EQ(Open(P(1), wrong.get(), made.message).result, 339);
  const Opened unopened = Open(P(1), nullptr, made.message);
  EXPECT_EQ(unopened.result, 0);
  EXPECT_EQ(unopened.sender_name, "C=KZ;O=Bank;CN=p1") << "the claim is read";
}

// MessageNameSource fills one source per reported sender name. count goes in as 8 slots and comes
// back as the number used. Slots start at -1, so the resize keeps only written entries.
TEST_F(AnEnvelope, MarksTheSenderNameItCarriesAsUnproven) {
  const Bytes body = Body(16);
  const Made enveloped = Envelope(P(0), {&P(1).exchange}, body);
  const Made mac = MacMessage(P(0), {&P(1).exchange}, body);
  CertkitStore store = world_->store();
  const Made signed_message = Sign(store, P(0), P(0).signing, body);
  // Flags 1 (unsigned attributes) with include_certificate 0, so no certificate source is expected
  // for this message.
  const Made unsigned_attributes = Sign(store, P(0), P(0).signing, body, 1, 0);
  const auto sources = [](const Bytes& message) {
    uint32_t count = 8;
    std::vector<int> out(8, -1);
    EXPECT_EQ(Api().MessageNameSource(message.data(), static_cast<uint32_t>(message.size()), &count,
                                      out.data()),
              0);
    out.resize(count);
    return out;
  };
  // Each carries its certificate (include flag 1) except the last one.
  EXPECT_EQ(sources(enveloped.message),
            (std::vector<int>{CERTKIT_NAME_FROM_CERTIFICATE, CERTKIT_NAME_FROM_UNPROTECTED}));
  EXPECT_EQ(sources(mac.message),
            (std::vector<int>{CERTKIT_NAME_FROM_CERTIFICATE, CERTKIT_NAME_FROM_AUTHENTICATED}));
  EXPECT_EQ(sources(signed_message.message),
            (std::vector<int>{CERTKIT_NAME_FROM_CERTIFICATE, CERTKIT_NAME_FROM_SIGNED}));
  EXPECT_EQ(sources(unsigned_attributes.message), (std::vector<int>{CERTKIT_NAME_FROM_UNSIGNED}));
}

// Recipients are listed as p3 then p1's neighbour p2, so P(1) finds its entry second. The reported
// sender name is p1's.
TEST_F(AnEnvelope, MacMessagesRoundTripForEachBodySize) {
  const Collection senders({&P(0).exchange});
  for (size_t size : {size_t{0}, size_t{1024}, size_t{10} << 20}) {
    SCOPED_TRACE(size);
    const Bytes body = Body(size);
    const Made made = MacMessage(P(0), {&P(2).exchange, &P(1).exchange}, body);
    ASSERT_EQ(made.result, 0);
    const MacChecked checked = CheckMac(P(1), senders.get(), made.message);
    EXPECT_EQ(checked.result, 0);
    EXPECT_EQ(checked.status, 0);
    EXPECT_EQ(checked.content, body);
    EXPECT_EQ(checked.sender_name, "C=KZ;O=Bank;CN=p1");
  }
}

// The verdict of the MAC is the result too: a caller that looks only at
// the result never takes a failed check for success.
TEST_F(AnEnvelope, NeverReadsAFailedMacAsSuccess) {
  const Bytes body = Body(256);
  const Made made = MacMessage(P(0), {&P(1).exchange}, body);
  ASSERT_EQ(made.result, 0);
  const Collection senders({&P(0).exchange});
  // The MAC value is the last OCTET STRING of the message.
  Bytes changed_mac = made.message;
  changed_mac.back() ^= 0x01;
  Bytes changed_content = made.message;
  const auto at =
      std::search(changed_content.begin(), changed_content.end(), body.begin(), body.end());
  ASSERT_NE(at, changed_content.end());
  *(at + 100) ^= 0x01;
  // Each case has its own expected nonzero result, and in none may status and result both be 0.
  struct Case {
    const char* what;
    MacChecked checked;
    int expected;
  } cases[] = {
      {"a changed MAC", CheckMac(P(1), senders.get(), changed_mac), 314},
      {"a changed content", CheckMac(P(1), senders.get(), changed_content), 313},
      {"a check asked without the sender's key", CheckMac(P(1), nullptr, made.message), 339},
      {"not a recipient", CheckMac(P(2), senders.get(), made.message), 332},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.checked.result, c.expected) << c.what;
    EXPECT_NE(c.checked.status == 0 && c.checked.result == 0, true) << c.what;
  }
  // For a changed MAC, status carries 314 as well as the result.
  EXPECT_EQ(CheckMac(P(1), senders.get(), changed_mac).status, 314);
}

TEST_F(AnEnvelope, AuthenticatesInThreeSteps) {
  for (size_t size : {size_t{0}, size_t{1024}, size_t{10} << 20}) {
    SCOPED_TRACE(size);
    const Bytes a = Body(33), b = Body(17), c = Body(size);
    CmsAuth* mine = nullptr;
    CmsAuth* theirs = nullptr;
    ASSERT_EQ(Api().AuthMsgOpen(P(0).prov, 0, &mine), 0);
    ASSERT_EQ(Api().AuthMsgOpen(P(1).prov, 0, &theirs), 0);
    // The first AuthMsgSet passes a null buffer to learn the length, and the second fills the
    // token. For a c part of size bytes the length is size + 4500, e.g. 5524 for 1024.
    uint32_t length = 0;
    ASSERT_EQ(Api().AuthMsgSet(mine, "C=KZ; O=Bank; CN=p1", a.data(), 33, b.data(), 17, c.data(),
                               static_cast<uint32_t>(size), nullptr, &length),
              0);
    EXPECT_EQ(length, size + 4500);
    Bytes token(length);
    ASSERT_EQ(Api().AuthMsgSet(mine, "C=KZ; O=Bank; CN=p1", a.data(), 33, b.data(), 17, c.data(),
                               static_cast<uint32_t>(size), token.data(), &length),
              0);
    token.resize(length);
    char peer[CERTKIT_CMS_NAME_FIELD];
    Bytes a_out(64), b_out(64);
    uint32_t a_length = 64, b_length = 64, c_length = 0;
    const uint8_t* c_out = nullptr;
    // The peer reads the token: a and b go into 64-byte buffers, and c comes back as a pointer and
    // length. peer gets the owner name with the spaces after the semicolons gone.
    ASSERT_EQ(Api().AuthMsgDone(theirs, token.data(), length, peer, a_out.data(), &a_length,
                                b_out.data(), &b_length, &c_out, &c_length),
              0);
    EXPECT_STREQ(peer, "C=KZ;O=Bank;CN=p1");
    a_out.resize(a_length);
    b_out.resize(b_length);
    EXPECT_EQ(a_out, a);
    EXPECT_EQ(b_out, b);
    EXPECT_EQ(Bytes(c_out, c_out + c_length), c);
    // mine accepts its own token. A token from theirs' AuthMsgSet gives 314, and one extra
    // trailing byte gives 387.
    EXPECT_EQ(Api().AuthMsgVerify(mine, token.data(), length), 0);
    // A token of another AuthMsgSet carries another challenge.
    Bytes other(length + 64);
    uint32_t other_length = static_cast<uint32_t>(other.size());
    ASSERT_EQ(Api().AuthMsgSet(theirs, "C=KZ;O=Bank;CN=p2", a.data(), 33, b.data(), 17, c.data(),
                               static_cast<uint32_t>(size), other.data(), &other_length),
              0);
    EXPECT_EQ(Api().AuthMsgVerify(mine, other.data(), other_length), 314);
    token.push_back(0);
    EXPECT_EQ(Api().AuthMsgVerify(mine, token.data(), length + 1), 387) << "a byte too many";
    // AuthMsgClose takes the handle's address and sets it to null.
    Api().AuthMsgClose(&mine);
    Api().AuthMsgClose(&theirs);
    EXPECT_EQ(mine, nullptr);
  }
}

// A peer's name of three full parts does not fit the callers' 256-byte
// fields: refused, and nothing is written past the field.
TEST_F(AnEnvelope, BoundsThePeerNamesByTheirFields) {
  // Each part is 127 characters, so the owner is 2 + 127 + 3 + 127 + 4 + 127 = 390 characters
  // long.
  const std::string part(127, 'x');
  const std::string owner = "C=" + part + ";O=" + part + ";CN=" + part;
  CmsAuth* mine = nullptr;
  ASSERT_EQ(Api().AuthMsgOpen(P(0).prov, 0, &mine), 0);
  Bytes token(8192);
  auto length = static_cast<uint32_t>(token.size());
  const uint8_t blob[1] = {1};
  ASSERT_EQ(Api().AuthMsgSet(mine, owner.c_str(), blob, 1, blob, 1, blob, 1, token.data(), &length),
            0);
  // peer has 64 '#' guard bytes past the field. AuthMsgDone must answer 347 and leave every one of
  // them unchanged.
  std::vector<char> peer(CERTKIT_CMS_NAME_FIELD + 64, '#');
  uint32_t a_length = 8, b_length = 8;
  uint8_t a[8], b[8];
  EXPECT_EQ(Api().AuthMsgDone(mine, token.data(), length, peer.data(), a, &a_length, b, &b_length,
                              nullptr, nullptr),
            347);
  EXPECT_TRUE(std::all_of(peer.begin() + CERTKIT_CMS_NAME_FIELD, peer.end(),
                          [](char c) { return c == '#'; }));
  Api().AuthMsgClose(&mine);
}

// Formatted texts live in each thread's own storage: one thread's call
// never rewrites the text another thread holds.
TEST_F(AnEnvelope, KeepsEachThreadsErrorText) {
  // mine points into this thread's storage. The other thread's call for 9999 must not have changed
  // that text after the join.
  const char* mine = Api().ErrorString(3005);
  const std::string before = mine;
  std::thread other([] { EXPECT_STREQ(Api().ErrorString(9999), "Неизвестная ошибка 9999."); });
  other.join();
  EXPECT_EQ(std::string(mine), before);
  EXPECT_EQ(before, "Ошибка получения ключевой информации 3005.");
  EXPECT_STREQ(Api().ErrorString(332), "Некорректный получатель сообщения.");
}

// Hex is uppercase with two characters per byte, so 4 bytes need 8 characters plus a terminator. A
// null input or zero length gives 301, and a non-hex character gives 315.
TEST_F(AnEnvelope, ConvertsHexBothWays) {
  const uint8_t data[] = {0x00, 0x9A, 0xFF, 0x10};
  char text[9];
  ASSERT_EQ(Api().BinToHex(data, 4, text), 0);
  EXPECT_STREQ(text, "009AFF10");
  uint8_t back[4];
  ASSERT_EQ(Api().HexToBin(text, 8, back), 0);
  EXPECT_EQ(std::memcmp(back, data, 4), 0);
  EXPECT_EQ(Api().BinToHex(nullptr, 4, text), 301);
  EXPECT_EQ(Api().HexToBin(text, 0, back), 301);
  EXPECT_EQ(Api().HexToBin("0G", 2, back), 315);
}

}  // namespace
}  // namespace velt::certkit::testing
