#include "service/translators/income_translator.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/files.h"
#include "platform/text_encoding.h"
#include "service/translators/tests/translator_test_support.h"

namespace velt {
namespace {

using testing::AttrOf;
using testing::BlobOf;
using testing::BodyOf;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using testing::FailingQueue;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::WaitUntil;
using testing::WalkAll;

// Short waits so that retries show within a test.
constexpr TTranslatorLimits kFast{std::chrono::milliseconds(100), std::chrono::milliseconds(50),
                                  std::chrono::milliseconds(200)};

class AnIncomeTranslator : public testing::TranslatorTest {
 protected:
  void Start(TNoteSigner signer = {}, TTranslatorLimits limits = kFast) {
    translator_ = std::make_unique<TIncomeTranslator>(info_, in_queue_.get(), out_queue_.get(),
                                                      storage_.get(), in_queue_list_,
                                                      std::move(signer), limits);
  }
  std::string Log() const { return testing::ReadAllFiles(translator_->log_directory()); }
  int32_t InCount() {
    ComPtr<IQueueNavigator> nav;
    EXPECT_EQ(in_queue_.As(&nav), S_OK);
    int32_t n = -1;
    EXPECT_EQ(nav->GetCount(&n), S_OK);
    return n;
  }

  // The notes in "OutQueue" that confirm `id`.
  int NotesFor(const std::string& id) {
    int n = 0;
    for (const std::string& note : WalkAll(out_queue_.get())) {
      ComPtr<IVELTMessage> m;
      EXPECT_EQ(out_queue_->GetMessage(note, m.Put()), S_OK);
      if (m && BodyOf(m.get()).find("<refer_uuid>" + id + "<") != std::string::npos) ++n;
    }
    return n;
  }

