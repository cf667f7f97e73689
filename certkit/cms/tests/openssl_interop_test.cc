// What libcertkit.so's message engine writes, read by OpenSSL: the openssl
// command prints the structure of every message, OpenSSL's gost engine
// verifies a signature over the signed attributes' bytes (after the
// byte-order mapping veltca's tests use), and SignedData and DigestedData
// that openssl cms makes with its gost engine are read by the information
// functions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "certkit/cms/tests/cms_test_support.h"
#include "common/der/der.h"
#include "platform/files.h"
#include "testing/child_process.h"
#include "testing/gost_engine.h"

namespace velt::certkit::testing {
namespace {

struct Ran {
  int status;
  std::string out;
};

// The signed attributes of the first SignerInfo as they are signed: the
// [0]'s content under the SET tag.
Bytes SignedAttributes(const Bytes& message) {
  der::Reader r(message);
  auto info = r.Enter(der::kSequence);
  EXPECT_TRUE(info && info->ReadOid());
  auto explicit_content = info->Enter(0xA0);
  auto sd = explicit_content->Enter(der::kSequence);
  EXPECT_TRUE(sd->ReadUnsigned() && sd->Read(der::kSet) && sd->Read(der::kSequence));
  (void)sd->SkipIf(0xA0);
  (void)sd->SkipIf(0xA1);
  auto signers = sd->Enter(der::kSet);
  auto signer = signers->Enter(der::kSequence);
  EXPECT_TRUE(signer->ReadUnsigned() && signer->ReadAny() && signer->Read(der::kSequence));
  auto attributes = signer->Read(0xA0);
  if (!attributes) return {};
  Bytes out;
  der::AppendHeader(der::kSet, attributes->size(), out);
  out.insert(out.end(), attributes->begin(), attributes->end());
  return out;
}

class AnOpensslReader : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = new CmsWorld(2); }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  static Participant& P(size_t i) { return (*world_)[i]; }
  static std::string Save(const std::string& name, const Bytes& bytes) {
    const std::string path = world_->dir() + "/" + name;
    WriteFileAtomically(path, std::span<const uint8_t>(bytes));
    // The fuzz corpus is made of these messages.
    if (const char* corpus = std::getenv("VELT_CMS_CORPUS_OUT"); corpus != nullptr) {
      WriteFileAtomically(std::string(corpus) + "/" + name, std::span<const uint8_t>(bytes));
    }
    return path;
  }
  static Ran Openssl(const std::vector<std::string>& args) {
    const std::string out = world_->dir() + "/openssl.out";
    ::velt::testing::ChildProcess p("/usr/bin/openssl", args, {}, out);
    const int status = p.ExitCode(std::chrono::seconds(60));
    return {status, ReadFileIfExists(out).value_or("")};
  }
  static Bytes Digest(const Bytes& data) {
    Bytes digest(64);
    auto length = static_cast<uint32_t>(digest.size());
    EXPECT_EQ(Api().CSPGetHash(P(0).prov, kDigestOid, 0, data.data(),
                               static_cast<uint32_t>(data.size()), digest.data(), &length),
              0);
    digest.resize(length);
    return digest;
  }
  static CmsWorld* world_;
};

CmsWorld* AnOpensslReader::world_ = nullptr;

TEST_F(AnOpensslReader, PrintsTheStructureOfEveryMessage) {
  const Bytes body = Body(1024);
  CmsMessage* context = nullptr;
  ASSERT_EQ(Api().HashMsgOpen(P(0).prov, 0, &context), 0);
  uint32_t length = 4096;
  Bytes digested(length);
  ASSERT_EQ(Api().HashMessage(context, kDigestOid, nullptr, 0, body.data(), 1024, 0,
                              digested.data(), &length),
            0);
  digested.resize(length);
  Api().HashMsgClose(&context);
  CmsAuth* auth = nullptr;
  ASSERT_EQ(Api().AuthMsgOpen(P(0).prov, 0, &auth), 0);
  uint32_t token_length = 8192;
  Bytes token(token_length);
  ASSERT_EQ(Api().AuthMsgSet(auth, "C=KZ;O=Bank;CN=p1", body.data(), 10, body.data(), 20,
                             body.data(), 30, token.data(), &token_length),
            0);
  token.resize(token_length);
  Api().AuthMsgClose(&auth);
  struct Case {
    const char* name;
    Bytes message;
    const char* printed;  // what openssl cms -print shows; null: not standard CMS
  } cases[] = {
      {"signed.der", Sign(world_->store(), P(0), P(0).signing, body).message, "signerInfos:"},
      {"detached.der", Sign(world_->store(), P(0), P(0).signing, body, 2).message,
       "eContent: <ABSENT>"},
      {"unsigned-attributes.der", Sign(world_->store(), P(0), P(0).signing, body, 1).message,
       "unsignedAttrs:"},
      {"digested.der", digested, "digest:"},
      // The key agreement recipient info stands as a plain SEQUENCE where
      // RFC 5652 has [1]: openssl reads it as a key transport recipient
      // info and refuses it (FORMAT.md).
      {"enveloped.der", Envelope(P(0), {&P(1).exchange}, body).message, nullptr},
      {"authenticated.der", MacMessage(P(0), {&P(1).exchange}, body).message, nullptr},
      {"token.der", token, nullptr},  // not CMS
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.message.empty());
    const std::string path = Save(c.name, c.message);
    const Ran parsed = Openssl({"asn1parse", "-inform", "DER", "-in", path});
    EXPECT_EQ(parsed.status, 0);
    EXPECT_NE(parsed.out.find("d=1"), std::string::npos);
    const Ran printed = Openssl({"cms", "-cmsout", "-print", "-inform", "DER", "-in", path});
    if (c.printed != nullptr) {
      EXPECT_EQ(printed.status, 0);
      EXPECT_NE(printed.out.find(c.printed), std::string::npos) << printed.out;
    } else {
      EXPECT_NE(printed.status, 0);
    }
  }
}

