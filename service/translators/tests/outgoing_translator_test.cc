/*
 * Tests TOutgoingTranslator against a real storage in a temporary home, with the translator
 * running on its own thread. Each test fills application queues (or damages their files) first,
 * then calls Start, then polls the out queue, the queues on disk and the log text with WaitUntil
 * until the expected state appears. IdsOf opens a fresh storage object, so it shows what is
 * committed on disk rather than what the fixture's objects hold. Log rereads the whole log
 * directory on each call, so checks on it are repeated until the lines they need have been
 * written.
 */
#include "service/translators/outgoing_translator.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/files.h"
#include "service/translators/tests/translator_test_support.h"
#include "testing/blobs.h"

namespace velt {
namespace {

using testing::BlobOf;
using ::testing::ElementsAre;
using testing::FailingQueue;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using testing::WaitUntil;
using testing::WalkAll;

// Limits in the tens to hundreds of milliseconds instead of the second-long defaults, so that
// rounds and retries fit well within the polling of WaitUntil.
constexpr TTranslatorLimits kFast{std::chrono::milliseconds(100), std::chrono::milliseconds(50),
                                  std::chrono::milliseconds(200)};

class AnOutgoingTranslator : public testing::TranslatorTest {
 protected:
  // Constructing the translator starts it: the tests poll right after this call. A null out_queue
  // means the fixture's real OutQueue; passing a FailingQueue makes puts fail on demand.
  void Start(IMsgQueue* out_queue = nullptr, TTranslatorLimits limits = kFast) {
    translator_ = std::make_unique<TOutgoingTranslator>(
        info_, out_queue != nullptr ? out_queue : out_queue_.get(), factory_.get(), limits);
  }
  std::string Log() const { return testing::ReadAllFiles(translator_->log_directory()); }

