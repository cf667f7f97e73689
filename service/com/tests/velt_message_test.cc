#include "service/com/velt_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/files.h"
#include "service/com/dispatch_args.h"
#include "service/config/service_errors.h"
#include "testing/bytes.h"
#include "testing/directory.h"
#include "testing/random.h"
#include "testing/temp_dir.h"

namespace velt {
namespace {

using testing::BytesOf;
using testing::CodeOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FilesIn;

// The text of the velt::Error `call()` throws; "" when it throws none.
std::string TextOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

class VeltMessageTest : public ::testing::Test {
 protected:
  std::string TempFolder() const { return JoinPath(home_.path(), "Temp"); }

  // A body file as the delivery object leaves it, handed to the message.
  std::string PutBodyFile(const ByteArray& bytes) {
    MakeDirectories(TempFolder());
    const std::string path = JoinPath(TempFolder(), "body");
    WriteFileAtomically(path, bytes);
    msg_.SetTempBodyFile(path);
    return path;
  }

  // Runs a whole read sequence with `size` as Size: the blocks, each rest
  // and the bytes read.
  struct ReadResult {
    int64_t blocks = 0;
    std::vector<int64_t> rests;
    ByteArray bytes;
  };
  ReadResult ReadAll(int64_t size) {
    msg_.props().Size = size;
    msg_.EnterMessageMapping(0);
    ReadResult r;
    r.blocks = msg_.EnterReadSession();
    for (int64_t rest = -1; rest != 0 && r.rests.size() < 100;) {
      ByteArray block = msg_.ReadMessageBuffMapping(&rest);
      r.bytes.insert(r.bytes.end(), block.begin(), block.end());
      r.rests.push_back(rest);
    }
    msg_.ReleaseReadSession();
    msg_.LeaveMessageMapping();
    return r;
  }

