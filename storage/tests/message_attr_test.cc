/*
 * Tests the attribute object over a message envelope through its COM interface. Values set through
 * its setters must come back from its getters and appear in its XML. When the element a method
 * needs is missing, that method must fail with kStorageFailed and error info. A message whose
 * stored envelope cannot be read must hand out no attribute object. Loaded builds the object
 * straight from envelope text, without a message.
 */
#include "storage/internal/message_attr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/com/error_info.h"
#include "storage/internal/message_blob.h"
#include "storage/internal/message_object.h"
#include "storage/storage_codes.h"

namespace velt {
namespace {

using ::testing::HasSubstr;

// For empty text the object holds a full default envelope, which is why the first test can read a
// version and datetime it never set.
ComPtr<TVELTMessageAttr> Loaded(std::string_view xml) {
  ComPtr<TVELTMessageAttr> attr = MakeComObject<TVELTMessageAttr>();
  attr->Load(xml);
  return attr;
}

TEST(AMessageAttr, WritesAndReadsEveryFieldThroughItsInterface) {
  ComPtr<IVELTMessageAttr> attr = Loaded("");
  ASSERT_EQ(attr->SetMsgUUID("ABC"), S_OK);
  ASSERT_EQ(attr->SetMsgNotify(3), S_OK);
  ASSERT_EQ(attr->SetMsgPriority(7), S_OK);
  ASSERT_EQ(attr->SetMsgSender({"from", "A", "1"}), S_OK);
  ASSERT_EQ(attr->SetMsgRecipient({"to", "B", "2"}), S_OK);
  // The last three fields are Signed, Crypted and Compressed; Signed 1 and Crypted 0 already have
  // the flag form they read back as.
  ASSERT_EQ(attr->SetDocInfo({"1.0", "DOC", "9", 1, 0, 9}), S_OK);
  ASSERT_EQ(attr->SetExternalSign("sig"), S_OK);

  std::string text;
  EXPECT_EQ(attr->GetMsgVersion(&text), S_OK);
  EXPECT_EQ(text, "1.0");
  EXPECT_EQ(attr->GetMsgUUID(&text), S_OK);
  EXPECT_EQ(text, "ABC");
  EXPECT_EQ(attr->GetMsgDateTime(&text), S_OK);
  // The datetime comes from the clock at default creation, so only its 14-character length is
  // stable.
  EXPECT_EQ(text.size(), 14u);
  uint8_t notify = 0, priority = 0;
  EXPECT_EQ(attr->GetMsgNotify(&notify), S_OK);
  EXPECT_EQ(notify, 3);
  EXPECT_EQ(attr->GetMsgPriority(&priority), S_OK);
  EXPECT_EQ(priority, 7);
  TParticipantInfo who;
  EXPECT_EQ(attr->GetMsgSender(&who), S_OK);
  // The three participant fields are the name, the application and the instance.
  EXPECT_EQ(who, (TParticipantInfo{"from", "A", "1"}));
  EXPECT_EQ(attr->GetMsgRecipient(&who), S_OK);
  EXPECT_EQ(who, (TParticipantInfo{"to", "B", "2"}));
  TDocInfo doc;
  EXPECT_EQ(attr->GetDocInfo(&doc), S_OK);
  EXPECT_EQ(doc, (TDocInfo{"1.0", "DOC", "9", 1, 0, 9}));
  EXPECT_EQ(attr->GetExternalSign(&text), S_OK);
  EXPECT_EQ(text, "sig");
  EXPECT_EQ(attr->GetXML(&text), S_OK);
  EXPECT_THAT(text, HasSubstr("<notify>3</notify><priority>7</priority>"));
}

// On an envelope that has none of the elements, every method but the two
// number getters fails with 1 and error info, and getters leave their out
// values empty.
TEST(AMessageAttr, FailsEachMethodOnAnEnvelopeWithoutItsElement) {
  ComPtr<IVELTMessageAttr> attr = Loaded("<other/>");
  // The stale starting values show that failing getters clear their outputs rather than leaving
  // them as they were.
  std::string text = "stale";
  TParticipantInfo who{"stale", "stale", "stale"};
  TDocInfo doc{"stale", "stale", "stale", 1, 1, 1};
  struct Case {
    const char* method;
    std::function<HRESULT()> call;
  };
  // The setters fail as well, since they need the element already present. A null out pointer
  // still gives kStorageFailed with error info, not a different code.
  const Case cases[] = {
      {"GetMsgVersion", [&] { return attr->GetMsgVersion(&text); }},
      {"GetMsgUUID", [&] { return attr->GetMsgUUID(&text); }},
      {"SetMsgUUID", [&] { return attr->SetMsgUUID("x"); }},
      {"GetMsgDateTime", [&] { return attr->GetMsgDateTime(&text); }},
      {"SetMsgNotify", [&] { return attr->SetMsgNotify(1); }},
      {"SetMsgPriority", [&] { return attr->SetMsgPriority(1); }},
      {"GetMsgSender", [&] { return attr->GetMsgSender(&who); }},
      {"SetMsgSender",
       [&] {
         return attr->SetMsgSender({"a", "b", "c"});
       }},
      {"GetMsgRecipient", [&] { return attr->GetMsgRecipient(&who); }},
      {"SetMsgRecipient",
       [&] {
         return attr->SetMsgRecipient({"a", "b", "c"});
       }},
      {"AddMsgTrace", [&] { return attr->AddMsgTrace("x"); }},
      {"GetMsgRoute", [&] { return attr->GetMsgRoute(&text); }},
      {"GetDocInfo", [&] { return attr->GetDocInfo(&doc); }},
      {"SetDocInfo", [&] { return attr->SetDocInfo({}); }},
      {"SetExternalSign", [&] { return attr->SetExternalSign("x"); }},
      {"GetExternalSign", [&] { return attr->GetExternalSign(&text); }},
      {"GetMsgUUID into null", [&] { return attr->GetMsgUUID(nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(c.call(), kStorageFailed);
    // The error info is read right after each call and must carry the same code, the component's
    // source name and a non-empty description.
    std::optional<ErrorInfo> info = GetErrorInfo();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->code, kStorageFailed);
    EXPECT_EQ(info->source, "msgstore.VELTMessageAttr");
    EXPECT_FALSE(info->description.empty());
  }
  EXPECT_EQ(text, "");
  EXPECT_EQ(who, TParticipantInfo{});
  EXPECT_EQ(doc, TDocInfo{});

  // Notify and priority never fail; without their elements they give 0 and 5, and the starting 9s
  // prove those values were written.
  uint8_t notify = 9, priority = 9;
  EXPECT_EQ(attr->GetMsgNotify(&notify), S_OK);
  EXPECT_EQ(attr->GetMsgPriority(&priority), S_OK);
  EXPECT_EQ(notify, 0);
  EXPECT_EQ(priority, 5);
  EXPECT_EQ(attr->GetXML(&text), S_OK);
  // GetXML gives the loaded text back as the DOM holds it, with no declaration added.
  EXPECT_EQ(text, "<other/>");
}

// A blob whose envelope cannot be read gives no attribute object, only the
// plain failure result and the reason.
TEST(AMessageAttr, IsNotMadeFromAnEnvelopeThatCannotBeRead) {
  // The second envelope has correct markup, but byte 0x98 has no Windows-1251 character, so the
  // reason names the byte and its position.
  const struct {
    const char* why;
    std::string envelope;
    const char* reason;
  } cases[] = {
      {"not well-formed", "<message><header></message>", "XML parse error: "},
      {"a byte Windows-1251 does not define", "<message version=\"1.0\">\x98</message>",
       "byte 0x98 at position"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    MessageBlob blob;
    // The blob carries only an envelope, and SetMessageBlob accepts it although that envelope is
    // unreadable. The failure appears only when GetMessageAttr reads the envelope.
    blob.SetEnvelope(
        std::span(reinterpret_cast<const uint8_t*>(c.envelope.data()), c.envelope.size()));
    ComPtr<TVELTMessage> message = MakeComObject<TVELTMessage>();
    ASSERT_EQ(
        message->SetMessageBlob(blob.bytes().data(), static_cast<uint32_t>(blob.bytes().size())),
        S_OK);
    ComPtr<IVELTMessageAttr> attr;
    EXPECT_EQ(message->GetMessageAttr(attr.Put()), kStorageFailed);
    // On failure the out pointer stays empty; no partly built object is handed out.
    EXPECT_FALSE(attr);
    std::optional<ErrorInfo> info = GetErrorInfo();
    ASSERT_TRUE(info.has_value());
    EXPECT_THAT(info->description, HasSubstr(c.reason));
  }
}

}  // namespace
}  // namespace velt