  std::unique_ptr<TIncomeTranslator> translator_;
};

TEST(ADeliveryNote, IsSixLinesEndedByCrLf) {
  EXPECT_EQ(DeliveryNoteText("01C9A2B3-0F123456-ABCD-0E10", "20240131235959"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
            "<notify datetime=\"20240131235959\">\r\n"
            "<refer_uuid>01C9A2B3-0F123456-ABCD-0E10</refer_uuid>\r\n"
            "<result>2</result>\r\n"
            "<error code=\"\"></error>\r\n"
            "</notify>\r\n");
}

TEST(QueueNames, CompareWithoutRegardToCase) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case kCases[] = {
      {"iApp_1", "IAPP_1", true},     {"iApp_1", "iApp_1", true},
      {"iПочта_1", "IпОЧТА_1", true},  // Cyrillic letters fold too
      {"iЁж_1", "iёЖ_1", true},       {"iApp_1", "iApp_2", false},
      {"iApp_1", "iApp_1x", false},  // a prefix is not equal
      {"iApp", "iApp_1", false},      {"", "", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(NamesEqualIgnoringCase(c.a, c.b), c.equal);
    EXPECT_EQ(NamesEqualIgnoringCase(c.b, c.a), c.equal);
  }
}

TEST_F(AnIncomeTranslator, MovesAMessageForAnUnregisteredApplicationIntoANewQueue) {
  Put(in_queue_.get(), {.id = "MSG-1", .recipient = {"bob", "A", "1"}});
  ComPtr<IVELTMessage> original;
  ASSERT_EQ(in_queue_->GetMessage("MSG-1", original.Put()), S_OK);
  ASSERT_THAT(IdsOf("iA_1"), IsEmpty());

  Start();
  ASSERT_TRUE(WaitUntil([&] { return InCount() == 0; }));
  EXPECT_THAT(IdsOf("iA_1"), ElementsAre("MSG-1"));
  ComPtr<IVELTMessage> moved;
  ASSERT_EQ(testing::TranslatorTest::FreshQueue("iA_1")->GetMessage("MSG-1", moved.Put()), S_OK);
  EXPECT_EQ(BlobOf(moved.get()), BlobOf(original.get()));
  EXPECT_TRUE(FileExists(StorageDir() + "/iA_1/MSG-1.5"));
  EXPECT_THAT(IdsOf("OutQueue"), IsEmpty());  // notification 0: no confirmation

  ASSERT_TRUE(
      WaitUntil([&] { return Log().find("из общей входящей очереди") != std::string::npos; }));
  EXPECT_EQ(translator_->log_directory(), home_ / "Logs/transin/");
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("| INF | "));
  EXPECT_THAT(log, HasSubstr(" Чтение сообщения MSG-1\r\n"));
  EXPECT_THAT(log, HasSubstr("| DBG | "));
  EXPECT_THAT(log, HasSubstr(" Запрос очереди  iA_1\r\n"));
  EXPECT_THAT(log, HasSubstr(" Очередь  iA_1 отсутствует. Создаеться очередь iA_1\r\n"));
  EXPECT_THAT(log, HasSubstr(" Добавление в очередь приложения сообщения MSG-1\r\n"));
  EXPECT_THAT(log, HasSubstr(" Удалено сообщение MSG-1 из общей входящей очереди  \r\n"));
  EXPECT_THAT(log, Not(HasSubstr("| ERR |")));
}

TEST_F(AnIncomeTranslator, LogsRecipientNamesFromEnvelopesAsOneLineOfUtf8) {
  // The envelope holds the name in Windows-1251; the log gets it in UTF-8.
  Put(in_queue_.get(), {.id = "CYR-1", .recipient = {"bob", "Почта", "1"}});
  ComPtr<IVELTMessage> cyrillic;
  ASSERT_EQ(in_queue_->GetMessage("CYR-1", cyrillic.Put()), S_OK);
  const std::vector<uint8_t> blob = BlobOf(cyrillic.get());
  ASSERT_NE(std::string(blob.begin(), blob.end()).find(Utf8ToCp1251("Почта")), std::string::npos);
  // A name that tries to forge a line of its own.
  Put(in_queue_.get(),
      {.id = "FORGE-1", .recipient = {"bob", "A\n12:00:00:000 | ERR |     1 | forged", "1"}});
  Start();
  ASSERT_TRUE(WaitUntil([&] {
    const std::string log = Log();
    return log.find(" Удалено сообщение CYR-1") != std::string::npos &&
           log.find("forged") != std::string::npos;
  }));
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr(" Запрос очереди  iПочта_1\r\n"));
  EXPECT_THAT(log, HasSubstr(" Запрос очереди  iA\\n12:00:00:000 | ERR |     1 | forged_1\r\n"));
  EXPECT_THAT(log, Not(HasSubstr("\n12:00:00:000")));
}

TEST_F(AnIncomeTranslator, MovesWhatArrivesWhileItWaits) {
  Put(in_queue_.get(), {.id = "EARLY-1", .recipient = {"bob", "B", "2"}});
  Start();
  ASSERT_TRUE(WaitUntil([&] { return InCount() == 0; }));
  // The first round is over and left nothing for a retry: only the commit's
  // notification through the listener on "InQueue" can start another.
  Put(in_queue_.get(), {.id = "LATE-1", .recipient = {"bob", "B", "2"}});
  Put(in_queue_.get(), {.id = "LATE-2", .recipient = {"bob", "B", "2"}});
  ASSERT_TRUE(WaitUntil([&] { return IdsOf("iB_2").size() == 3; }));
  EXPECT_TRUE(WaitUntil([&] { return InCount() == 0; }));
}

TEST_F(AnIncomeTranslator, AnswersADeliveryNoticeWithANoteToTheSender) {
  struct Case {
    uint8_t notify;
    bool note;
  };
  const Case kCases[] = {{0, false}, {1, false}, {2, true}, {3, true}};
  Start();
  for (const Case& c : kCases) {
    SCOPED_TRACE("notify " + std::to_string(c.notify));
    const std::string id = "N-" + std::to_string(c.notify);
    const TParticipantInfo sender{"alice", "AppS", "7"};
    const TParticipantInfo recipient{"bob", "A", "1"};
    const size_t notes_before = WalkAll(out_queue_.get()).size();
    Put(in_queue_.get(),
        {.id = id, .priority = 7, .notify = c.notify, .sender = sender, .recipient = recipient});
    ASSERT_TRUE(WaitUntil([&] { return InCount() == 0; }));
    std::vector<std::string> notes = WalkAll(out_queue_.get());
    if (!c.note) {
      EXPECT_EQ(notes.size(), notes_before);
      continue;
    }
    ASSERT_EQ(notes.size(), notes_before + 1);
    ComPtr<IVELTMessage> note;
    for (const std::string& n : notes) {
      ComPtr<IVELTMessage> m;
      ASSERT_EQ(out_queue_->GetMessage(n, m.Put()), S_OK);
      if (BodyOf(m.get()).find("<refer_uuid>" + id + "</refer_uuid>") != std::string::npos)
        note = m;
    }
    ASSERT_TRUE(note) << "no note names " << id;
    ComPtr<IVELTMessageAttr> attr = AttrOf(note.get());
    TParticipantInfo note_sender, note_recipient;
    ASSERT_EQ(attr->GetMsgSender(&note_sender), S_OK);
    ASSERT_EQ(attr->GetMsgRecipient(&note_recipient), S_OK);
    EXPECT_EQ(note_recipient, sender);
    EXPECT_EQ(note_sender, recipient);
    uint8_t notify = 9, priority = 0;
    attr->GetMsgNotify(&notify);
    attr->GetMsgPriority(&priority);
    EXPECT_EQ(notify, 0);
    EXPECT_EQ(priority, 7);
    TDocInfo doc;
    ASSERT_EQ(attr->GetDocInfo(&doc), S_OK);
    EXPECT_EQ(doc, (TDocInfo{"2", "velt-note", "1", 0, 0, 0}));  // not signed: says so
    std::string route;
    ASSERT_EQ(attr->GetMsgRoute(&route), S_OK);
    EXPECT_THAT(route,
                ContainsRegex(std::string("^") + testing::kTestDSName + "\\|[0-9]{14}\r\n$"));
    const std::string body = BodyOf(note.get());
    const std::string datetime = body.substr(body.find("datetime=\"") + 10, 14);
    EXPECT_THAT(datetime, ContainsRegex("^[0-9]{14}$"));
    EXPECT_EQ(body, DeliveryNoteText(id, datetime));
    EXPECT_THAT(Log(), HasSubstr(" Формирование подтверждения на сообщение :" + id + "\r\n"));
    // The confirmed message still reached its application.
    EXPECT_THAT(IdsOf("iA_1"), ::testing::Contains(id));
  }
}

TEST_F(AnIncomeTranslator, SignsTheNoteWhenItHasASigner) {
  Put(in_queue_.get(), {.id = "SIG-1", .notify = 2});
  Start([](std::span<const uint8_t> text) {
    std::string signed_body = "S:";
    signed_body.append(text.begin(), text.end());
    return std::vector<uint8_t>(signed_body.begin(), signed_body.end());
  });
  ASSERT_TRUE(WaitUntil([&] { return WalkAll(out_queue_.get()).size() == 1; }));
  ComPtr<IVELTMessage> note;
  ASSERT_EQ(out_queue_->GetMessage(WalkAll(out_queue_.get())[0], note.Put()), S_OK);
  const std::string body = BodyOf(note.get());
  EXPECT_EQ(body.substr(0, 2), "S:");
  EXPECT_THAT(body, HasSubstr("<refer_uuid>SIG-1</refer_uuid>\r\n"));
  TDocInfo doc;
  ASSERT_EQ(AttrOf(note.get())->GetDocInfo(&doc), S_OK);
  EXPECT_EQ(doc.Signed, 1);
  EXPECT_EQ(doc.DocType, "velt-note");
}

TEST_F(AnIncomeTranslator, DeliversIntoARegisteredQueueFoundRegardlessOfCase) {
  ComPtr<IMsgQueue> registered = OpenOrCreate("iApp_1");
  Start();
  translator_->AddAppQueue(registered.get());
  EXPECT_EQ(translator_->FindAppQueue("IAPP_1"), registered);
  EXPECT_EQ(translator_->FindAppQueue("iapp_1"), registered);
  EXPECT_FALSE(translator_->FindAppQueue("iApp_2"));

  Put(in_queue_.get(), {.id = "REG-1", .recipient = {"bob", "APP", "1"}});
  ASSERT_TRUE(WaitUntil([&] { return InCount() == 0; }));
  // Put through the registered object itself: its own list shows the
  // message, which a queue object opened elsewhere would not.
  EXPECT_THAT(WalkAll(registered.get()), ElementsAre("REG-1"));
  EXPECT_THAT(Log(), Not(HasSubstr(" Запрос очереди ")));

  // Removal compares exactly.
  translator_->RemoveAppQueue("IAPP_1");
  EXPECT_EQ(translator_->FindAppQueue("iApp_1"), registered);
  translator_->RemoveAppQueue("iApp_1");
  EXPECT_FALSE(translator_->FindAppQueue("iApp_1"));
}

TEST_F(AnIncomeTranslator, LeavesAMessageItCannotStoreAndMovesTheOnesBehindIt) {
  // The storage hands out a queue "iBad_1" whose puts fail.
  auto failing = MakeComObject<FailingQueue>(OpenOrCreate("iBad_1"));
  failing->fail_all = true;
  auto storage = MakeComObject<testing::SubstitutingStorage>(storage_);
  storage->Substitute("iBad_1", failing);
  storage_ = storage;
  // The failing message sorts first (higher priority).
  Put(in_queue_.get(), {.id = "BAD-1", .priority = 9, .recipient = {"bob", "Bad", "1"}});
  Put(in_queue_.get(), {.id = "OK-1", .recipient = {"bob", "A", "1"}});
  Put(in_queue_.get(), {.id = "OK-2", .recipient = {"bob", "A", "1"}});
  ASSERT_THAT(WalkAll(in_queue_.get()), ElementsAre("BAD-1", "OK-1", "OK-2"));
  Start();

  ASSERT_TRUE(
      WaitUntil([&] { return Log().find(" Удалено сообщение OK-2") != std::string::npos; }));
  EXPECT_THAT(IdsOf("iA_1"), ElementsAre("OK-1", "OK-2"));
  EXPECT_THAT(WalkAll(in_queue_.get()), ElementsAre("BAD-1"));
  EXPECT_TRUE(FileExists(StorageDir() + "/InQueue/BAD-1.9"));
  EXPECT_THAT(IdsOf("iBad_1"), IsEmpty());
  EXPECT_THAT(Log(), ContainsRegex("\\| ERR \\| [ 0-9]+\\| Ошибка AddMessage: КОД = 80004005\r\n"));
  // One walk moved the two behind it before BAD-1 was tried again.
  const std::string log = Log();
  const size_t first_try = log.find(" Чтение сообщения BAD-1");
  EXPECT_LT(log.find(" Удалено сообщение OK-2"),
            log.find(" Чтение сообщения BAD-1", first_try + 1));

  // Retried without a signal once the queue takes it again.
  failing->StopFailing();
  ASSERT_TRUE(WaitUntil([&] { return InCount() == 0; })) << Log();
  EXPECT_THAT(IdsOf("iBad_1"), ElementsAre("BAD-1"));
}

// The delivered record's appends, "<state> <id>" in file order.
std::vector<std::string> RecordedStates(const std::string& home) {
  std::vector<std::string> states;
  const std::string data = ReadFile(home + "/Delivered/delivered.0");
  for (size_t at = 16; at + 64 <= data.size(); at += 64) {
    const auto length = static_cast<uint8_t>(data[at + 1]);
    states.push_back(data.substr(at, 1) + " " + data.substr(at + 2, length));
  }
  return states;
}

// A backlog for one application queue goes in as a batch: every message of
// it staged and recorded (one flush, one record fsync) before any is
// published, then each finished. Another queue's message ends the batch.
TEST_F(AnIncomeTranslator, PutsConsecutiveMessagesForOneQueueAsOneBatch) {
  for (const char* id : {"A-1", "A-2", "B-1", "A-3"})
    Put(in_queue_.get(), {.id = id, .recipient = {"bob", id[0] == 'A' ? "A" : "B", "1"}});
  ASSERT_THAT(WalkAll(in_queue_.get()), ElementsAre("A-1", "A-2", "B-1", "A-3"));
  Start();
  ASSERT_TRUE(WaitUntil([&] { return InCount() == 0; }));
  EXPECT_THAT(IdsOf("iA_1"), ElementsAre("A-1", "A-2", "A-3"));
  EXPECT_THAT(IdsOf("iB_1"), ElementsAre("B-1"));
  EXPECT_THAT(RecordedStates(home_.path()),
              ElementsAre("P A-1", "P A-2", "C A-1", "C A-2", "P B-1", "C B-1", "P A-3", "C A-3"));
  EXPECT_THAT(Log(), Not(HasSubstr("| ERR |")));
}

TEST_F(AnIncomeTranslator, SkipsAMessageItCannotLoad) {
  Put(in_queue_.get(), {.id = "GOOD-1", .recipient = {"bob", "A", "1"}});
  // A truncated blob and one with a changed body byte, listed by a freshly
  // opened "InQueue".
  WriteFileAtomically(StorageDir() + "/InQueue/TORN-1.9", std::string("short"));
  Put(OpenOrCreate("scratch").get(), {.id = "FLIPPED-1", .body = "a body of some length"});
  std::string flipped = ReadFile(StorageDir() + "/scratch/FLIPPED-1.5");
  flipped[3] ^= 0x01;
  WriteFileAtomically(StorageDir() + "/InQueue/FLIPPED-1.9", flipped);
  in_queue_ = FreshQueue("InQueue");
  ASSERT_THAT(WalkAll(in_queue_.get()), ElementsAre("TORN-1", "FLIPPED-1", "GOOD-1"));
  Start();
  ASSERT_TRUE(
      WaitUntil([&] { return Log().find(" Удалено сообщение GOOD-1") != std::string::npos; }));
  EXPECT_THAT(IdsOf("iA_1"), ElementsAre("GOOD-1"));
  EXPECT_THAT(WalkAll(in_queue_.get()), ElementsAre("TORN-1", "FLIPPED-1"));
  EXPECT_THAT(Log(), ContainsRegex("\\| ERR \\| .*Ошибка GetMessage TORN-1: КОД = 8004040"));
  EXPECT_THAT(Log(), ContainsRegex("\\| ERR \\| .*Ошибка GetMessage FLIPPED-1: КОД = 8004040a"));
}

TEST_F(AnIncomeTranslator, DropsAMessageDeliveredAgainAfterItsApplicationTookIt) {
  const testing::TestMessage kMessage{.id = "TWICE-1", .notify = 2};
  Start();
  Put(in_queue_.get(), kMessage);
  ASSERT_TRUE(WaitUntil([&] { return InCount() == 0; }));
  ASSERT_THAT(IdsOf("iA_1"), ElementsAre("TWICE-1"));
  ASSERT_EQ(NotesFor("TWICE-1"), 1);
  ComPtr<IMsgQueue> app = OpenOrCreate("iA_1");
  std::string transaction;
  ASSERT_EQ(app->RemoveMessage("TWICE-1", &transaction), S_OK);
  ASSERT_EQ(app->Commit(transaction), S_OK);

  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "after a restart" : "while running");
    if (restart) {
      translator_.reset();
      Start();
    }
    Put(in_queue_.get(), kMessage);
    ASSERT_TRUE(WaitUntil([&] { return InCount() == 0; }));
    EXPECT_THAT(IdsOf("iA_1"), IsEmpty());
    EXPECT_EQ(NotesFor("TWICE-1"), 1);
  }
  EXPECT_THAT(Log(),
              ContainsRegex("\\| INF \\| .* Повторно получено доставленное сообщение TWICE-1"));
}

