/*
 * Tests the message object by driving it through its blob, body and attribute calls and then
 * reading back the bytes, codes, error info and log text. Blobs come either from the object itself
 * or from MessageBlob with a given envelope. From the bytes of kHelloBlob, a blob is its body,
 * then a 12-byte trailer of two 4-byte lengths and a 4-byte CRC, with any envelope stored as
 * Windows-1251. The checks cover which refusals empty the object and which leave it as it was, and
 * that the readers still work afterwards. The fixture gives each test a fresh message, and table
 * tests make a new one for each case.
 */
#include "storage/internal/message_object.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "platform/com/error_info.h"
#include "platform/files.h"
#include "platform/text_encoding.h"
#include "storage/internal/message_attr.h"
#include "storage/internal/message_blob.h"
#include "storage/internal/message_envelope.h"
#include "storage/storage_codes.h"
#include "storage/tests/queue_test_support.h"

namespace velt {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::AttrOf;
using testing::BlobOf;
using ::testing::HasSubstr;
using testing::LogText;
using ::testing::MatchesRegex;

// Copies the bytes unchanged, with no re-encoding, so a UTF-8 literal stays UTF-8; callers that
// need envelope bytes pass the text through Utf8ToCp1251 first.
Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The 17-byte blob of the body "hello"; its CRC is worked out in
// message_blob_test.cc.
const Bytes kHelloBlob = {'h',  'e',  'l',  'l',  'o',  0x00, 0x00, 0x00, 0x05,
                          0x00, 0x00, 0x00, 0x00, 0x9A, 0x7C, 0x0B, 0xCD};

// A blob with no body and `envelope` as its envelope bytes.
Bytes BlobWithEnvelope(std::string_view envelope) {
  // An empty body with this envelope gives the envelope bytes followed by the trailer, which
  // MessageBlob works out.
  MessageBlob blob;
  blob.SetEnvelope(ToBytes(envelope));
  return Bytes(blob.bytes().begin(), blob.bytes().end());
}

// The default envelope with `levels` elements nested inside its uuid around
// the text "x", closed or left open.
std::string DeepEnvelope(int levels, bool closed) {
  // The default envelope with "ID" as its uuid text, so that the ">ID<" search below has a single
  // known target.
  MessageEnvelope envelope;
  envelope.BuildDefault("ID", "20240131235959");
  std::string nested;
  // Each level costs "<a>" (3) plus "</a>" (4), which is 7, plus one byte for "x"; for example, 2
  // closed levels give "<a><a>x</a></a>", which is 15 bytes.
  nested.reserve(static_cast<size_t>(levels) * 7 + 1);
  for (int i = 0; i < levels; ++i) nested += "<a>";
  nested += "x";
  for (int i = 0; closed && i < levels; ++i) nested += "</a>";
  std::string xml = envelope.Xml();
  // The +1 skips the '>' so that only the two characters "ID" are replaced, and the nested
  // elements become the uuid's content.
  return xml.replace(xml.find(">ID<") + 1, 2, nested);
}

class AMessage : public ::testing::Test {
 protected:
  // A new object per test, so no state carries over between tests.
  ComPtr<TVELTMessage> message_ = MakeComObject<TVELTMessage>();
};

// Each code the message object returns, from the state that causes it.
TEST_F(AMessage, ReturnsEachOfItsCodesWhereDue) {
  // Captured by reference in the lambdas: 4 bytes is one short of the 5-byte body "hello", and 64
  // bytes holds the whole 17-byte blob.
  uint8_t small[4];
  uint8_t big[64];
  uint32_t value = 0;
  struct Case {
    const char* why;
    std::function<HRESULT(IVELTMessage*)> call;
    HRESULT code;
  };
  // Each case runs on a new object, so a case that needs a loaded blob loads it inside its own
  // lambda and does not check the result of that setup call.
  const Case cases[] = {
      {"body of a new message",
       [&](IVELTMessage* m) {
         uint32_t n = sizeof big;
         return m->GetMessageBody(big, &n);
       },
       kStorageNoBody},
      {"body size of a new message", [&](IVELTMessage* m) { return m->GetMessageBodySize(&value); },
       kStorageNoBody},
      {"attribute size of a new message",
       [&](IVELTMessage* m) { return m->GetMessageAttrSize(&value); }, kStorageNoAttributes},
      {"CRC of a new message", [&](IVELTMessage* m) { return m->GetMessageCRC(&value); },
       kStorageFailed},
      {"11-byte blob", [&](IVELTMessage* m) { return m->SetMessageBlob(kHelloBlob.data(), 11); },
       kStorageBlobTooShort},
      {"blob with a wrong CRC",
       [&](IVELTMessage* m) {
         Bytes bad = kHelloBlob;
         // Flips a bit in the last CRC byte, so the trailer's lengths still fit and only the CRC
         // check can refuse it.
         bad[16] ^= 1;
         return m->SetMessageBlob(bad.data(), static_cast<uint32_t>(bad.size()));
       },
       kStorageCrcMismatch},
      {"body into a small buffer",
       [&](IVELTMessage* m) {
         m->SetMessageBlob(kHelloBlob.data(), 17);
         uint32_t n = sizeof small;
         return m->GetMessageBody(small, &n);
       },
       kStorageBufferTooSmall},
      {"blob into a small buffer",
       [&](IVELTMessage* m) {
         m->SetMessageBlob(kHelloBlob.data(), 17);
         // One byte short of the 17-byte blob.
         uint32_t n = 16;
         return m->GetMessageBlob(big, &n);
       },
       kStorageBufferTooSmall},
      {"attribute size of a body-only blob",
       [&](IVELTMessage* m) {
         m->SetMessageBlob(kHelloBlob.data(), 17);
         return m->GetMessageAttrSize(&value);
       },
       kStorageNoAttributes},
      {"envelope that is not XML",
       [&](IVELTMessage* m) {
         MessageBlob blob;
         // The header is never closed; only the code from asking for the attributes is checked,
         // not the result of loading.
         blob.SetEnvelope(ToBytes("<message><header></message>"));
         m->SetMessageBlob(blob.bytes().data(), static_cast<uint32_t>(blob.bytes().size()));
         ComPtr<IVELTMessageAttr> out;
         return m->GetMessageAttr(out.Put());
       },
       kStorageFailed},
      {"null attribute object", [&](IVELTMessage* m) { return m->SetMessageAttr(nullptr); },
       kStorageFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ComPtr<TVELTMessage> message = MakeComObject<TVELTMessage>();
    EXPECT_EQ(c.call(message.get()), c.code);
    // Every refusal must also post error info with the same code, a non-empty text and the class's
    // ProgID as its source.
    if (c.code != S_OK) {
      std::optional<ErrorInfo> info = GetErrorInfo();
      ASSERT_TRUE(info.has_value());
      EXPECT_EQ(info->code, c.code);
      EXPECT_FALSE(info->description.empty());
      EXPECT_EQ(info->source, "msgstore.VELTMessage");
    }
  }
}

TEST_F(AMessage, StartsEmpty) {
  // Set to 99 so that the test proves the call writes 0 and does not just leave the value alone.
  uint32_t size = 99;
  EXPECT_EQ(message_->GetMessageBlobSize(&size), S_OK);
  EXPECT_EQ(size, 0u);
  uint32_t length = 0;
  // On an empty message, a null buffer with a length of 0 is accepted.
  EXPECT_EQ(message_->GetMessageBlob(nullptr, &length), S_OK);
  EXPECT_EQ(length, 0u);
}

TEST_F(AMessage, StoresAFiveByteBodyAsTheSeventeenByteBlob) {
  ASSERT_EQ(message_->SetMessageBody(ToBytes("hello").data(), 5), S_OK);
  EXPECT_EQ(BlobOf(message_.get()), kHelloBlob);
  uint32_t crc = 0;
  EXPECT_EQ(message_->GetMessageCRC(&crc), S_OK);
  // The last four trailer bytes read as one big-endian value.
  EXPECT_EQ(crc, 0x9A7C0BCDu);
  uint32_t size = 0;
  EXPECT_EQ(message_->GetMessageBodySize(&size), S_OK);
  EXPECT_EQ(size, 5u);
}

TEST_F(AMessage, LoadsTheSeventeenBytesAsABodyWithoutAttributes) {
  ASSERT_EQ(message_->SetMessageBlob(kHelloBlob.data(), 17), S_OK);
  uint8_t body[5];
  uint32_t length = 5;
  EXPECT_EQ(message_->GetMessageBody(body, &length), S_OK);
  EXPECT_EQ(Bytes(body, body + length), ToBytes("hello"));
  uint32_t size = 0;
  // A blob with a zero envelope length has no attributes, although its body loads.
  EXPECT_EQ(message_->GetMessageAttrSize(&size), kStorageNoAttributes);
}

TEST_F(AMessage, LeavesTheLengthAloneWhenTheBufferIsTooSmall) {
  ASSERT_EQ(message_->SetMessageBlob(kHelloBlob.data(), 17), S_OK);
  uint8_t body[4];
  uint32_t length = 4;
  EXPECT_EQ(message_->GetMessageBody(body, &length), kStorageBufferTooSmall);
  // On this failure the length is not changed to the 5 bytes needed, so a caller must get the size
  // from GetMessageBodySize.
  EXPECT_EQ(length, 4u);
}

TEST_F(AMessage, GivesAFreshDefaultEnvelopeWhenItHasNone) {
  ComPtr<IVELTMessageAttr> first = AttrOf(message_.get());
  ComPtr<IVELTMessageAttr> second = AttrOf(message_.get());
  std::string id1, id2, xml;
  EXPECT_EQ(first->GetMsgUUID(&id1), S_OK);
  EXPECT_EQ(second->GetMsgUUID(&id2), S_OK);
  // Without an envelope, each AttrOf builds a new default envelope with its own uuid.
  EXPECT_NE(id1, id2);
  // Notify starts at 9 so that a read of 0 shows the getter wrote it.
  uint8_t priority = 0, notify = 9;
  EXPECT_EQ(first->GetMsgPriority(&priority), S_OK);
  EXPECT_EQ(first->GetMsgNotify(&notify), S_OK);
  EXPECT_EQ(priority, 5);
  EXPECT_EQ(notify, 0);
  EXPECT_EQ(first->GetXML(&xml), S_OK);
  EXPECT_THAT(xml,
              MatchesRegex("<\\?xml version=\"1.0\" encoding=\"utf-8\"\\?><message version=\"1.0\">"
                           "<header><uuid>[0-9A-F-]{27}</uuid><datetime>[0-9]{14}</datetime>.*"));
  // The log shows the stored envelope as empty, because the message still holds no envelope bytes.
  EXPECT_THAT(LogText(), HasSubstr("AttrBody = \r\n"));
}

TEST_F(AMessage, KeepsTheEnvelopeAsWindows1251AndReadsItBack) {
  ComPtr<IVELTMessageAttr> attr = AttrOf(message_.get());
  ASSERT_EQ(attr->SetMsgSender({"Иванов Пётр", "Бухгалтерия", "№1"}), S_OK);
  ASSERT_EQ(message_->SetMessageAttr(attr.get()), S_OK);

  const Bytes blob = BlobOf(message_.get());
  // Dropping the 12-byte trailer from a blob with no body leaves only the stored envelope bytes.
  const std::string stored(blob.begin(), blob.end() - 12);
  EXPECT_THAT(stored, HasSubstr(Utf8ToCp1251("<sender application=\"Бухгалтерия\" "
                                             "instance=\"№1\">Иванов Пётр</sender>")));
  EXPECT_THAT(stored, HasSubstr("\xC8\xE2\xE0\xED\xEE\xE2 \xCF\xB8\xF2\xF0"));  // Иванов Пётр
  uint32_t attr_size = 0;
  EXPECT_EQ(message_->GetMessageAttrSize(&attr_size), S_OK);
  std::string xml;
  EXPECT_EQ(attr->GetXML(&xml), S_OK);
  // The attribute size counts Windows-1251 bytes, where each Cyrillic letter takes one byte
  // instead of its two in UTF-8.
  EXPECT_EQ(attr_size, Utf8ToCp1251(xml).size());

  // A second object that loads the same bytes must decode them back to the same UTF-8 values.
  ComPtr<TVELTMessage> copy = MakeComObject<TVELTMessage>();
  ASSERT_EQ(copy->SetMessageBlob(blob.data(), static_cast<uint32_t>(blob.size())), S_OK);
  TParticipantInfo sender;
  EXPECT_EQ(AttrOf(copy.get())->GetMsgSender(&sender), S_OK);
  EXPECT_EQ(sender, (TParticipantInfo{"Иванов Пётр", "Бухгалтерия", "№1"}));
  EXPECT_THAT(LogText(), HasSubstr("FHasMsgAttr = Yes"));
  EXPECT_THAT(LogText(), HasSubstr("AttrBody = <?xml"));
}

TEST_F(AMessage, RefusesANameThatWindows1251CannotHold) {
  ComPtr<IVELTMessageAttr> attr = AttrOf(message_.get());
  EXPECT_EQ(attr->SetMsgRecipient({"山田", "App", "1"}), kStorageFailed);
  std::optional<ErrorInfo> info = GetErrorInfo();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->code, kStorageFailed);
  EXPECT_THAT(info->description, HasSubstr("Recipient name cannot be stored in Windows-1251"));
  TParticipantInfo recipient;
  EXPECT_EQ(attr->GetMsgRecipient(&recipient), S_OK);
  // The refused setter leaves the default recipient in place.
  EXPECT_EQ(recipient.Name, "toClient");
}

TEST_F(AMessage, GivesTheSameBlobWhicheverPartIsSetFirst) {
  ComPtr<TVELTMessageAttr> attr = MakeComObject<TVELTMessageAttr>();
  // Loading empty text leaves the attribute object with whatever envelope Load builds from it; the
  // same object serves both orders below.
  attr->Load("");
  const Bytes body = ToBytes("payload");
  ComPtr<TVELTMessage> attrs_first = MakeComObject<TVELTMessage>();
  ASSERT_EQ(attrs_first->SetMessageAttr(attr.get()), S_OK);
  ASSERT_EQ(attrs_first->SetMessageBody(body.data(), 7), S_OK);
  ComPtr<TVELTMessage> body_first = MakeComObject<TVELTMessage>();
  ASSERT_EQ(body_first->SetMessageBody(body.data(), 7), S_OK);
  ASSERT_EQ(body_first->SetMessageAttr(attr.get()), S_OK);
  // Equal blobs show that each setter replaces only its own part of the blob.
  EXPECT_EQ(BlobOf(attrs_first.get()), BlobOf(body_first.get()));
}

TEST_F(AMessage, ListsTwoTracesInOrder) {
  ComPtr<IVELTMessageAttr> attr = AttrOf(message_.get());
  ASSERT_EQ(attr->AddMsgTrace("DS-ONE"), S_OK);
  ASSERT_EQ(attr->AddMsgTrace("DS-TWO"), S_OK);
  ASSERT_EQ(message_->SetMessageAttr(attr.get()), S_OK);
  std::string route;
  EXPECT_EQ(AttrOf(message_.get())->GetMsgRoute(&route), S_OK);
  // One line per trace, in the order added, each as name, '|', a 14-digit time and CRLF.
  EXPECT_THAT(route, MatchesRegex("DS-ONE\\|[0-9]{14}\r\nDS-TWO\\|[0-9]{14}\r\n"));
}

TEST_F(AMessage, ReadsACompressedTextOfXAsZero) {
  const std::string xml = Utf8ToCp1251(
      "<message version=\"1.0\"><body><version>1</version><type>T</type><id>7</id>"
      "<signed>0</signed><crypted>1</crypted><compressed>x</compressed></body></message>");
  MessageBlob blob;
  // Passed as raw bytes because the text has already been converted to Windows-1251.
  blob.SetEnvelope(std::span(reinterpret_cast<const uint8_t*>(xml.data()), xml.size()));
  ASSERT_EQ(
      message_->SetMessageBlob(blob.bytes().data(), static_cast<uint32_t>(blob.bytes().size())),
      S_OK);
  TDocInfo info;
  EXPECT_EQ(AttrOf(message_.get())->GetDocInfo(&info), S_OK);
  // The text "x" in compressed reads as 0 rather than failing the call.
  EXPECT_EQ(info, (TDocInfo{"1", "T", "7", 0, 1, 0}));
}

TEST_F(AMessage, RefusesEveryCorruptionAndIsLeftEmpty) {
  ComPtr<IVELTMessageAttr> attr = AttrOf(message_.get());
  ASSERT_EQ(message_->SetMessageAttr(attr.get()), S_OK);
  ASSERT_EQ(message_->SetMessageBody(ToBytes("body").data(), 4), S_OK);
  const Bytes good = BlobOf(message_.get());
  for (size_t i = 0; i < good.size(); ++i) {
    SCOPED_TRACE(i);
    Bytes bad = good;
    // 0x5A is non-zero, so every pass changes exactly one byte, including the length bytes and the
    // CRC itself.
    bad[i] ^= 0x5A;
    ComPtr<TVELTMessage> m = MakeComObject<TVELTMessage>();
    // Loading the good blob first shows that a refused load empties an object that held data.
    ASSERT_EQ(m->SetMessageBlob(good.data(), static_cast<uint32_t>(good.size())), S_OK);
    EXPECT_EQ(m->SetMessageBlob(bad.data(), static_cast<uint32_t>(bad.size())),
              kStorageCrcMismatch);
    uint32_t size = 1;
    EXPECT_EQ(m->GetMessageBlobSize(&size), S_OK);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(m->GetMessageBodySize(&size), kStorageNoBody);
    EXPECT_EQ(m->GetMessageAttrSize(&size), kStorageNoAttributes);
  }
}

TEST_F(AMessage, RefusesATrailerClaimingMoreThanTheBlobHolds) {
  Bytes bad = kHelloBlob;
  // Writes body length 6 with a zero CRC, then computes the CRC over the 13 bytes in front of it,
  // which now include the new lengths; the CRC is valid, and 5 + 6 + 0 + 12 = 23 bytes would be
  // needed against 17.
  MessageBlob::WriteTrailer(bad.data() + 5, 6, 0, 0);
  MessageBlob::WriteTrailer(bad.data() + 5, 6, 0, Crc32(bad.data(), 13));
  EXPECT_EQ(message_->SetMessageBlob(bad.data(), 17), kStorageBlobTooShort);
  uint32_t size = 1;
  EXPECT_EQ(message_->GetMessageBlobSize(&size), S_OK);
  EXPECT_EQ(size, 0u);
}

TEST_F(AMessage, KeepsItsBlobWhenTheNewOneIsShorterThanATrailer) {
  ASSERT_EQ(message_->SetMessageBlob(kHelloBlob.data(), 17), S_OK);
  // 11 bytes cannot hold the 12-byte trailer; unlike a CRC mismatch, this refusal leaves the
  // loaded blob in place.
  EXPECT_EQ(message_->SetMessageBlob(kHelloBlob.data(), 11), kStorageBlobTooShort);
  EXPECT_EQ(BlobOf(message_.get()), kHelloBlob);
}

TEST_F(AMessage, ReturnsTheFailureOfTheAttributeObjectsText) {
  // A foreign attribute object whose GetXML fails: its result comes back
  // and the blob stays as it was.
  class BrokenAttr final : public ComObject<IVELTMessageAttr> {
   public:
    // Every method except GetXML returns 1, so only the GetXML failure matters here.
    HRESULT GetMsgVersion(std::string*) override { return 1; }
    HRESULT GetMsgUUID(std::string*) override { return 1; }
    HRESULT SetMsgUUID(const std::string&) override { return 1; }
    HRESULT GetMsgDateTime(std::string*) override { return 1; }
    HRESULT GetMsgNotify(uint8_t*) override { return 1; }
    HRESULT SetMsgNotify(uint8_t) override { return 1; }
    HRESULT GetMsgPriority(uint8_t*) override { return 1; }
    HRESULT SetMsgPriority(uint8_t) override { return 1; }
    HRESULT GetMsgSender(TParticipantInfo*) override { return 1; }
    HRESULT SetMsgSender(const TParticipantInfo&) override { return 1; }
    HRESULT GetMsgRecipient(TParticipantInfo*) override { return 1; }
    HRESULT SetMsgRecipient(const TParticipantInfo&) override { return 1; }
    HRESULT AddMsgTrace(const std::string&) override { return 1; }
    HRESULT GetMsgRoute(std::string*) override { return 1; }
    HRESULT GetDocInfo(TDocInfo*) override { return 1; }
    HRESULT SetDocInfo(const TDocInfo&) override { return 1; }
    HRESULT SetExternalSign(const std::string&) override { return 1; }
    HRESULT GetExternalSign(std::string*) override { return 1; }
    HRESULT GetXML(std::string*) override { return E_ABORT; }
  };
  ASSERT_EQ(message_->SetMessageBlob(kHelloBlob.data(), 17), S_OK);
  ComPtr<BrokenAttr> broken = MakeComObject<BrokenAttr>();
  // The E_ABORT from GetXML is returned unchanged instead of being turned into a storage code.
  EXPECT_EQ(message_->SetMessageAttr(broken.get()), E_ABORT);
  EXPECT_EQ(BlobOf(message_.get()), kHelloBlob);
}

// message/header/uuid are three levels; the elements inside uuid add theirs.
TEST_F(AMessage, RefusesAnEnvelopeNestedDeeperThanItsLimit) {
  // With the limit of 64 named in the refusal text, 61 levels fit inside uuid; 200000 levels,
  // closed or left open, must still be refused with the depth message.
  constexpr int kInsideUuid = kMaxEnvelopeDepth - 3;
  const struct Case {
    const char* why;
    int levels;
    bool closed;
    HRESULT code;
  } cases[] = {
      {"at the limit", kInsideUuid, true, S_OK},
      {"one level over", kInsideUuid + 1, true, kStorageXmlParseError},
      {"200000 levels", 200000, true, kStorageXmlParseError},
      {"200000 levels never closed", 200000, false, kStorageXmlParseError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Bytes blob = BlobWithEnvelope(Utf8ToCp1251(DeepEnvelope(c.levels, c.closed)));
    ComPtr<TVELTMessage> m = MakeComObject<TVELTMessage>();
    EXPECT_EQ(m->SetMessageBlob(blob.data(), static_cast<uint32_t>(blob.size())), c.code);
    if (c.code != S_OK) {
      std::optional<ErrorInfo> info = GetErrorInfo();
      ASSERT_TRUE(info.has_value());
      EXPECT_THAT(info->description, HasSubstr("nested deeper than 64"));
      // A refused blob leaves the object empty, so the readers below work on a default envelope.
      EXPECT_TRUE(BlobOf(m.get()).empty()) << "a refused blob leaves the object empty";
    }
    // Every reader gets through whatever the object holds now.
    ComPtr<IVELTMessageAttr> attr = AttrOf(m.get());
    ASSERT_TRUE(attr);
    std::string text;
    TParticipantInfo who;
    TDocInfo doc;
    uint8_t number = 0;
    EXPECT_EQ(attr->GetMsgUUID(&text), S_OK);
    if (c.code == S_OK) {
      // At the limit, the uuid's text is the "x" inside the nested elements.
      EXPECT_EQ(text, "x");
    }
    // Each getter, and one setter, must succeed whether the object holds the deep envelope or a
    // default one.
    for (HRESULT hr :
         {attr->GetMsgVersion(&text), attr->GetMsgDateTime(&text), attr->GetMsgSender(&who),
          attr->GetMsgRecipient(&who), attr->GetMsgRoute(&text), attr->GetDocInfo(&doc),
          attr->GetExternalSign(&text), attr->GetMsgNotify(&number), attr->GetMsgPriority(&number),
          attr->GetXML(&text), attr->SetMsgUUID("NEW")}) {
      EXPECT_EQ(hr, S_OK);
    }
    // The attribute object, changed by SetMsgUUID, can still be stored back into the message.
    EXPECT_EQ(m->SetMessageAttr(attr.get()), S_OK);
  }
}

// The envelope bytes are Windows-1251; the log is UTF-8.
TEST_F(AMessage, LogsItsEnvelopeAsUtf8OrEscapedWhenItDoesNotDecode) {
  const struct Case {
    const char* why;
    std::string envelope;
    std::string logged;
  } cases[] = {
      {"decodes", Utf8ToCp1251("<message version=\"1.0\">Журавлёв</message>"),
       "AttrBody = <message version=\"1.0\">Журавлёв</message>"},
      {"0x98 is not Windows-1251", "<message version=\"1.0\">\xC6\x98</message>",
       "AttrBody = <message version=\"1.0\">\\xC6\\x98</message>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Bytes blob = BlobWithEnvelope(c.envelope);
    ComPtr<TVELTMessage> m = MakeComObject<TVELTMessage>();
    ASSERT_EQ(m->SetMessageBlob(blob.data(), static_cast<uint32_t>(blob.size())), S_OK);
    ComPtr<IVELTMessageAttr> attr;
    // The attributes are read before the log is checked; the AttrBody line is expected after this
    // call.
    m->GetMessageAttr(attr.Put());
    EXPECT_THAT(LogText(), HasSubstr(c.logged));
  }
}

}  // namespace
}  // namespace velt
