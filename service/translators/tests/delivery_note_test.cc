#include "service/translators/delivery_note.h"

#include <pugixml.hpp>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/error.h"
#include "service/translators/tests/translator_test_support.h"

namespace velt {
namespace {

using testing::AttrOf;
using testing::BodyOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

std::vector<std::string> CrLfLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t pos; (pos = text.find("\r\n", start)) != std::string::npos; start = pos + 2)
    lines.push_back(text.substr(start, pos - start));
  EXPECT_EQ(start, text.size()) << "text after the last CR LF";
  return lines;
}

TEST(ADeliveryNote, SaysNotDeliveredWithACodeAndAText) {
  EXPECT_EQ(DeliveryNoteText({.refer_id = "01C9A2B3-0F123456-ABCD-0E10",
                              .datetime = "20240131235959",
                              .result = kNoteNotDelivered,
                              .error_code = "1028",
                              .error_text = "Узел отверг сообщение"}),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
            "<notify datetime=\"20240131235959\">\r\n"
            "<refer_uuid>01C9A2B3-0F123456-ABCD-0E10</refer_uuid>\r\n"
            "<result>0</result>\r\n"
            "<error code=\"1028\">Узел отверг сообщение</error>\r\n"
            "</notify>\r\n");
}

// Every note of one message carries one identifier, which keeps the
// message's time part and is of the system's form; other forms get none.
TEST(ADeliveryNote, HasOneIdentifierPerMessage) {
  struct Case {
    std::string id;
    std::string note_id;
  };
  const Case kCases[] = {
      {"01C9A2B3-0F123456-ABCD-0E10", "01C9A2B3-0F123456-5432-F1EF"},
      {"9BE8B318-6C3FD909-6B41-2E7B", "9BE8B318-6C3FD909-94BE-D184"},
      {"01C9A2B3-0F123456-abcd-0E10", ""},  // lower case is not the system's form
      {"{01C9A2B3-0F12-3456-ABCD-0E10ABCDEF01}", ""},
      {"01C9A2B3-0F123456-ABCD0E10", ""},
      {"01C9A2B3-0F123456-ABCD-0E1", ""},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(NoteIdentifier(c.id), c.note_id);
  }
}

// Whatever the texts hold, the note stays six lines of XML that gives the
// texts back (with U+FFFD for what XML cannot carry).
TEST(ADeliveryNote, EscapesItsTextsForXml) {
  struct Case {
    std::string value;
    std::string escaped;  // as it stands in the note
    std::string parsed;   // as an XML reader gives it back
  };
  const Case kCases[] = {
      {"01C9A2B3-0F123456-ABCD-0E10", "01C9A2B3-0F123456-ABCD-0E10", "01C9A2B3-0F123456-ABCD-0E10"},
      {"a<b>&c", "a&lt;b&gt;&amp;c", "a<b>&c"},
      {"\"quoted\" 'single'", "&quot;quoted&quot; 'single'", "\"quoted\" 'single'"},
      {"</refer_uuid><result>2</result>", "&lt;/refer_uuid&gt;&lt;result&gt;2&lt;/result&gt;",
       "</refer_uuid><result>2</result>"},
      {"line\r\nnext\tcol", "line&#13;&#10;next&#9;col", "line\r\nnext\tcol"},
      {"Ошибка ✓", "Ошибка ✓", "Ошибка ✓"},
      {"bel\a nul-less \x1F", "bel\xEF\xBF\xBD nul-less \xEF\xBF\xBD",
       "bel\xEF\xBF\xBD nul-less \xEF\xBF\xBD"},
      {"cp1251 \xCE\xF8", "cp1251 \xEF\xBF\xBD\xEF\xBF\xBD", "cp1251 \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"nonchar \xEF\xBF\xBF", "nonchar \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "nonchar \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.escaped);
    const std::string text = DeliveryNoteText({.refer_id = c.value,
                                               .datetime = c.value,
                                               .result = kNoteNotDelivered,
                                               .error_code = c.value,
                                               .error_text = c.value});
    const std::vector<std::string> lines = CrLfLines(text);
    ASSERT_EQ(lines.size(), 6u) << text;
    EXPECT_EQ(lines[1], "<notify datetime=\"" + c.escaped + "\">");
    EXPECT_EQ(lines[2], "<refer_uuid>" + c.escaped + "</refer_uuid>");
    EXPECT_EQ(lines[4], "<error code=\"" + c.escaped + "\">" + c.escaped + "</error>");

    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(text.c_str(), pugi::parse_default | pugi::parse_declaration));
    pugi::xml_node notify = doc.child("notify");
    EXPECT_EQ(notify.attribute("datetime").value(), c.parsed);
    EXPECT_EQ(std::string(notify.child("refer_uuid").child_value()), c.parsed);
    EXPECT_EQ(std::string(notify.child("result").child_value()), "0");
    EXPECT_EQ(notify.child("error").attribute("code").value(), c.parsed);
    EXPECT_EQ(std::string(notify.child("error").child_value()), c.parsed);
  }
}

