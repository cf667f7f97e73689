// Signed and digested messages through libcertkit.so's exports (dlopen),
// with keys and certificates made by veltca: round trips of one and three
// signers, with and without certificates, attached and detached, for
// bodies of 0 bytes, 1 KiB and 10 MiB; every byte that a signature rests
// on, changed, fails the verification; the signer is found by its whole
// serial; signed attributes that do not bind the content are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "certkit/cms/tests/cms_test_support.h"
#include "common/der/der.h"

namespace velt::certkit::testing {
namespace {

class ASignedMessage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = new CmsWorld(4); }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  static CmsWorld& W() { return *world_; }
  static Participant& P(size_t i) { return W()[i]; }
  static Made SignBy(size_t i, const Bytes& data, uint8_t flags = 0, int include = 1,
                     const char* description = nullptr) {
    return Sign(W().store(), P(i), P(i).signing, data, flags, include, description);
  }
  static CmsWorld* world_;
};

CmsWorld* ASignedMessage::world_ = nullptr;

TEST_F(ASignedMessage, RoundTripsForEachBodySize) {
  for (size_t size : {size_t{0}, size_t{1024}, size_t{10} << 20}) {
    SCOPED_TRACE(size);
    const Bytes body = Body(size);
    const Made made = SignBy(0, body, 0, 1, "Платёж");
    ASSERT_EQ(made.result, 0);
    const Collection candidates({&P(0).signing});
    const Verified v = Verify(P(1).prov, candidates.get(), made.message);
    EXPECT_EQ(v.result, 0);
    ASSERT_EQ(v.statuses.size(), 1u);
    EXPECT_EQ(v.statuses[0], 0);
    EXPECT_EQ(v.names[0], "C=KZ;O=Bank;CN=p1");
    EXPECT_EQ(v.descriptions[0], "Платёж");
    EXPECT_EQ(v.types[0], "1.2.840.113549.1.7.1");
    EXPECT_EQ(v.times[0].size(), 15u);
    EXPECT_EQ(v.content, body);
  }
}