  testing::TestHome home_;
  TLocalDSInfo info_{home_.path()};
  TVeltMessage msg_{info_};
};

TEST_F(VeltMessageTest, NewMessageHasItsDefaults) {
  TVeltMessage other(info_);
  const MessageProperties& p = msg_.props();
  EXPECT_EQ(p.MsgVer, "1");
  EXPECT_EQ(p.MsgPriority, 5);
  EXPECT_EQ(p.ShouldNotify, 0);
  EXPECT_EQ(p.Size, 0);
  EXPECT_EQ(p.MsgUUID.size(), 27u);
  EXPECT_NE(p.MsgUUID, other.props().MsgUUID);
  EXPECT_THAT(p.CreateTime, ::testing::MatchesRegex("[0-9]{14}"));
  EXPECT_FALSE(msg_.Hugememory());
}

TEST_F(VeltMessageTest, BodyIsHandedOutOnce) {
  const ByteArray body = BytesOf("body");
  msg_.SetMsgData(&body);
  EXPECT_EQ(msg_.GetMsgData(), body);
  EXPECT_EQ(msg_.GetMsgData(), std::nullopt);
}

TEST_F(VeltMessageTest, ExternalSignatureStays) {
  const ByteArray sign = BytesOf("sign");
  msg_.SetExternalSing(&sign);
  EXPECT_EQ(msg_.GetExternalSing(), sign);
  EXPECT_EQ(msg_.GetExternalSing(), sign);
}

TEST_F(VeltMessageTest, ArraySettersRefuseNoArrayAndEmptyArray) {
  const ByteArray empty;
  const std::vector<std::pair<const char*, void (TVeltMessage::*)(const ByteArray*)>> setters = {
      {"SetMsgData", &TVeltMessage::SetMsgData},
      {"SetExternalSing", &TVeltMessage::SetExternalSing},
      {"SetRouteInfo", &TVeltMessage::SetRouteInfo}};
  for (const auto& [name, set] : setters) {
    SCOPED_TRACE(name);
    for (const auto& [arg, code] :
         {std::pair<const ByteArray*, int>{nullptr, 1023}, {&empty, 1019}}) {
      auto call = [&] { (msg_.*set)(arg); };
      EXPECT_EQ(CodeOf(call), code);
      EXPECT_EQ(TextOf(call), ServiceErrorText(code));
    }
  }
}

TEST_F(VeltMessageTest, RouteInfoSplitsAtEveryLineBreak) {
  const struct {
    const char* text;
    std::vector<std::string> lines;
  } cases[] = {
      {"a|1\rb|2", {"a|1", "b|2"}},
      {"a|1\nb|2", {"a|1", "b|2"}},
      {"a|1\r\nb|2\r\n", {"a|1", "b|2"}},
      {"a\r\n\r\nb\n\rc", {"a", "", "b", "", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ByteArray bytes = BytesOf(c.text);
    msg_.SetRouteInfo(&bytes);
    EXPECT_EQ(msg_.GetRouteInfo(), c.lines);
  }
}

// The write sequence leaves the written bytes (deflated in the zlib format
// when Compressed is set) in the body, and its file until LeaveMessageMapping.
TEST_F(VeltMessageTest, WriteSequenceFillsTheBody) {
  std::mt19937_64 rng(testing::TestSeed(7));
  for (uint8_t compressed : {0, 9}) {
    SCOPED_TRACE(compressed);
    TVeltMessage msg(info_);
    msg.props().Compressed = compressed;
    // Compressible but not trivial: random runs.
    ByteArray written;
    while (written.size() < 300 * 1024) written.insert(written.end(), rng() % 64, rng() % 4);

    msg.EnterMessageMapping(static_cast<int64_t>(written.size()));
    ASSERT_EQ(FilesIn(TempFolder()), 1);
    for (size_t at = 0; at < written.size(); at += 100000) {
      const ByteArray part(written.begin() + at,
                           written.begin() + std::min(written.size(), at + 100000));
      msg.WriteMessageBuffMapping(&part);
    }
    msg.SetMsgDataEx();
    EXPECT_TRUE(msg.Hugememory());
    const std::optional<ByteArray> body = msg.GetMsgData();
    ASSERT_TRUE(body);
    if (compressed == 0) {
      EXPECT_EQ(*body, written);
    } else {
      ByteArray inflated(written.size() + 1);
      uLongf length = inflated.size();
      ASSERT_EQ(uncompress(inflated.data(), &length, body->data(), body->size()), Z_OK);
      inflated.resize(length);
      EXPECT_EQ(inflated, written);
      EXPECT_LT(body->size(), written.size());
    }
    msg.LeaveMessageMapping();
    EXPECT_EQ(FilesIn(TempFolder()), 0);
  }
}

TEST_F(VeltMessageTest, WriteRefusesNoArrayAndEmptyArray) {
  msg_.EnterMessageMapping(10);
  const ByteArray empty;
  EXPECT_EQ(CodeOf([&] { msg_.WriteMessageBuffMapping(nullptr); }), 1032);
  EXPECT_EQ(CodeOf([&] { msg_.WriteMessageBuffMapping(&empty); }), 1033);
  msg_.LeaveMessageMapping();
}

// The free space was checked against the announced size: no write goes
// past it, compressed or not.
TEST_F(VeltMessageTest, WritesStopAtTheAnnouncedSize) {
  for (uint8_t compressed : {0, 1}) {
    SCOPED_TRACE(compressed);
    TVeltMessage msg(info_);
    msg.props().Compressed = compressed;
    msg.EnterMessageMapping(10);
    const ByteArray eight(8, 'a'), three(3, 'b'), two(2, 'c');
    msg.WriteMessageBuffMapping(&eight);
    EXPECT_EQ(CodeOf([&] { msg.WriteMessageBuffMapping(&three); }), 1033);
    EXPECT_THAT(TextOf([&] { msg.WriteMessageBuffMapping(&three); }), ::testing::HasSubstr("10"));
    msg.WriteMessageBuffMapping(&two);  // exactly up to it
    msg.SetMsgDataEx();
    const std::optional<ByteArray> body = msg.GetMsgData();
    ASSERT_TRUE(body);
    ByteArray plain = *body;
    if (compressed != 0) {
      plain.resize(32);
      uLongf length = plain.size();
      ASSERT_EQ(uncompress(plain.data(), &length, body->data(), body->size()), Z_OK);
      plain.resize(length);
    }
    EXPECT_EQ(plain, BytesOf("aaaaaaaacc"));
    msg.LeaveMessageMapping();
  }
}

// Leaving a written mapping before a put deletes the body with its file; it
// is not loaded into memory on the way (a mapped body may be of any size).
TEST_F(VeltMessageTest, LeavingAWrittenMappingDropsTheBodyWithItsFile) {
  const ByteArray part = BytesOf("part of a large body");
  msg_.EnterMessageMapping(static_cast<int64_t>(part.size()));
  msg_.WriteMessageBuffMapping(&part);
  msg_.SetMsgDataEx();
  msg_.LeaveMessageMapping();
  EXPECT_EQ(FilesIn(TempFolder()), 0);
  EXPECT_FALSE(msg_.GetMsgData().has_value());
}

// A message object's temporary files go with it, or once their body is in
// memory: nothing waits in Temp for the service to stop.
TEST_F(VeltMessageTest, TemporaryFilesGoWithTheirObjectOrOnceLoaded) {
  const ByteArray bytes = BytesOf("body");
  struct Case {
    const char* what;
    std::function<void(TVeltMessage&)> use;
    bool gone_before_the_object = false;
  };
  const Case cases[] = {
      {"a received body loaded with GetMsgData",
       [&](TVeltMessage& m) { EXPECT_EQ(m.GetMsgData(), bytes); }, true},
      {"a received body never read", [](TVeltMessage&) {}},
      {"a read sequence never left", [](TVeltMessage& m) { m.EnterMessageMapping(0); }},
      {"a written mapping never left",
       [&](TVeltMessage& m) {
         m.EnterMessageMapping(4);
         m.WriteMessageBuffMapping(&bytes);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      TVeltMessage msg(info_);
      MakeDirectories(TempFolder());
      const std::string path = JoinPath(TempFolder(), "received");
      WriteFileAtomically(path, bytes);
      msg.SetTempBodyFile(path);
      c.use(msg);
      if (c.gone_before_the_object) {
        EXPECT_EQ(FilesIn(TempFolder()), 0);
      }
    }
    EXPECT_EQ(FilesIn(TempFolder()), 0);
  }
}

// The message objects of one client share one count of the bytes they hold:
// past its bound a set is refused and changes nothing; what an object gives
// back (a body handed out, the object gone) makes room again.
TEST_F(VeltMessageTest, MessageObjectsOfOneClientHoldABoundedNumberOfBytes) {
  auto held = std::make_shared<HeldBytes>(1000);
  auto first = std::make_unique<TVeltMessage>(info_);
  TVeltMessage second(info_);
  const ByteArray b600(600, 'a'), b300(300, 'b'), b200(200, 'c');
  first->SetMsgData(&b600);
  first->SetHeldBytes(held);  // what it holds already is counted
  second.SetHeldBytes(held);
  EXPECT_EQ(held->held(), 600u);
  EXPECT_EQ(CodeOf([&] { second.SetMsgData(&b600); }), E_OUTOFMEMORY);
  EXPECT_THAT(TextOf([&] { second.SetMsgData(&b600); }), ::testing::HasSubstr("1000 байт"));
  EXPECT_FALSE(second.GetMsgData().has_value());  // unchanged
  second.SetExternalSing(&b300);
  EXPECT_EQ(CodeOf([&] { second.SetRouteInfo(&b200); }), E_OUTOFMEMORY);
  EXPECT_EQ(held->held(), 900u);
  first.reset();  // gone: its body no longer held
  second.SetMsgData(&b600);
  EXPECT_EQ(held->held(), 900u);
  EXPECT_EQ(second.GetMsgData(), b600);  // handed out: no longer held
  second.SetRouteInfo(&b200);
  EXPECT_EQ(second.GetRouteInfo()->size(), 1u);
  EXPECT_EQ(held->held(), 500u);
}

TEST_F(VeltMessageTest, SizeBeyondTheFreeSpaceCreatesNoFile) {
  auto call = [&] { msg_.EnterMessageMapping(std::numeric_limits<int64_t>::max()); };
  EXPECT_EQ(CodeOf(call), 1031);
  EXPECT_EQ(TextOf(call), ServiceErrorText(1031));
  EXPECT_EQ(FilesIn(TempFolder()), 0);
}

TEST_F(VeltMessageTest, SetMsgDataExWithoutTheFileFails) {
  const ByteArray part = BytesOf("part");
  msg_.EnterMessageMapping(4);
  msg_.WriteMessageBuffMapping(&part);
  std::filesystem::remove_all(TempFolder());
  auto call = [&] { msg_.SetMsgDataEx(); };
  EXPECT_EQ(CodeOf(call), 1034);
  EXPECT_EQ(TextOf(call), ServiceErrorText(1034));
  msg_.LeaveMessageMapping();
}

TEST_F(VeltMessageTest, ReadSequenceGivesTheBodyInBlocks) {
  std::mt19937_64 rng(testing::TestSeed(11));
  const ByteArray body = testing::RandomBytes(rng, 600 * 1024);
  const std::string path = PutBodyFile(body);
  const ReadResult r = ReadAll(static_cast<int64_t>(body.size()));
  EXPECT_EQ(r.blocks, 3);
  EXPECT_THAT(r.rests, ElementsAre(352256, 90112, 0));
  EXPECT_EQ(r.bytes, body);
  EXPECT_EQ(msg_.temp_body_file(), "");
  EXPECT_FALSE(FileExists(path));
}

// Size is the client's to set: the read never goes beyond the file.
TEST_F(VeltMessageTest, ReadStopsAtTheEndOfTheFile) {
  const ByteArray body(5000, 0x5A);
  const struct {
    int64_t size;
    size_t read;
  } cases[] = {
      {int64_t{1} << 40, body.size()},
      {4 * TVeltMessage::kReadBlockSize, body.size()},
      {-1, 0},
      {100, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    PutBodyFile(body);
    const ReadResult r = ReadAll(c.size);
    EXPECT_EQ(r.blocks, 1);
    EXPECT_THAT(r.rests, ElementsAre(0));
    EXPECT_EQ(r.bytes, ByteArray(body.begin(), body.begin() + c.read));
  }
}

TEST_F(VeltMessageTest, GetMsgDataLoadsTheBodyFile) {
  const ByteArray body = BytesOf("from the file");
  PutBodyFile(body);
  EXPECT_EQ(msg_.GetMsgData(), body);
  EXPECT_EQ(msg_.temp_body_file(), "");
}

// Through the bus a body larger than one reply carries is refused and kept:
// handed out, it would be lost with the reply that cannot be sent.
TEST_F(VeltMessageTest, BusGetOfABodyNoReplyCarriesKeepsIt) {
  const std::string path = PutBodyFile({});
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kMaxBusByteArray) + 1), 0);
  std::vector<AutoValue> out;
  try {
    msg_.Invoke(216, InvokeKind::kMethod, {}, out);
    ADD_FAILURE() << "the body was handed out";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), kErrBadBufferSize);
  }
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(msg_.temp_body_file(), path);  // still there for the mapping members
}

TEST_F(VeltMessageTest, MembersOutOfSequenceFailClearly) {
  const ByteArray part = BytesOf("part");
  int64_t rest = 0;
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"write", [&] { msg_.WriteMessageBuffMapping(&part); }},
      {"finish", [&] { msg_.SetMsgDataEx(); }},
      {"read session", [&] { msg_.EnterReadSession(); }},
      {"read", [&] { msg_.ReadMessageBuffMapping(&rest); }},
      {"release", [&] { msg_.ReleaseReadSession(); }},
      {"leave", [&] { msg_.LeaveMessageMapping(); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_THAT(TextOf(call), ::testing::HasSubstr("call "));
  }
  // A write after the file was finished does not touch the closed streams.
  msg_.props().Compressed = 1;
  msg_.EnterMessageMapping(4);
  msg_.WriteMessageBuffMapping(&part);
  msg_.SetMsgDataEx();
  EXPECT_THAT(TextOf(calls[0].second), ::testing::HasSubstr("call "));
  msg_.LeaveMessageMapping();
}

TEST_F(VeltMessageTest, MembersWithTheClosingCheckFailWhileClosing) {
  const ByteArray bytes = BytesOf("x");
  msg_.EnterMessageMapping(1);
  info_.ClosingFlag = true;
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"SetMsgData", [&] { msg_.SetMsgData(&bytes); }},
      {"GetMsgData", [&] { msg_.GetMsgData(); }},
      {"SetExternalSing", [&] { msg_.SetExternalSing(&bytes); }},
      {"GetExternalSing", [&] { msg_.GetExternalSing(); }},
      {"SetRouteInfo", [&] { msg_.SetRouteInfo(&bytes); }},
      {"GetRouteInfo", [&] { msg_.GetRouteInfo(); }},
      {"SetMsgDataEx", [&] { msg_.SetMsgDataEx(); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(CodeOf(call), kHrServiceClosing);
    EXPECT_EQ(TextOf(call), "The service is being closed. Please, wait.");
  }
  info_.ClosingFlag = false;
  msg_.LeaveMessageMapping();
}

TEST_F(VeltMessageTest, InvokeRunsPropertiesAndMethods) {
  std::vector<AutoValue> out;
  auto invoke = [&](int dispid, InvokeKind kind, std::vector<AutoValue> in = {}) {
    return msg_.Invoke(dispid, kind, in, out);
  };
  // A long for an unsigned char; any non-zero boolean is true.
  invoke(203, InvokeKind::kPropertyPut, {int32_t{9}});
  EXPECT_EQ(invoke(203, InvokeKind::kPropertyGet), AutoValue(uint8_t{9}));
  invoke(211, InvokeKind::kPropertyPut, {int32_t{-1}});
  EXPECT_EQ(invoke(211, InvokeKind::kPropertyGet), AutoValue(true));
  const TParticipantInfo sender{"C=KZ;O=A;CN=B", "app", "1"};
  invoke(206, InvokeKind::kPropertyPut, {sender});
  EXPECT_EQ(msg_.props().Sender, sender);

  invoke(215, InvokeKind::kMethod, {BytesOf("body")});
  invoke(216, InvokeKind::kMethod);
  invoke(216, InvokeKind::kMethod);
  EXPECT_THAT(out, ElementsAre(AutoValue(BytesOf("body")), AutoValue(std::monostate())));
  EXPECT_EQ(CodeOf([&] { invoke(215, InvokeKind::kMethod, {std::monostate()}); }), 1023);

  EXPECT_EQ(CodeOf([&] { invoke(299, InvokeKind::kMethod); }), kDispMemberNotFound);
  EXPECT_EQ(CodeOf([&] { invoke(220, InvokeKind::kPropertyPut, {true}); }), kDispMemberNotFound);
}

// Every member of the interface's table has its entry.
TEST_F(VeltMessageTest, InvokeKnowsEveryMemberOfTheInterface) {
  const InterfaceInfo& iface = msg_.Interface();
  EXPECT_EQ(iface.name, "IVELT3Message");
  ASSERT_EQ(iface.members.size(), 42u);
  for (const MemberInfo& m : iface.members) {
    SCOPED_TRACE(m.name);
    const InvokeKind kind = m.kind == MemberKind::kPropertyPut   ? InvokeKind::kPropertyPut
                            : m.kind == MemberKind::kPropertyGet ? InvokeKind::kPropertyGet
                                                                 : InvokeKind::kMethod;
    TVeltMessage msg(info_);
    std::vector<AutoValue> out;
    // Without arguments a call may fail, but never for want of the member.
    EXPECT_NE(CodeOf([&] { msg.Invoke(m.dispid, kind, {}, out); }), kDispMemberNotFound);
  }
}

}  // namespace
}  // namespace velt
