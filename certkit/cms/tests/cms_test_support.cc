/*
 * Test helpers that drive the CMS exports through Api() the way a caller would. The building
 * helpers (Sign, Envelope, MacMessage) each open a message context, query the output size with a
 * null buffer, build into a buffer of that size, then close the context. The reading helpers
 * (Verify, Open, CheckMac) give the exports zero-filled 512-byte text fields and content buffers
 * as large as the message, then copy the results back. Each helper returns the export's result
 * code unchecked and empties the output when it is non-zero.
 */
#include "certkit/cms/tests/cms_test_support.h"

#include <gtest/gtest.h>

namespace velt::certkit::testing {

namespace {

// Fields of the text outputs, with room to spare that must stay untouched.
constexpr size_t kField = 512;

// Reads up to the first NUL; a field the export never wrote is still zero-filled and gives an
// empty string.
std::string TextOf(const std::vector<char>& field) { return std::string(field.data()); }

}  // namespace

Bytes Body(size_t size) {
  Bytes out(size);
  // A deterministic non-repeating pattern: byte i is the low eight bits of i*131 + i/256. Example:
  // i=2 gives 262, so 6; i=256 gives 33536+1, so 1.
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
  return out;
}

Made Sign(CertkitStore store, const Participant& p, const CertificateContext& signer,
          const Bytes& data, uint8_t flags, int include_certificate, const char* description) {
  // The first SignMessage call passes a null buffer and gets the needed length back in length; the
  // second builds into a buffer of that size.
  CmsMessage* context = nullptr;
  EXPECT_EQ(Api().SignMsgOpen(p.prov, 0, &context), 0);
  uint32_t length = 0;
  const auto size = static_cast<uint32_t>(data.size());
  EXPECT_EQ(
      Api().SignMessage(context, store, &signer, nullptr, kSignatureOid, nullptr, flags,
                        data.data(), size, description, include_certificate, nullptr, &length),
      0);
  Made made{0, Bytes(length)};
  made.result = Api().SignMessage(context, store, &signer, nullptr, kSignatureOid, nullptr, flags,
                                  data.data(), size, description, include_certificate,
                                  made.message.data(), &length);
  // On failure the message is emptied. The context is closed either way, because EXPECT_EQ does
  // not return early.
  made.message.resize(made.result == 0 ? length : 0);
  Api().SignMsgClose(&context);
  return made;
}

Verified Verify(CertkitProv prov, const CertificateCollection* candidates, const Bytes& message,
                int verify, const std::optional<Bytes>& detached) {
  Verified v;
  uint32_t count = 0;
  EXPECT_EQ(Api().MessageKeysCount(message.data(), static_cast<uint32_t>(message.size()), &count),
            0);
  // MessageKeysCount sizes the per-signer text arrays, so each export writes one field per
  // SignerInfo.
  std::vector<std::vector<char>> names(count, std::vector<char>(kField)),
      times(count, std::vector<char>(kField)), descriptions(count, std::vector<char>(kField)),
      types(count, std::vector<char>(kField));
  std::vector<char*> name_ptrs, time_ptrs, description_ptrs, type_ptrs;
  for (uint32_t i = 0; i < count; ++i) {
    name_ptrs.push_back(names[i].data());
    time_ptrs.push_back(times[i].data());
    description_ptrs.push_back(descriptions[i].data());
    type_ptrs.push_back(types[i].data());
  }
  // Statuses start at -1 so that a signer the export never reported stays visible.
  v.statuses.assign(count, -1);
  // When detached content is given, the buffer already holds it as the content to check; otherwise
  // its capacity is the message size, which embedded content cannot exceed.
  v.content = detached ? *detached : Bytes(message.size());
  auto content_length = static_cast<uint32_t>(v.content.size());
  CmsMessage* context = nullptr;
  EXPECT_EQ(Api().SignMsgOpen(prov, 0, &context), 0);
  v.result = Api().VerifySignMessage(
      context, candidates, message.data(), static_cast<uint32_t>(message.size()), verify,
      name_ptrs.data(), time_ptrs.data(), description_ptrs.data(), v.content.data(),
      &content_length, type_ptrs.data(), v.statuses.data());
  Api().SignMsgClose(&context);
  // The export writes the content's length back, and the buffer is trimmed to it.
  v.content.resize(content_length);
  for (uint32_t i = 0; i < count; ++i) {
    v.names.push_back(TextOf(names[i]));
    v.times.push_back(TextOf(times[i]));
    v.descriptions.push_back(TextOf(descriptions[i]));
    v.types.push_back(TextOf(types[i]));
  }
  return v;
}

Made Envelope(const Participant& sender, const std::vector<CertificateContext*>& recipients,
              const Bytes& data, const char* description) {
  // The collection is built from the recipient pointers and lives across both CryptMessage calls.
  const Collection collection(recipients);
  CmsMessage* context = nullptr;
  EXPECT_EQ(Api().CrptMsgOpen(sender.prov, 0, &context), 0);
  uint32_t length = 0;
  const auto size = static_cast<uint32_t>(data.size());
  // Encrypts to the sender's exchange certificate with the certificate included (1); the first
  // call only sizes the output.
  EXPECT_EQ(Api().CryptMessage(context, collection.get(), &sender.exchange, kCipherOid, nullptr, 0,
                               data.data(), size, description, 1, nullptr, &length),
            0);
  Made made{0, Bytes(length)};
  made.result =
      Api().CryptMessage(context, collection.get(), &sender.exchange, kCipherOid, nullptr, 0,
                         data.data(), size, description, 1, made.message.data(), &length);
  made.message.resize(made.result == 0 ? length : 0);
  Api().CrptMsgClose(&context);
  return made;
}

Opened Open(const Participant& own, const CertificateCollection* senders, const Bytes& message) {
  Opened o;
  std::vector<char> name(kField), time(kField), description(kField);
  // Decrypted content is written in place, so the message size is taken as enough capacity.
  o.content.resize(message.size());
  auto length = static_cast<uint32_t>(o.content.size());
  CmsMessage* context = nullptr;
  EXPECT_EQ(Api().CrptMsgOpen(own.prov, 0, &context), 0);
  o.result = Api().DecryptMessage(context, senders, &own.exchange, 0, message.data(),
                                  static_cast<uint32_t>(message.size()), name.data(), time.data(),
                                  description.data(), o.content.data(), &length);
  Api().CrptMsgClose(&context);
  o.content.resize(o.result == 0 ? length : 0);
  o.sender_name = TextOf(name);
  o.time = TextOf(time);
  o.description = TextOf(description);
  return o;
}

Made MacMessage(const Participant& sender, const std::vector<CertificateContext*>& recipients,
                const Bytes& data) {
  const Collection collection(recipients);
  CmsMessage* context = nullptr;
  EXPECT_EQ(Api().ImitMsgOpen(sender.prov, 0, &context), 0);
  uint32_t length = 0;
  const auto size = static_cast<uint32_t>(data.size());
  // Passes the cipher and digest OIDs with a null MAC OID, no content type or description, and the
  // certificate included.
  EXPECT_EQ(Api().ImitMessage(context, collection.get(), &sender.exchange, kCipherOid, kDigestOid,
                              nullptr, nullptr, 0, data.data(), size, nullptr, 1, nullptr, &length),
            0);
  Made made{0, Bytes(length)};
  made.result = Api().ImitMessage(context, collection.get(), &sender.exchange, kCipherOid,
                                  kDigestOid, nullptr, nullptr, 0, data.data(), size, nullptr, 1,
                                  made.message.data(), &length);
  made.message.resize(made.result == 0 ? length : 0);
  Api().ImitMsgClose(&context);
  return made;
}

MacChecked CheckMac(const Participant& own, const CertificateCollection* senders,
                    const Bytes& message, int verify) {
  MacChecked m;
  std::vector<char> name(kField), time(kField), description(kField);
  m.content.resize(message.size());
  auto length = static_cast<uint32_t>(m.content.size());
  CmsMessage* context = nullptr;
  EXPECT_EQ(Api().ImitMsgOpen(own.prov, 0, &context), 0);
  // Preset to -1 so the test can tell whether DeimitMessage set a status at all.
  m.status = -1;
  m.result = Api().DeimitMessage(
      context, senders, &own.exchange, 0, message.data(), static_cast<uint32_t>(message.size()),
      verify, name.data(), time.data(), description.data(), m.content.data(), &length, &m.status);
  Api().ImitMsgClose(&context);
  m.content.resize(m.result == 0 ? length : 0);
  // Only the sender name is kept; the time and description fields are filled by the export but not
  // returned.
  m.sender_name = TextOf(name);
  return m;
}

}  // namespace velt::certkit::testing