  std::unique_ptr<TOutgoingTranslator> translator_;
};

TEST_F(AnOutgoingTranslator, EmptiesTheApplicationQueuesIntoOutQueueInOneRound) {
  ComPtr<IMsgQueue> x = OpenOrCreate("oX_1");
  for (const char* id : {"X-1", "X-2", "X-3"}) Put(x.get(), {.id = id});
  Put(OpenOrCreate("oops").get(), {.id = "OOPS-1"});
  Put(OpenOrCreate("o").get(), {.id = "O-1"});          // one character: not an application's
  Put(OpenOrCreate("iA_1").get(), {.id = "IN-1"});      // an incoming queue
  Put(OpenOrCreate("Other").get(), {.id = "OTHER-1"});  // upper-case "O"
  ComPtr<IVELTMessage> original;
  // Taken before Start so the blob can be compared after the move: the message in OutQueue must be
  // byte-for-byte the application's.
  ASSERT_EQ(x->GetMessage("X-2", original.Put()), S_OK);

  Start();
  ASSERT_TRUE(WaitUntil([&] { return WalkAll(out_queue_.get()).size() == 4; }));
  EXPECT_THAT(WalkAll(out_queue_.get()), UnorderedElementsAre("X-1", "X-2", "X-3", "OOPS-1"));
  ComPtr<IVELTMessage> moved;
  ASSERT_EQ(out_queue_->GetMessage("X-2", moved.Put()), S_OK);
  EXPECT_EQ(BlobOf(moved.get()), BlobOf(original.get()));
  // Removal from the application queue is a separate step after the put, so a message can be in
  // OutQueue while it is still in oX_1; hence its own wait.
  ASSERT_TRUE(WaitUntil([&] { return IdsOf("oX_1").empty() && IdsOf("oops").empty(); }));
  EXPECT_THAT(IdsOf("o"), ElementsAre("O-1"));
  EXPECT_THAT(IdsOf("iA_1"), ElementsAre("IN-1"));
  EXPECT_THAT(IdsOf("Other"), ElementsAre("OTHER-1"));

  // The lines of a message follow its move; the queues go in the storage's order.
  ASSERT_TRUE(WaitUntil([&] {
    // The removal line is the last line written for a message, so once all four are present, the
    // log checks below are not racing the translator.
    const std::string log = Log();
    for (const char* id : {"X-1", "X-2", "X-3", "OOPS-1"}) {
      if (log.find(std::string("Удалена из очереди приложения сообщение ") + id) ==
          std::string::npos)
        return false;
    }
    return true;
  }));
  EXPECT_EQ(translator_->log_directory(), home_ / "Logs/transout/");
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("| INF | "));
  EXPECT_THAT(log, HasSubstr(" Запущен обработчик входящих очередей приложения\r\n"));
  // OutQueue, InQueue, oX_1, oops, o, iA_1, Other.
  EXPECT_THAT(log, HasSubstr(" Количество входящих очередей приложений 7\r\n"));
  // One round.
  EXPECT_EQ(testing::Occurrences(log, " Количество входящих очередей приложений "), 1u);
  EXPECT_THAT(log, HasSubstr(" Запрос очереди oX_1\r\n"));
  EXPECT_THAT(log, HasSubstr(" Обработка  очереди oX_1 количество сообщени 3\r\n"));
  EXPECT_THAT(log, HasSubstr(" Взято из очереди приложения сообщение X-2\r\n"));
  EXPECT_THAT(log, HasSubstr(" Добавлена в исходящую очередь сообщение X-2\r\n"));
  EXPECT_THAT(log, HasSubstr(" Удалена из очереди приложения сообщение X-2\r\n"));
  EXPECT_THAT(log, Not(HasSubstr(" Запрос очереди o\r\n")));
  EXPECT_THAT(log, Not(HasSubstr(" Запрос очереди OutQueue")));
  EXPECT_THAT(log, Not(HasSubstr("| ERR |")));
}

TEST_F(AnOutgoingTranslator, StartsARoundWhenItsListenerHearsOfAMessage) {
  ComPtr<IMsgQueue> app = OpenOrCreate("oA_1");
  Start();
  // As the delivery object does at registration.
  ASSERT_EQ(app->Advise(translator_->handler()), S_OK);
  // The first round has seen oA_1 empty; only a signal starts another.
  ASSERT_TRUE(WaitUntil([&] {
    // Waiting until the first round has reported zero messages in oA_1 ensures the move of A-1
    // below comes from the signal, not from that first round.
    return Log().find(" Обработка  очереди oA_1 количество сообщени 0") != std::string::npos;
  }));
  Put(app.get(), {.id = "A-1"});
  ASSERT_TRUE(WaitUntil([&] { return WalkAll(out_queue_.get()).size() == 1; }));
  EXPECT_THAT(WalkAll(out_queue_.get()), ElementsAre("A-1"));
  EXPECT_TRUE(WaitUntil([&] { return IdsOf("oA_1").empty(); }));
  // The queue still holds the listener of a translator that is gone: the
  // listener stays alive and does nothing.
  ComPtr<IQueueNotify> handler(translator_->handler());
  // Destroys the translator while the queue still holds its listener. The Put below notifies that
  // listener, A-2 must stay in oA_1, and Unadvise must still succeed.
  translator_.reset();
  Put(app.get(), {.id = "A-2"});
  EXPECT_EQ(app->Unadvise(handler.get()), S_OK);
  EXPECT_THAT(IdsOf("oA_1"), ElementsAre("A-2"));
}

TEST_F(AnOutgoingTranslator, LeavesAMessageItCannotPutAndMovesTheOnesBehindIt) {
  // Wraps the real OutQueue: puts that are let through land in out_queue_, which WalkAll reads
  // directly.
  auto failing_out = MakeComObject<FailingQueue>(out_queue_);
  failing_out->FailFor("STUCK-1");
  ComPtr<IMsgQueue> x = OpenOrCreate("oX_1");
  // Priority 9 puts STUCK-1 ahead of the others in the walk, and the file on disk is named after
  // the id and the priority (STUCK-1.9).
  Put(x.get(), {.id = "STUCK-1", .priority = 9});  // sorts first
  Put(x.get(), {.id = "NEXT-1"});
  Put(x.get(), {.id = "NEXT-2"});
  Start(failing_out.get());

  ASSERT_TRUE(WaitUntil([&] {
    return Log().find("Удалена из очереди приложения сообщение NEXT-2") != std::string::npos;
  }));
  EXPECT_THAT(WalkAll(out_queue_.get()), UnorderedElementsAre("NEXT-1", "NEXT-2"));
  EXPECT_THAT(IdsOf("oX_1"), ElementsAre("STUCK-1"));
  EXPECT_TRUE(FileExists(StorageDir() + "/oX_1/STUCK-1.9"));
  EXPECT_THAT(Log(), HasSubstr("| ERR | "));
  // 80004005 is the hexadecimal code of E_FAIL, which FailingQueue returns.
  EXPECT_THAT(Log(), HasSubstr("Ошибка AddMessage : КОД = 80004005\r\n"));
  // One walk moved the two behind it before STUCK-1 was tried again.
  const std::string log = Log();
  // The second log mention of STUCK-1 marks its retry. NEXT-2's removal must come before it, so a
  // failed put does not end the walk over the queue.
  const size_t first_try = log.find("сообщение STUCK-1");
  EXPECT_LT(log.find(" Удалена из очереди приложения сообщение NEXT-2"),
            log.find("сообщение STUCK-1", first_try + 1));

  // Retried without a signal once the put succeeds.
  failing_out->StopFailing();
  ASSERT_TRUE(WaitUntil([&] { return IdsOf("oX_1").empty(); })) << Log();
  EXPECT_THAT(WalkAll(out_queue_.get()), UnorderedElementsAre("STUCK-1", "NEXT-1", "NEXT-2"));
}

TEST_F(AnOutgoingTranslator, SetsAsideTheFilesThatCanNeverBeSentInsteadOfMovingThem) {
  ComPtr<IMsgQueue> x = OpenOrCreate("oX_1");
  Put(x.get(), {.id = "GOOD-1"});
  // Empty recipients make a message that can never be sent. It goes to OutRejected, and a notice
  // of it reaches InQueue (checked at the end).
  Put(x.get(), {.id = "NOBODY-1", .notify = 2, .recipient = {"", "", ""}});
  struct Damage {
    const char* id;
    const char* why;
    std::function<std::string(std::string)> blob;  // of the committed file
  };
  const Damage damages[] = {
      {"CRC-1", "one byte of the body changed",
       [](std::string b) {
         // Flips the lowest bit of the first byte, so the size is kept but the checksum no longer
         // matches.
         b[0] ^= 1;
         return b;
       }},
      {"NOXML-1", "an envelope that is not XML",
       [](std::string) { return testing::WholeBlob("body", "<message><header>"); }},
      {"SHORT-1", "shorter than a trailer", [](std::string) { return std::string("short"); }},
      {"BARE-1", "no envelope at all", [](std::string) { return testing::WholeBlob("body", ""); }},
  };
  for (const Damage& d : damages) {
    Put(x.get(), {.id = d.id});
    // Each damaged message is committed normally first and then its file is overwritten, so the
    // storage lists it but the translator reads the damaged bytes.
    const std::string path = StorageDir() + "/oX_1/" + d.id + ".5";
    WriteFileAtomically(path, d.blob(ReadFile(path)));
  }
  Start();

  ASSERT_TRUE(WaitUntil([&] { return IdsOf("oX_1").empty(); })) << Log();
  EXPECT_THAT(WalkAll(out_queue_.get()), ElementsAre("GOOD-1"));
  EXPECT_THAT(IdsOf("OutRejected"),
              UnorderedElementsAre("NOBODY-1", "CRC-1", "NOXML-1", "SHORT-1", "BARE-1"));
  const std::string log = Log();
  EXPECT_EQ(testing::Occurrences(log, "не может быть отправлено, перемещено в очередь OutRejected"),
            5u)
      << log;
  EXPECT_THAT(log, HasSubstr("CRC-1 не может быть отправлено, перемещено в очередь OutRejected: "
                             "контрольная сумма файла сообщения не совпадает"));
  EXPECT_THAT(log, HasSubstr("NOBODY-1 не может быть отправлено, перемещено в очередь "
                             "OutRejected: сообщение без получателя"));
  // The sender who asked hears of it.
  ASSERT_TRUE(WaitUntil([&] { return IdsOf("InQueue").size() == 1; })) << Log();
}

TEST_F(AnOutgoingTranslator, SaysOnceWhyItCannotSetAMessageAsideAndMovesItWhenItCan) {
  // A file stands where the dead-letter queue would be made.
  const std::string blocker = StorageDir() + "/OutRejected";
  // A plain file at the path where the OutRejected queue would be created makes creating that
  // queue fail.
  WriteFileAtomically(blocker, std::string_view("not a queue"));
  ComPtr<IMsgQueue> x = OpenOrCreate("oX_1");
  Put(x.get(), {.id = "CRC-1"});
  const std::string path = StorageDir() + "/oX_1/CRC-1.5";
  std::string damaged = ReadFile(path);
  damaged[0] ^= 1;
  WriteFileAtomically(path, damaged);
  Start();

  // Rounds go on (the message is retried), the reason is said once.
  ASSERT_TRUE(WaitUntil([&] {
    // Three rounds give the translator at least two more tries at CRC-1, so a reason logged on
    // every try would show more than once.
    return testing::Occurrences(Log(), " Количество входящих очередей приложений ") >= 3;
  })) << Log();
  const std::string log = Log();
  EXPECT_EQ(testing::Occurrences(log,
                                 "CRC-1 не может быть отправлено (контрольная сумма файла "
                                 "сообщения не совпадает) и не перемещено в очередь "
                                 "OutRejected"),
            1u)
      << log;
  EXPECT_THAT(IdsOf("oX_1"), ElementsAre("CRC-1"));
  EXPECT_THAT(WalkAll(out_queue_.get()), IsEmpty());

  // Once the file is gone, a later round can create OutRejected and move CRC-1 into it.
  std::filesystem::remove(blocker);
  ASSERT_TRUE(WaitUntil([&] { return IdsOf("OutRejected") == std::vector<std::string>{"CRC-1"}; }))
      << Log();
  EXPECT_THAT(IdsOf("oX_1"), IsEmpty());
}

TEST_F(AnOutgoingTranslator, OutlivesAMissingStorageAndRetries) {
  // A DS name for which no storage exists yet, so the first round fails to open it.
  info_.SetDSName("C=KZ;O=TEST;CN=NOT_YET");
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Log().find(" Ошибка: ") != std::string::npos; }));
  EXPECT_THAT(Log(), HasSubstr(" Ошибка при запросе  хранилища C=KZ;O=TEST;CN=NOT_YET Код ошибки  "
                               "= 80040405 \r\n"));
  EXPECT_TRUE(translator_->running());

  // The storage appears, whole, with a message waiting: a later retry finds it.
  const std::string staging = home_ / "staging";
  // The storage is built in a separate directory and renamed into the home only when it is
  // complete, so a retry never opens it half-made.
  MakeDirectories(staging);
  const std::vector<StorageParam> at_staging{StorageParam(staging)};
  ASSERT_EQ(factory_->CreateStorage(0, "C=KZ;O=TEST;CN=NOT_YET", at_staging), S_OK);
  {
    ComPtr<IQueueStorage> late;
    ASSERT_EQ(factory_->OpenStorage(0, "C=KZ;O=TEST;CN=NOT_YET", at_staging, late.Put()), S_OK);
    std::string t;
    ASSERT_EQ(late->CreateQueue("oL_1", &t), S_OK);
    ASSERT_EQ(late->Commit(t), S_OK);
    ComPtr<IMsgQueue> app;
    ASSERT_EQ(late->OpenQueue("oL_1", app.Put()), S_OK);
    Put(app.get(), {.id = "L-1"});
  }
  // The rename puts the storage where the translator looks for it; only a later retry can find
  // L-1.
  std::filesystem::rename(staging + "/C=KZ;O=TEST;CN=NOT_YET", home_ / "C=KZ;O=TEST;CN=NOT_YET");
  ASSERT_TRUE(WaitUntil([&] { return WalkAll(out_queue_.get()).size() == 1; }));
  EXPECT_THAT(WalkAll(out_queue_.get()), ElementsAre("L-1"));
}

}  // namespace
}  // namespace velt