TEST_F(AnOpensslReader, VerifiesOurSignatureWithTheGostEngine) {
  ::velt::testing::GostEngine engine;
  ASSERT_TRUE(engine.ready());
  const Made made = Sign(world_->store(), P(0), P(0).signing, Body(1024));
  ASSERT_EQ(made.result, 0);
  const Bytes attributes = SignedAttributes(made.message);
  ASSERT_FALSE(attributes.empty());
  uint32_t length = 256;
  Bytes signature(length);
  ASSERT_EQ(Api().MessageSignature(made.message.data(), static_cast<uint32_t>(made.message.size()),
                                   signature.data(), &length),
            0);
  signature.resize(length);
  EXPECT_TRUE(engine.Verifies(P(0).signature_key, Digest(attributes), signature));
  // Any changed byte of the attributes or the signature: no longer.
  Bytes changed_attributes = attributes;
  changed_attributes[attributes.size() / 2] ^= 1;
  EXPECT_FALSE(engine.Verifies(P(0).signature_key, Digest(changed_attributes), signature));
  Bytes changed_signature = signature;
  changed_signature[0] ^= 1;
  EXPECT_FALSE(engine.Verifies(P(0).signature_key, Digest(attributes), changed_signature));
}

TEST_F(AnOpensslReader, ReadsWhatOpensslCmsMakes) {
  const std::string dir = world_->dir();
  ASSERT_EQ(Openssl({"req", "-x509", "-engine", "gost", "-newkey", "gost2001", "-pkeyopt",
                     "paramset:A", "-keyout", dir + "/gost.key", "-out", dir + "/gost.pem",
                     "-nodes", "-subj", "/C=KZ/O=Bank/CN=ossl", "-days", "10"})
                .status,
            0);
  const std::string data = Save("data.bin", Body(1000));
  ASSERT_EQ(Openssl({"cms", "-sign", "-engine", "gost", "-binary", "-nodetach", "-in", data,
                     "-signer", dir + "/gost.pem", "-inkey", dir + "/gost.key", "-md", "md_gost94",
                     "-outform", "DER", "-out", dir + "/ossl-signed.der"})
                .status,
            0);
  ASSERT_EQ(Openssl({"cms", "-digest_create", "-engine", "gost", "-md", "md_gost94", "-in", data,
                     "-outform", "DER", "-out", dir + "/ossl-digested.der"})
                .status,
            0);
  const std::string signed_text = ReadFile(dir + "/ossl-signed.der");
  const Bytes signed_message(signed_text.begin(), signed_text.end());
  Save("openssl-signed.der", signed_message);
  const auto size = static_cast<uint32_t>(signed_message.size());
  int type = -1;
  uint32_t count = 0, certificates = 0, names = 8, recipients = 0;
  uint8_t has_certificates = 0;
  char time[CERTKIT_CMS_TIME_FIELD];
  uint32_t signature_length = 256;
  Bytes signature(signature_length);
  std::vector<std::vector<char>> name_fields(8, std::vector<char>(CERTKIT_CMS_NAME_FIELD));
  std::vector<char*> name_ptrs;
  for (auto& f : name_fields) name_ptrs.push_back(f.data());
  EXPECT_EQ(Api().MessageType(signed_message.data(), size, &type), 0);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(Api().MessageKeysCount(signed_message.data(), size, &count), 0);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(Api().MessageInfo(signed_message.data(), size, &has_certificates, time), 0);
  EXPECT_EQ(has_certificates, 1);
  EXPECT_EQ(std::string(time).size(), 15u);
  EXPECT_EQ(Api().MessageCert(signed_message.data(), size, &certificates, nullptr, nullptr), 0);
  EXPECT_EQ(certificates, 1u);
  EXPECT_EQ(
      Api().MessageSignature(signed_message.data(), size, signature.data(), &signature_length), 0);
  EXPECT_EQ(signature_length, 64u);
  EXPECT_EQ(Api().MessageName(signed_message.data(), size, &names, name_ptrs.data(), &recipients,
                              nullptr),
            0);
  ASSERT_EQ(names, 1u);
  EXPECT_STREQ(name_ptrs[0], "C=KZ;O=Bank;CN=ossl");

  const std::string digested_text = ReadFile(dir + "/ossl-digested.der");
  const Bytes digested(digested_text.begin(), digested_text.end());
  Save("openssl-digested.der", digested);
  EXPECT_EQ(Api().MessageType(digested.data(), static_cast<uint32_t>(digested.size()), &type), 0);
  EXPECT_EQ(type, 3);
  EXPECT_EQ(Api().MessageKeysCount(digested.data(), static_cast<uint32_t>(digested.size()), &count),
            0);
  EXPECT_EQ(count, 0u);
}

}  // namespace
}  // namespace velt::certkit::testing
