// The information functions on the messages the engine writes: what each
// reports of signers, originators, recipients, keys, digests and names,
// within the caller's slots and fields.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "certkit/cms/tests/cms_test_support.h"

namespace velt::certkit::testing {
namespace {

// Three participants, p1 to p3, are shared by the suite. Serial copies a record's serial bytes for
// comparing with what the information functions report.
class AMessageInfo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = new CmsWorld(3); }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  static Participant& P(size_t i) { return (*world_)[i]; }
  static uint32_t Size(const Bytes& b) { return static_cast<uint32_t>(b.size()); }
  static Bytes Serial(const Participant& p) {
    return Bytes(p.signing.serial_number, p.signing.serial_number + p.signing.serial_length);
  }
  static CmsWorld* world_;
};

CmsWorld* AMessageInfo::world_ = nullptr;

TEST_F(AMessageInfo, ReportsTheSignersOfASignedMessage) {
  const Bytes body = Body(300);
  Made made = Sign(world_->store(), P(0), P(0).signing, body);
  // Passing p1's signed message as p2's data yields one message with two signers, reported in the
  // order p1, p2.
  made = Sign(world_->store(), P(1), P(1).signing, made.message);
  ASSERT_EQ(made.result, 0);
  const Bytes& m = made.message;
  int type = -1;
  uint32_t keys = 0;
  EXPECT_EQ(Api().MessageType(m.data(), Size(m), &type), 0);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(Api().MessageKeysCount(m.data(), Size(m), &keys), 0);
  EXPECT_EQ(keys, 2u);

  // MessageSender takes a slot count in and returns the count used. Each slot has a 64-byte serial
  // buffer with its length and a name field for the issuer, expected to contain the root's name.
  uint32_t count = 2;
  Bytes serials[2] = {Bytes(64), Bytes(64)};
  uint8_t* serial_ptrs[2] = {serials[0].data(), serials[1].data()};
  uint32_t lengths[2] = {64, 64};
  std::vector<char> issuers[2] = {std::vector<char>(CERTKIT_CMS_NAME_FIELD),
                                  std::vector<char>(CERTKIT_CMS_NAME_FIELD)};
  char* issuer_ptrs[2] = {issuers[0].data(), issuers[1].data()};
  ASSERT_EQ(Api().MessageSender(m.data(), Size(m), &count, serial_ptrs, lengths, issuer_ptrs), 0);
  ASSERT_EQ(count, 2u);
  for (int i = 0; i < 2; ++i) {
    serials[i].resize(lengths[i]);
    EXPECT_EQ(serials[i], Serial(P(i))) << i;
    EXPECT_NE(std::string(issuers[i].data()).find("Root"), std::string::npos) << issuers[i].data();
  }
  // One slot for two signers gives 347, and count is still set to 2, the number needed.
  count = 1;
  EXPECT_EQ(Api().MessageSender(m.data(), Size(m), &count, serial_ptrs, lengths, issuer_ptrs), 347)
      << "two signers do not fit one slot";
  EXPECT_EQ(count, 2u);

  uint8_t has_certificates = 0;
  char time[CERTKIT_CMS_TIME_FIELD];
  // has_certificates is 1 because Sign includes certificates by default. The time is a
  // 15-character text.
  EXPECT_EQ(Api().MessageInfo(m.data(), Size(m), &has_certificates, time), 0);
  EXPECT_EQ(has_certificates, 1);
  EXPECT_EQ(std::strlen(time), 15u);
  uint8_t digest[64];
  uint32_t digest_length = sizeof digest;
  // digest_length goes in as the buffer size and comes back as 32. A buffer of 8 gives 347 with 32
  // written back.
  EXPECT_EQ(Api().MessageDigest(m.data(), Size(m), digest, &digest_length), 0);
  EXPECT_EQ(digest_length, 32u);
  uint32_t small = 8;
  EXPECT_EQ(Api().MessageDigest(m.data(), Size(m), digest, &small), 347);
  EXPECT_EQ(small, 32u) << "the length needed comes back";

  uint32_t certificates = 2;
  Bytes certs[2] = {Bytes(4096), Bytes(4096)};
  uint8_t* cert_ptrs[2] = {certs[0].data(), certs[1].data()};
  uint32_t cert_lengths[2] = {4096, 4096};
  ASSERT_EQ(Api().MessageCert(m.data(), Size(m), &certificates, cert_ptrs, cert_lengths), 0);
  ASSERT_EQ(certificates, 2u);
  certs[0].resize(cert_lengths[0]);
  EXPECT_EQ(certs[0], P(0).certificate);

  uint32_t senders = 4, recipients = 4;
  std::vector<std::vector<char>> names(4, std::vector<char>(CERTKIT_CMS_NAME_FIELD));
  std::vector<char*> name_ptrs;
  for (auto& n : names) name_ptrs.push_back(n.data());
  // Sender names are both certificates' subjects and then the first signer's name, so 3 of the 4
  // slots fill. A signed message reports no recipient names.
  ASSERT_EQ(Api().MessageName(m.data(), Size(m), &senders, name_ptrs.data(), &recipients, nullptr),
            0);
  ASSERT_EQ(senders, 3u) << "two certificates and the first signer's name";
  EXPECT_STREQ(name_ptrs[0], "C=KZ;O=Bank;CN=p1");
  EXPECT_STREQ(name_ptrs[1], "C=KZ;O=Bank;CN=p2");
  EXPECT_STREQ(name_ptrs[2], "C=KZ;O=Bank;CN=p1");
  EXPECT_EQ(recipients, 0u);
  uint32_t none = 9;
  EXPECT_EQ(Api().MessageRecip(m.data(), Size(m), &none, nullptr, nullptr), 0);
  EXPECT_EQ(none, 0u) << "a signed message has no recipients";
}