class BuildingADeliveryNote : public testing::TranslatorTest {
 protected:
  // An original message from alice's AppS to bob's A with priority 7.
  ComPtr<IVELTMessageAttr> Original() {
    ComPtr<IVELTMessage> m;
    EXPECT_EQ(out_queue_->CreateMessage(m.Put()), S_OK);
    ComPtr<IVELTMessageAttr> attr = AttrOf(m.get());
    EXPECT_EQ(attr->SetMsgPriority(7), S_OK);
    EXPECT_EQ(attr->SetMsgSender(kSender), S_OK);
    EXPECT_EQ(attr->SetMsgRecipient(kRecipient), S_OK);
    return attr;
  }

  const TParticipantInfo kSender{"alice", "AppS", "7"};
  const TParticipantInfo kRecipient{"bob", "A", "1"};
};

TEST_F(BuildingADeliveryNote, TakesTheIdentifierItIsGivenOrMakesAFreshOne) {
  const std::string given = "01C9A2B3-0F123456-5432-F1EF";
  std::string id;
  ASSERT_EQ(
      AttrOf(BuildDeliveryNote(in_queue_.get(), Original().get(), "t", "SVC", {}, given).get())
          ->GetMsgUUID(&id),
      S_OK);
  EXPECT_EQ(id, given);
  std::string fresh1, fresh2;
  AttrOf(BuildDeliveryNote(in_queue_.get(), Original().get(), "t", "SVC", {}).get())
      ->GetMsgUUID(&fresh1);
  AttrOf(BuildDeliveryNote(in_queue_.get(), Original().get(), "t", "SVC", {}).get())
      ->GetMsgUUID(&fresh2);
  EXPECT_THAT(fresh1, ::testing::MatchesRegex("[0-9A-F]{8}-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}"));
  EXPECT_NE(fresh1, fresh2);
}

TEST_F(BuildingADeliveryNote, AnswersTheSenderFromTheRecipient) {
  const std::string text = DeliveryNoteText({.refer_id = "OUT-1",
                                             .datetime = "20240131235959",
                                             .result = kNoteNotDelivered,
                                             .error_code = "1028",
                                             .error_text = "отказ"});
  struct Case {
    const char* why;
    TNoteSigner signer;
    std::string body;
    uint8_t is_signed;
  };
  const Case kCases[] = {
      {"no signer", {}, text, 0},
      {"a signer",
       [](std::span<const uint8_t> plain) {
         std::vector<uint8_t> out{'S', ':'};
         out.insert(out.end(), plain.begin(), plain.end());
         return out;
       },
       "S:" + text, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    ComPtr<IVELTMessage> note =
        BuildDeliveryNote(in_queue_.get(), Original().get(), text, "C=KZ;O=TEST;CN=SVC", c.signer);
    ASSERT_TRUE(note);
    ComPtr<IVELTMessageAttr> attr = AttrOf(note.get());
    TParticipantInfo sender, recipient;
    ASSERT_EQ(attr->GetMsgSender(&sender), S_OK);
    ASSERT_EQ(attr->GetMsgRecipient(&recipient), S_OK);
    EXPECT_EQ(recipient, kSender);
    EXPECT_EQ(sender, kRecipient);
    uint8_t notify = 9, priority = 0;
    ASSERT_EQ(attr->GetMsgNotify(&notify), S_OK);
    ASSERT_EQ(attr->GetMsgPriority(&priority), S_OK);
    EXPECT_EQ(notify, 0);
    EXPECT_EQ(priority, 7);
    TDocInfo doc;
    ASSERT_EQ(attr->GetDocInfo(&doc), S_OK);
    EXPECT_EQ(doc, (TDocInfo{"2", "velt-note", "1", c.is_signed, 0, 0}));
    std::string route;
    ASSERT_EQ(attr->GetMsgRoute(&route), S_OK);
    EXPECT_THAT(route, ContainsRegex("^C=KZ;O=TEST;CN=SVC\\|[0-9]{14}\r\n$"));
    std::string id;
    ASSERT_EQ(attr->GetMsgUUID(&id), S_OK);
    EXPECT_THAT(id, ContainsRegex("^[0-9A-F]{8}-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}$"));
    EXPECT_EQ(BodyOf(note.get()), c.body);
  }
  // Made, not put: the queue it was made through holds nothing.
  EXPECT_TRUE(testing::WalkAll(in_queue_.get()).empty());
}

TEST_F(BuildingADeliveryNote, FailsWithTheStoragesText) {
  auto failing = MakeComObject<testing::FailingQueue>(in_queue_);
  failing->fail_create = true;
  try {
    BuildDeliveryNote(failing.get(), Original().get(), "text", "DS", {});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("CreateMessage"));
    EXPECT_THAT(e.what(), HasSubstr(testing::FailingQueue::kCreateFailure));
  }
}

}  // namespace
}  // namespace velt
