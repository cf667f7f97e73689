// LastMsg.dat, the acknowledgement of the last message received, under a
// simulated power cut right after a received message was stored. The record
// is not synced: the next receive step reports that message or, when the
// record did not reach the disk, the one before it (whose acknowledgement
// the node already took), so the node sends the message again. It never
// names anything but a message that was stored whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/com/activation.h"
#include "platform/files.h"
#include "service/protocol/message_transfer.h"
#include "storage/message_interfaces.h"
#include "storage/storage_interfaces.h"
#include "testing/fault_injection.h"
#include "testing/loopback.h"
#include "testing/session_log.h"
#include "testing/temp_dir.h"

namespace velt {
namespace {

class Transport final : public TDSSocket {
 public:
  using TDSSocket::TDSSocket;

 protected:
  void RunSession() override {}
};

class LastMsgAfterAPowerCut : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VELT_REGISTRY", (home_ / "no-registry").c_str(), 1);  // the library beside us
    ASSERT_EQ(CoCreateInstance(kClsidQueueStorageFactory, &factory_, "libmsgstore.so"), S_OK);
    const StorageParam params[] = {home_.path()};
    ASSERT_EQ(factory_->CreateStorage(0, "S", params), S_OK);
    ASSERT_EQ(factory_->OpenStorage(0, "S", params, storage_.Put()), S_OK);
    for (const char* name : {"InQueue", "OutQueue"}) {
      std::string transaction;
      ASSERT_EQ(storage_->CreateQueue(name, &transaction), S_OK);
      ASSERT_EQ(storage_->Commit(transaction), S_OK);
    }
    ASSERT_EQ(storage_->OpenQueue("InQueue", in_.Put()), S_OK);
    ASSERT_EQ(storage_->OpenQueue("OutQueue", out_.Put()), S_OK);
  }
  void TearDown() override { unsetenv("VELT_REGISTRY"); }

  std::string RawDir() const { return home_ / "RawMsg"; }

  std::vector<uint8_t> MakeBlob(const std::string& id) {
    ComPtr<IVELTMessage> message;
    ComPtr<IVELTMessageAttr> attr;
    EXPECT_EQ(in_->CreateMessage(message.Put()), S_OK);
    EXPECT_EQ(message->GetMessageAttr(attr.Put()), S_OK);
    EXPECT_EQ(attr->SetMsgUUID(id), S_OK);
    EXPECT_EQ(message->SetMessageAttr(attr.get()), S_OK);
    const std::string body = "the body of " + id;
    EXPECT_EQ(message->SetMessageBody(reinterpret_cast<const uint8_t*>(body.data()),
                                      static_cast<uint32_t>(body.size())),
              S_OK);
    uint32_t size = 0;
    EXPECT_EQ(message->GetMessageBlobSize(&size), S_OK);
    std::vector<uint8_t> blob(size);
    EXPECT_EQ(message->GetMessageBlob(blob.data(), &size), S_OK);
    return blob;
  }

  // Where the next receive step starts, as a new transfer finds it.
  ResumeState NextStart() {
    testing::LoopbackPair pair;
    Transport socket(pair.ReleaseClient(), *log_, RawDir());
    return TMessageTransfer(socket, info_, in_.get(), out_.get()).BuildResumeState();
  }

  testing::TempDir home_;
  TLocalDSInfo info_{home_.path()};
  std::unique_ptr<TEventLogging> log_ = testing::MakeTestLog(home_);
  ComPtr<IQueueStorageFactory> factory_;
  ComPtr<IQueueStorage> storage_;
  ComPtr<IMsgQueue> in_;
  ComPtr<IMsgQueue> out_;
};

TEST_F(LastMsgAfterAPowerCut, NamesTheLastMessageStoredOrTheOneBefore) {
  const struct {
    const char* what;
    const char* id;
    bool earlier;  // a record of an earlier message is there
  } cases[] = {{"the first record", "FIRST-1", false}, {"a record replaced", "NEXT-2", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(RawDir());
    MakeDirectories(RawDir());
    if (c.earlier) {
      WriteFileAtomically(
          RawDir() + "/" + kLastMsgFile,
          std::string("EARLIER") + std::string(20, '\0') + std::string("\x88\x13\0\0", 4));
    }
    testing::FaultInjectionFileSystem fs(RawDir());
    const std::vector<uint8_t> blob = MakeBlob(c.id);
    {
      testing::LoopbackPair pair;
      Transport socket(pair.ReleaseClient(), *log_, RawDir());
      TMessageTransfer transfer(socket, info_, in_.get(), out_.get());
      transfer.SetFileSystem(fs);
      // The node's answer is on its way before the request.
      const auto size = static_cast<uint32_t>(blob.size());
      testing::SendAll(pair.peer(), BuildCommand(kCmdSend, size, 0, c.id).bytes.data(),
                       kCommandBlockSize);
      testing::SendAll(pair.peer(), blob);
      ASSERT_TRUE(transfer.ReceiveStep());
    }
    fs.PowerCut();
    ResumeState next = NextStart();
    EXPECT_FALSE(next.resuming);
    if (next.name == c.id) {
      EXPECT_EQ(next.offset, blob.size());
    } else if (c.earlier) {
      EXPECT_EQ(next.name, "EARLIER") << fs.OperationsText();
      EXPECT_EQ(next.offset, 5000u);
    } else {
      EXPECT_EQ(next.name, "") << fs.OperationsText();
      EXPECT_EQ(next.offset, 0u);
    }
  }
}

}  // namespace
}  // namespace velt