// An envelope from p1 to p2 and p3 carries one key, the originator's with p1's serial. Recipient
// serials come back in the given order.
TEST_F(AMessageInfo, ReportsTheOriginatorAndRecipientsOfAnEnvelope) {
  const Made made = Envelope(P(0), {&P(1).exchange, &P(2).exchange}, Body(100));
  ASSERT_EQ(made.result, 0);
  const Bytes& m = made.message;
  uint32_t keys = 0;
  EXPECT_EQ(Api().MessageKeysCount(m.data(), Size(m), &keys), 0);
  EXPECT_EQ(keys, 1u);
  uint32_t count = 1;
  Bytes serial(64);
  uint8_t* serial_ptr = serial.data();
  uint32_t serial_length = 64;
  ASSERT_EQ(Api().MessageSender(m.data(), Size(m), &count, &serial_ptr, &serial_length, nullptr),
            0);
  serial.resize(serial_length);
  EXPECT_EQ(serial, Serial(P(0)));

  uint32_t recipients = 2;
  Bytes rs[2] = {Bytes(64), Bytes(64)};
  uint8_t* r_ptrs[2] = {rs[0].data(), rs[1].data()};
  uint32_t r_lengths[2] = {64, 64};
  ASSERT_EQ(Api().MessageRecip(m.data(), Size(m), &recipients, r_ptrs, r_lengths), 0);
  ASSERT_EQ(recipients, 2u);
  rs[0].resize(r_lengths[0]);
  rs[1].resize(r_lengths[1]);
  EXPECT_EQ(rs[0], Serial(P(1)));
  EXPECT_EQ(rs[1], Serial(P(2)));

  // MessageEncryptedKey reports the cipher OID and one encrypted key per recipient, each longer
  // than 16 bytes here.
  char algorithm[CERTKIT_OID_FIELD];
  uint32_t key_count = 2;
  Bytes ks[2] = {Bytes(512), Bytes(512)};
  uint8_t* k_ptrs[2] = {ks[0].data(), ks[1].data()};
  uint32_t k_lengths[2] = {512, 512};
  ASSERT_EQ(Api().MessageEncryptedKey(m.data(), Size(m), algorithm, &key_count, k_ptrs, k_lengths),
            0);
  EXPECT_STREQ(algorithm, kCipherOid);
  EXPECT_EQ(key_count, 2u);
  EXPECT_GT(k_lengths[0], 16u);

  uint32_t senders = 4, names = 4;
  std::vector<std::vector<char>> fields(4, std::vector<char>(CERTKIT_CMS_NAME_FIELD));
  std::vector<char*> ptrs;
  for (auto& f : fields) ptrs.push_back(f.data());
  // Only recipient names are asked for, with a null sender array, giving p2 and p3.
  ASSERT_EQ(Api().MessageName(m.data(), Size(m), &senders, nullptr, &names, ptrs.data()), 0);
  ASSERT_EQ(names, 2u);
  EXPECT_STREQ(ptrs[0], "C=KZ;O=Bank;CN=p2");
  EXPECT_STREQ(ptrs[1], "C=KZ;O=Bank;CN=p3");

  uint8_t signature[8];
  uint32_t signature_length = 8;
  // An envelope has no signature to report, so MessageSignature gives 311.
  EXPECT_EQ(Api().MessageSignature(m.data(), Size(m), signature, &signature_length), 311);
}

TEST_F(AMessageInfo, FindsTheSignersCertificatesInTheStore) {
  // p1's certificate is added to the store, and the message is signed with include_certificate 0.
  // GetMessageCertificate must therefore find the certificate in the store by the signer's serial,
  // and its collection is freed with FreeCertificateCollection.
  ASSERT_EQ(Api().AddCertificate(world_->store(), P(0).certificate.data(), Size(P(0).certificate)),
            0);
  const Made made = Sign(world_->store(), P(0), P(0).signing, Body(10), 0, 0);
  ASSERT_EQ(made.result, 0);
  CertificateCollection* collection = nullptr;
  ASSERT_EQ(Api().GetMessageCertificate(world_->store(), made.message.data(), Size(made.message),
                                        &collection),
            0);
  ASSERT_NE(collection, nullptr);
  ASSERT_EQ(collection->count, 1u);
  ASSERT_NE(collection->contexts[0], nullptr);
  EXPECT_EQ(Bytes(collection->contexts[0]->serial_number,
                  collection->contexts[0]->serial_number + collection->contexts[0]->serial_length),
            Serial(P(0)));
  Api().FreeCertificateCollection(&collection);
  // For the envelope named digest_only, GetMessageCertificate gives 392, and collection is passed
  // to the free call again afterwards.
  const Made digest_only = Envelope(P(0), {&P(1).exchange}, Body(10));
  EXPECT_EQ(Api().GetMessageCertificate(world_->store(), digest_only.message.data(),
                                        Size(digest_only.message), &collection),
            392);
  Api().FreeCertificateCollection(&collection);
}

}  // namespace
}  // namespace velt::certkit::testing