// A crash after the record said "staged" and before it said more: the staged
// file tells whether the application's queue ever showed the message, and
// so whether the application may already have taken it.
TEST_F(AnIncomeTranslator, AfterACrashPutsAStagedMessageAgainOnlyIfItWasNeverPublished) {
  struct Case {
    const char* what;
    std::string id;
    bool staged_file_left;  // false: published, and the application took it
    size_t copies_expected;
  };
  const Case kCases[] = {
      {"crashed before publishing", "STAGED-1", true, 1},
      {"crashed after publishing", "STAGED-2", false, 0},
  };
  const std::string app_dir = StorageDir() + "/iA_1";
  OpenOrCreate("iA_1");
  for (const Case& c : kCases) {
    const testing::TestMessage message{.id = c.id, .notify = 2};
    TDeliveredRecord(home_ / "Delivered").Add(c.id, TDeliveredRecord::State::kStaged, true);
    if (c.staged_file_left) {
      Put(OpenOrCreate("scratch").get(), message);
      std::filesystem::copy_file(StorageDir() + "/scratch/" + c.id + ".5",
                                 app_dir + "/.staged." + c.id + ".5");
    }
    Put(in_queue_.get(), message);
  }
  Start();
  ASSERT_TRUE(WaitUntil([&] { return InCount() == 0; }));
  const std::vector<std::string> in_app = IdsOf("iA_1");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(std::count(in_app.begin(), in_app.end(), c.id), c.copies_expected);
    EXPECT_EQ(NotesFor(c.id), 1);
    EXPECT_FALSE(std::filesystem::exists(app_dir + "/.staged." + c.id + ".5"));
  }
}

}  // namespace
}  // namespace velt
