/*
 * Tests the per-thread crypto worker that a started main crypto makes. It covers signing and
 * verifying with signer records, refusal of unsigned or damaged data, enveloping for one
 * recipient, the challenge-and-answer handshake, several workers running at once, and refusal of a
 * revoked recipient. The fixture starts two participants of the shared PKI and runs each one's
 * certificate check before any test makes a worker. The revocation test builds a PKI of its own
 * instead.
 */
#include "service/crypto/child_crypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "service/crypto/tests/crypto_test_support.h"

namespace velt {
namespace {

using ::testing::HasSubstr;
using ::velt::crypto_testing::StartedCrypto;
using ::velt::crypto_testing::World;
using ::velt::testing::CryptoWorld;

// Copies the characters of a text into a byte vector, the form the worker operations take and
// return.
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Members are built before the constructor body runs, so both cryptos are already started when
// their checks run.
class ChildCryptoTest : public ::testing::Test {
 protected:
  ChildCryptoTest() {
    a_.crypto->CertificateCheck();
    b_.crypto->CertificateCheck();
  }
  StartedCrypto a_{World(), "CLIENT_A"};
  StartedCrypto b_{World(), "CLIENT_B"};
};

TEST_F(ChildCryptoTest, SignsAndVerifiesWithSignerRecords) {
  auto signer = a_.crypto->CreateWorker();
  auto verifier = b_.crypto->CreateWorker();
  const std::vector<uint8_t> order = Bytes("<order amount=\"100\"/>");
  const std::vector<uint8_t> signed_message = signer->Sign(order);
  std::vector<TSignerInfo> signers;
  EXPECT_EQ(verifier->Verify(signed_message, &signers), order);
  ASSERT_EQ(signers.size(), 1u);
  EXPECT_EQ(signers[0].signer, CryptoWorld::Name("CLIENT_A"));
  EXPECT_EQ(signers[0].result, 0);
  EXPECT_TRUE(signers[0].error_text.empty());
  EXPECT_EQ(signers[0].time.size(), 15u) << signers[0].time;  // yyyymmddhhnnssZ

  // The signer's key algorithm is read from the signed message itself, not from a certificate
  // lookup.
  const CertInfoRecord key = verifier->SignerKeyAlgorithm(signed_message);
  EXPECT_STREQ(key.key_alg_oid, kSignatureKeyOid);
}

TEST_F(ChildCryptoTest, RefusesToVerifyWhatIsNotSigned) {
  auto a = a_.crypto->CreateWorker();
  try {
    a->Verify(Bytes("plain text, no signature"));
    FAIL() << "plain text verified";
  } catch (const ECryptoException& e) {
    // Plain text gives code 330, the same code that SignerKeyAlgorithm gives for plain text below.
    EXPECT_EQ(e.code(), 330);
  }
  // Damaged signed data is refused too, with the library's number.
  std::vector<uint8_t> signed_message = a->Sign(Bytes("text"));
  // Flips one bit of the middle byte. Only some ECryptoException is expected here, with no
  // particular code.
  signed_message[signed_message.size() / 2] ^= 0x40;
  EXPECT_THROW(a->Verify(signed_message), ECryptoException);
  try {
    a->SignerKeyAlgorithm(Bytes("not a message"));
    FAIL() << "a signer key of plain text";
  } catch (const ECryptoException& e) {
    EXPECT_EQ(e.code(), 330);
  }
}

TEST_F(ChildCryptoTest, EncryptsForOneRecipientOnly) {
  auto a = a_.crypto->CreateWorker();
  auto b = b_.crypto->CreateWorker();
  std::vector<uint8_t> body(100000);
  // Byte i is i*7 mod 256, so the content is not all one value and its first 64 bytes form a
  // distinct run to search for.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7);
  const std::vector<uint8_t> enveloped = a->Encrypt(body, CryptoWorld::Name("CLIENT_B"));
  // The first 64 content bytes must not appear in the envelope, so the content is not carried in
  // clear.
  EXPECT_EQ(std::search(enveloped.begin(), enveloped.end(), body.begin(), body.begin() + 64),
            enveloped.end());
  std::string sender;
  EXPECT_EQ(b->Decrypt(enveloped, &sender), body);
  EXPECT_EQ(sender, CryptoWorld::Name("CLIENT_A"));
  // The sender itself cannot read what it sent to B.
  EXPECT_THROW(a->Decrypt(enveloped), ECryptoException);
  // No certificate for the recipient: the failure concerns the named party.
  EXPECT_THROW(a->Encrypt(body, CryptoWorld::Name("STRANGER")), ECryptoSysException);
  // A 300-character name raises ECryptoPacketException, a different class from the unknown
  // recipient just above.
  EXPECT_THROW(a->Encrypt(body, std::string(300, 'x')), ECryptoPacketException);
}

TEST_F(ChildCryptoTest, HandshakeProvesBothEnds) {
  auto a = a_.crypto->CreateWorker();
  auto b = b_.crypto->CreateWorker();
  // A challenges, B answers, A checks the answer came from B.
  const std::vector<uint8_t> challenge = a->BuildAuthentication();
  std::string challenger;
  const std::vector<uint8_t> answer = b->ProcessAuthentication(challenge, &challenger);
  EXPECT_EQ(challenger, CryptoWorld::Name("CLIENT_A"));
  // VerifyAuthentication returns the name of the party that answered, checked here against the
  // expected peer.
  EXPECT_EQ(a->VerifyAuthentication(answer, CryptoWorld::Name("CLIENT_B")),
            CryptoWorld::Name("CLIENT_B"));
}

TEST_F(ChildCryptoTest, HandshakeRefusesAWrongPeerOrADamagedAnswer) {
  auto a = a_.crypto->CreateWorker();
  auto b = b_.crypto->CreateWorker();
  const std::vector<uint8_t> challenge = a->BuildAuthentication();
  std::vector<uint8_t> answer = b->ProcessAuthentication(challenge);
  // The answer is B's: expecting the node must fail.
  EXPECT_THROW(a->VerifyAuthentication(answer, CryptoWorld::Name("NODE")), ECryptoException);
  // Flips the lowest bit three bytes before the end of the answer.
  answer[answer.size() - 3] ^= 0x01;
  EXPECT_THROW(a->VerifyAuthentication(answer, CryptoWorld::Name("CLIENT_B")), ECryptoException);
  // An answer to another challenge does not pass for this one.
  auto a2 = a_.crypto->CreateWorker();
  const std::vector<uint8_t> other = b->ProcessAuthentication(a2->BuildAuthentication());
  EXPECT_THROW(a->VerifyAuthentication(other, CryptoWorld::Name("CLIENT_B")), ECryptoException);
}

TEST_F(ChildCryptoTest, WorkersOfOneMainRunAtTheSameTime) {
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::atomic<int> verified{0};
  for (int t = 0; t < kThreads; ++t) {
    // Each thread makes its own signer and verifier, so workers are shared by no two threads,
    // while both main cryptos are. State is read between operations as well.
    threads.emplace_back([&, t] {
      try {
        auto signer = a_.crypto->CreateWorker();
        auto verifier = b_.crypto->CreateWorker();
        for (int i = 0; i < 5; ++i) {
          const std::vector<uint8_t> text =
              Bytes("thread " + std::to_string(t) + "/" + std::to_string(i));
          if (verifier->Verify(signer->Sign(text)) == text) ++verified;
          (void)a_.crypto->State();
        }
      } catch (const std::exception& e) {
        // The exception is caught inside the thread because an uncaught one would end the process
        // through std::terminate.
        ADD_FAILURE() << "thread " << t << ": " << e.what();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Four threads times five round trips gives 20.
  EXPECT_EQ(verified.load(), kThreads * 5);
}

// A PKI of its own in which CLIENT_B's certificate is revoked; only CLIENT_A is started.
TEST(ChildCryptoRevocationTest, ARevokedRecipientIsRefused) {
  CryptoWorld::Options o;
  o.participants = {"CLIENT_A", "CLIENT_B"};
  o.revoked = {"CLIENT_B"};
  o.distinct_containers = true;
  const CryptoWorld world(o);
  StartedCrypto a(world, "CLIENT_A");
  a.crypto->CertificateCheck();
  auto w = a.crypto->CreateWorker();
  try {
    w->Encrypt(Bytes("secret"), CryptoWorld::Name("CLIENT_B"));
    FAIL() << "encrypted for a revoked certificate";
  } catch (const ECryptoException& e) {
    // The log must carry the same number that the exception carries, in the form "Ошибка: (N)".
    EXPECT_THAT(a.Log(), HasSubstr("Ошибка: (" + std::to_string(e.code()) + ")"));
  }
}

}  // namespace
}  // namespace velt