TEST_F(ASignedMessage, CarriesThreeSignersOfOneContent) {
  const Bytes body = Body(1024);
  for (int include : {1, 0}) {
    SCOPED_TRACE(include);
    Made made = SignBy(0, body, 0, include);
    ASSERT_EQ(made.result, 0);
    made = SignBy(1, made.message, 0, include);
    ASSERT_EQ(made.result, 0);
    made = SignBy(2, made.message, 0, include);
    ASSERT_EQ(made.result, 0);
    uint32_t count = 0;
    ASSERT_EQ(Api().MessageCert(made.message.data(), static_cast<uint32_t>(made.message.size()),
                                &count, nullptr, nullptr),
              0);
    EXPECT_EQ(count, include == 1 ? 3u : 0u);
    const Collection candidates({&P(2).signing, &P(0).signing, &P(1).signing});
    const Verified v = Verify(P(3).prov, candidates.get(), made.message);
    ASSERT_EQ(v.statuses.size(), 3u);
    EXPECT_EQ(v.statuses, (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(v.names, (std::vector<std::string>{"C=KZ;O=Bank;CN=p1", "C=KZ;O=Bank;CN=p2",
                                                 "C=KZ;O=Bank;CN=p3"}));
    EXPECT_EQ(v.content, body) << "one copy of the content";
  }
}

TEST_F(ASignedMessage, LeavesTheContentOutWhenDetached) {
  for (size_t size : {size_t{0}, size_t{1024}, size_t{10} << 20}) {
    SCOPED_TRACE(size);
    const Bytes body = Body(size);
    const Made made = SignBy(0, body, 2);
    ASSERT_EQ(made.result, 0);
    EXPECT_LT(made.message.size(), 4096u) << "the content is not in the message";
    const Collection candidates({&P(0).signing});
    const Verified v = Verify(P(1).prov, candidates.get(), made.message, 1, body);
    ASSERT_EQ(v.statuses.size(), 1u);
    EXPECT_EQ(v.statuses[0], 0);
    if (size > 0) {
      Bytes other = body;
      other[size / 2] ^= 1;
      const Verified changed = Verify(P(1).prov, candidates.get(), made.message, 1, other);
      EXPECT_EQ(changed.statuses[0], 313);
    }
  }
}

TEST_F(ASignedMessage, FailsForAnyChangedByteOfContentAttributesOrSignature) {
  const Bytes body = Body(1024);
  const Made made = SignBy(0, body);
  ASSERT_EQ(made.result, 0);
  const Collection candidates({&P(0).signing});
  uint32_t signature_length = 64;
  Bytes signature(signature_length);
  ASSERT_EQ(Api().MessageSignature(made.message.data(), static_cast<uint32_t>(made.message.size()),
                                   signature.data(), &signature_length),
            0);
  signature.resize(signature_length);
  const auto at = [&](const Bytes& what) {
    return static_cast<size_t>(
        std::search(made.message.begin(), made.message.end(), what.begin(), what.end()) -
        made.message.begin());
  };
  const std::string description = "C=KZ; O=Bank; CN=p1";
  const size_t content_at = at(body);
  const size_t attribute_at = at(Bytes(description.begin(), description.end()));
  const size_t signature_at = at(signature);
  ASSERT_LT(signature_at, made.message.size());
  ASSERT_LT(attribute_at, made.message.size());
  struct Case {
    const char* what;
    size_t offset;
  } cases[] = {
      {"first content byte", content_at},
      {"last content byte", content_at + body.size() - 1},
      {"a byte of the description attribute", attribute_at + 3},
      {"first signature byte", signature_at},
      {"last signature byte", signature_at + signature.size() - 1},
  };
  for (const Case& c : cases) {
    Bytes changed = made.message;
    changed[c.offset] ^= 0x01;
    const Verified v = Verify(P(1).prov, candidates.get(), changed);
    ASSERT_EQ(v.statuses.size(), 1u) << c.what;
    EXPECT_NE(v.statuses[0], 0) << c.what;
  }
}

TEST_F(ASignedMessage, AnswersTheEdgeCases) {
  const Bytes body = Body(100);
  // A bare key: no DER, known by its serial as key identifier.
  CertificateContext bare = P(0).signing;
  bare.certificate_length = 0;
  const Made by_key = Sign(W().store(), P(0), bare, body);
  ASSERT_EQ(by_key.result, 0);
  const Collection bare_candidates({&bare});
  const Verified key_verified = Verify(P(1).prov, bare_candidates.get(), by_key.message);
  // Attributes unsigned: the signature covers the content itself.
  const Made unsigned_attributes = SignBy(0, body, 1);
  ASSERT_EQ(unsigned_attributes.result, 0);
  const Collection candidates({&P(0).signing});
  const Verified unsigned_verified =
      Verify(P(1).prov, candidates.get(), unsigned_attributes.message);
  uint32_t digest_length = 64;
  uint8_t digest[64];
  const int unsigned_digest = Api().MessageDigest(
      unsigned_attributes.message.data(), static_cast<uint32_t>(unsigned_attributes.message.size()),
      digest, &digest_length);
  // No candidates: contents and attributes, nothing verified.
  const Made plain = SignBy(0, body);
  const Verified without = Verify(P(1).prov, nullptr, plain.message);
  // A detached message has no content to sign again.
  const Made detached = SignBy(0, body, 2);
  const Made sign_detached = SignBy(1, detached.message);
  // An enveloped message cannot be signed.
  const Made enveloped = Envelope(P(0), {&P(1).exchange}, body);
  const Made sign_enveloped = SignBy(0, enveloped.message);
  // Size query of an envelope: 100 + 3 x 2048 + 2048.
  CmsMessage* context = nullptr;
  ASSERT_EQ(Api().CrptMsgOpen(P(0).prov, 0, &context), 0);
  const Collection three({&P(1).exchange, &P(2).exchange, &P(3).exchange});
  uint32_t bound = 0;
  const int query = Api().CryptMessage(context, three.get(), &P(0).exchange, kCipherOid, nullptr, 0,
                                       body.data(), 100, nullptr, 1, nullptr, &bound);
  Api().CrptMsgClose(&context);
  // Arbitrary bytes are of no type.
  int type = -1;
  const Bytes noise = Body(77);
  const int type_result = Api().MessageType(noise.data(), 77, &type);

  struct Case {
    const char* what;
    long long got;
    long long expected;
  } cases[] = {
      {"a bare key's signer is found by its key identifier", key_verified.statuses.at(0), 0},
      {"unsigned attributes verify over the content", unsigned_verified.statuses.at(0), 0},
      {"unsigned attributes carry no messageDigest", digest_length, 0},
      {"... and reading it is no failure", unsigned_digest, 0},
      {"without candidates the signer is unknown", without.statuses.at(0), 339},
      {"... and the content still comes back", without.content == body, 1},
      {"signing an enveloped message", sign_enveloped.result, 376},
      {"signing a detached message again", sign_detached.result, 376},
      {"the size query of an envelope for three", bound, 100 + 6144 + 2048},
      {"... answered", query, 0},
      {"arbitrary bytes: result", type_result, 0},
      {"arbitrary bytes: type", type, 311},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
  EXPECT_EQ(without.names.at(0), "No sender certificate.");
}

// A certificate whose serial starts with the signer's serial is not the
// signer: serials are compared whole, so the first candidate, a stranger
// of a longer serial, is passed over.
TEST_F(ASignedMessage, FindsTheSignerByItsWholeSerial) {
  const Made made = SignBy(0, Body(64));
  ASSERT_EQ(made.result, 0);
  CertificateContext longer = P(1).signing;  // another key
  std::memcpy(longer.serial_number, P(0).signing.serial_number, P(0).signing.serial_length);
  longer.serial_number[P(0).signing.serial_length] = 0x07;
  longer.serial_length = P(0).signing.serial_length + 1;
  const Collection candidates({&longer, &P(0).signing});
  const Verified v = Verify(P(2).prov, candidates.get(), made.message);
  ASSERT_EQ(v.statuses.size(), 1u);
  EXPECT_EQ(v.statuses[0], 0);
  EXPECT_EQ(v.names[0], "C=KZ;O=Bank;CN=p1");
  const Collection only_longer({&longer});
  EXPECT_EQ(Verify(P(2).prov, only_longer.get(), made.message).statuses.at(0), 339);
}

// Signed attributes without messageDigest, signed properly: the signature
// holds, but nothing ties it to the content, so the signer is refused.
TEST_F(ASignedMessage, RefusesSignedAttributesWithoutMessageDigest) {
  const Bytes body = Body(32);
  der::Writer attributes;
  attributes.AddNested(der::kSequence, [](der::Writer& a) {
    a.AddOid("1.2.840.113549.1.9.3");
    a.AddNested(der::kSet, [](der::Writer& v) { v.AddOid("1.2.840.113549.1.7.1"); });
  });
  Bytes signed_set;
  der::AppendHeader(der::kSet, attributes.bytes().size(), signed_set);
  signed_set.insert(signed_set.end(), attributes.bytes().begin(), attributes.bytes().end());
  Bytes signature(256);
  auto signature_length = static_cast<uint32_t>(signature.size());
  ASSERT_EQ(Api().CSPSetSign(P(0).prov, kDigestOid, 2, signed_set.data(),
                             static_cast<uint32_t>(signed_set.size()), signature.data(),
                             &signature_length),
            0);
  signature.resize(signature_length);
  const auto algorithm = [](const char* oid) {
    der::Writer w;
    w.AddNested(der::kSequence, [&](der::Writer& a) {
      a.AddOid(oid);
      a.Add(der::kNull, {});
    });
    return w.Take();
  };
  der::Writer message;
  message.AddNested(der::kSequence, [&](der::Writer& info) {
    info.AddOid("1.2.840.113549.1.7.2");
    info.AddNested(0xA0, [&](der::Writer& content) {
      content.AddNested(der::kSequence, [&](der::Writer& sd) {
        sd.AddUnsigned(3);
        sd.AddNested(der::kSet, [&](der::Writer& d) { d.AddRaw(algorithm(kDigestOid)); });
        sd.AddNested(der::kSequence, [&](der::Writer& e) {
          e.AddOid("1.2.840.113549.1.7.1");
          e.AddNested(0xA0, [&](der::Writer& c) { c.Add(der::kOctetString, body); });
        });
        sd.AddNested(der::kSet, [&](der::Writer& signers) {
          signers.AddNested(der::kSequence, [&](der::Writer& s) {
            s.AddUnsigned(3);
            s.Add(0x80, std::span(P(0).signing.serial_number, P(0).signing.serial_length));
            s.AddRaw(algorithm(kDigestOid));
            s.Add(0xA0, attributes.bytes());
            s.AddRaw(algorithm(kSignatureOid));
            s.Add(der::kOctetString, signature);
          });
        });
      });
    });
  });
  const Collection candidates({&P(0).signing});
  const Verified v = Verify(P(1).prov, candidates.get(), message.bytes());
  ASSERT_EQ(v.statuses.size(), 1u);
  EXPECT_EQ(v.statuses[0], 376);
}

TEST_F(ASignedMessage, DigestsRoundTripForEachBodySize) {
  for (size_t size : {size_t{0}, size_t{1024}, size_t{10} << 20}) {
    SCOPED_TRACE(size);
    const Bytes body = Body(size);
    CmsMessage* context = nullptr;
    ASSERT_EQ(Api().HashMsgOpen(P(0).prov, 0, &context), 0);
    uint32_t length = 0;
    ASSERT_EQ(Api().HashMessage(context, kDigestOid, nullptr, 0, body.data(),
                                static_cast<uint32_t>(size), 0, nullptr, &length),
              0);
    Bytes message(length);
    ASSERT_EQ(Api().HashMessage(context, kDigestOid, nullptr, 0, body.data(),
                                static_cast<uint32_t>(size), 0, message.data(), &length),
              0);
    EXPECT_EQ(length, message.size()) << "the length is exact even when asked";
    Bytes content(message.size());
    auto content_length = static_cast<uint32_t>(content.size());
    char type[CERTKIT_OID_FIELD];
    int status = -1;
    EXPECT_EQ(Api().VerifyHashMessage(context, message.data(), length, 0, content.data(),
                                      &content_length, type, &status),
              0);
    EXPECT_EQ(status, 0);
    content.resize(content_length);
    EXPECT_EQ(content, body);
    EXPECT_STREQ(type, "1.2.840.113549.1.7.1");
    if (size > 0) {
      // The content's last byte sits just before the digest's OCTET STRING.
      Bytes changed = message;
      changed[message.size() - 35] ^= 1;
      content_length = static_cast<uint32_t>(content.size());
      EXPECT_EQ(Api().VerifyHashMessage(context, changed.data(), length, 0, content.data(),
                                        &content_length, type, &status),
                0);
      EXPECT_EQ(status, 313);
    }
    Api().HashMsgClose(&context);
    EXPECT_EQ(context, nullptr);
  }
}

TEST_F(ASignedMessage, StampsTheProviderCallsOfItsContext) {
  CmsMessage* context = nullptr;
  ASSERT_EQ(Api().HashMsgOpen(P(0).prov, 0, &context), 0);
  const Bytes body = Body(10);
  uint32_t length = 0;
  ASSERT_EQ(
      Api().HashMessage(context, kDigestOid, nullptr, 0, body.data(), 10, 0, nullptr, &length), 0);
  int32_t start = 0, end = 0;
  int16_t start_ms = -1, end_ms = -1;
  EXPECT_EQ(Api().CryptMsgTime(context, &start, &start_ms, &end, &end_ms), 0);
  EXPECT_GT(start, 0);
  EXPECT_GE(end, start);
  EXPECT_GE(start_ms, 0);
  EXPECT_EQ(Api().CryptMsgTime(nullptr, nullptr, nullptr, nullptr, nullptr), 300);
  Api().HashMsgClose(&context);
}

}  // namespace
}  // namespace velt::certkit::testing
