// SendPKIMessage as libcertkit.so exports it, against a scripted TCP
// server: the RFC 2510 framing both ways, error answers, the raw mode, and
// every refusal with its code, the answer buffer never written beyond its
// length.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "certkit/carriers/tests/test_proxies.h"
#include "certkit/provider/tests/certkit_library.h"
#include "platform/files.h"
#include "testing/loopback.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace velt::certkit::carriers {
namespace {

using certkit::testing::Ck;
using testing::ScriptedServer;
using V = std::vector<uint8_t>;

V operator+(V a, const V& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

V Text(std::string_view s) { return {s.begin(), s.end()}; }

// Ten bytes, so a framed request is 15 bytes: a four-byte length of 11, the type byte and the
// message. The scripted servers below wait for 15 bytes, or for 10 in raw mode.
const V kMessage = Text("0123456789");  // 10 bytes

class APkiTransfer : public ::testing::Test {
 protected:
  // Sends kMessage (or `message`) to `server` in `mode`; the answer in
  // answer_, of `capacity` bytes (a heap block of exactly that size, so that
  // a write beyond it is caught).
  int Send(const ScriptedServer& server, int mode, uint32_t capacity = 64,
           const V& message = kMessage, int timeout_ms = 5000) {
    // Filled with 0xEE so that each test can tell bytes the call wrote from bytes it left alone;
    // answer_length_ goes in as the capacity and comes back as the answer's length.
    answer_.assign(capacity, 0xEE);
    answer_length_ = capacity;
    const std::string port = std::to_string(server.port());
    return Ck().SendPKIMessage(message.data(), static_cast<uint32_t>(message.size()), "127.0.0.1",
                               port.c_str(), timeout_ms, mode, answer_.data(), &answer_length_);
  }
  std::string Log() const {
    return ReadFileIfExists(home_ / "Logs/certkit/SendPKIMessage.log").value_or("");
  }

  // VELT_HOME points at a fresh temporary directory for each test, so Log() reads only that test's
  // lines.
  velt::testing::TempDir home_;
  velt::testing::ScopedEnv env_{"VELT_HOME", home_.path()};
  V answer_;
  uint32_t answer_length_ = 0;
};

TEST_F(APkiTransfer, FramesTheMessageAndTakesTheBodyOfTheAnswer) {
  // 00 00 00 0B (10 bytes and the type), type 00, the 10 bytes.
  ScriptedServer server({{15, V{0, 0, 0, 6, 5} + Text("answr")}});
  // The reply announces 6 bytes, the type and five body bytes, so only the body lands in the
  // buffer and byte 5 stays 0xEE.
  EXPECT_EQ(Send(server, 0), 0);
  EXPECT_EQ(server.received(), (V{0, 0, 0, 0x0B, 0} + kMessage));
  EXPECT_EQ(answer_length_, 5u);
  EXPECT_EQ(V(answer_.begin(), answer_.begin() + 5), (Text("answr")));
  EXPECT_EQ(answer_[5], 0xEE);
  // The log lines must appear in this order as one block, from the arguments through to the
  // receive.
  const std::string log = Log();
  EXPECT_NE(log.find("ip=127.0.0.1, port=" + std::to_string(server.port()) +
                     ", Flag=0, timeOut=5000\nSetTimeOut...\nConnect...\nSendMess...size=15\n"
                     "RecvMess...\n"),
            std::string::npos)
      << log;
}

TEST_F(APkiTransfer, ReceivesALargeAnswerInPieces) {
  // 100 KiB filled with a byte pattern, so that a piece stored at the wrong offset shows up as a
  // mismatch.
  V body(100 * 1024);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7);
  // The announced length counts the type byte, so it is one more than the body. The capacity is
  // exactly the body size, so the answer fills the buffer to its last byte.
  const uint32_t length = static_cast<uint32_t>(body.size() + 1);
  ScriptedServer server(
      {{15, V{static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
              static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 5} +
                body}});
  EXPECT_EQ(Send(server, 0, static_cast<uint32_t>(body.size())), 0);
  EXPECT_EQ(answer_, body);
}

TEST_F(APkiTransfer, ReturnsTheErrorByteOfAnErrorAnswer) {
  // Length 2 covers type 6, taken as an error answer, and its single error byte 3. That byte
  // becomes the result, and nothing is copied.
  ScriptedServer server({{15, V{0, 0, 0, 2, 6, 3}}});
  EXPECT_EQ(Send(server, 0), 3);
  EXPECT_EQ(answer_length_, 0u);
  EXPECT_EQ(answer_, V(64, 0xEE));
}

// 0x01000002 is 16777218, two bytes past 16 MiB, so the upper bound is tested just above its edge.
TEST_F(APkiTransfer, ChecksTheAnnouncedLengthBeforeReading) {
  struct Case {
    const char* why;
    V reply;
    int code;
  } const cases[] = {
      {"length 0: not even a type", V{0, 0, 0, 0, 5}, -26},
      {"length 1: a type without a body", V{0, 0, 0, 1, 5}, -26},
      {"length 1 of an error answer: no error byte", V{0, 0, 0, 1, 6}, -26},
      {"an error answer with two bytes", V{0, 0, 0, 3, 6, 3, 3}, -26},
      {"length 2^32-1", V{0xFF, 0xFF, 0xFF, 0xFF, 5}, -26},
      {"length beyond 16 MiB", V{0x01, 0x00, 0x00, 0x02, 5}, -26},
      {"an unknown type", V{0, 0, 0, 2, 7, 1}, -26},
      {"closed before the length", V{}, -23},
      {"closed within the length", V{0, 0, 0}, -24},
      {"closed within the body", V{0, 0, 0, 9, 5, 1, 2}, -24},
  };
  // Each reply is followed by a close, so the cut replies end in -23 or -24 instead of waiting for
  // the time limit. For the -26 refusals, the untouched buffer shows that the length was judged
  // before any byte was stored.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ScriptedServer server({{15, c.reply, /*close=*/true}});
    EXPECT_EQ(Send(server, 0, 16), c.code);
    if (c.code == -26) {
      EXPECT_EQ(answer_, V(16, 0xEE));
    }
  }
  // The log names the refusal together with its code.
  EXPECT_NE(Log().find("error = -26:"), std::string::npos) << Log();
}

TEST_F(APkiTransfer, NeverWritesBeyondTheCallersBuffer) {
  // Ten body bytes for a buffer of four: the size needed comes back and the
  // four bytes stay as they were (a heap block of exactly four bytes).
  ScriptedServer framed({{15, V{0, 0, 0, 11, 5} + Text("0123456789")}});
  // The 10-byte body exceeds the capacity of 4, so the result is 347, answer_length_ reports the
  // 10 bytes needed, and the buffer is left untouched.
  EXPECT_EQ(Send(framed, 0, 4), 347);
  EXPECT_EQ(answer_length_, 10u);
  EXPECT_EQ(answer_, V(4, 0xEE));

  // In raw mode the answer kept is the whole reply with its four-byte length prefix: 4 + 3 = 7
  // bytes, one more than the capacity of 6.
  ScriptedServer raw({{10, V{0, 0, 0, 3} + Text("abc")}});
  EXPECT_EQ(Send(raw, 1, 6), 347);
  EXPECT_EQ(answer_length_, 7u);
  EXPECT_EQ(answer_, V(6, 0xEE));
}

TEST_F(APkiTransfer, SendsTheMessageAsItIsInRawMode) {
  // The server waits for the 10 bare bytes, since no length or type is added in this mode.
  ScriptedServer server({{10, V{0, 0, 0, 3} + Text("abc")}});
  EXPECT_EQ(Send(server, 1), 0);
  EXPECT_EQ(server.received(), kMessage);
  EXPECT_EQ(answer_length_, 7u);
  EXPECT_EQ(V(answer_.begin(), answer_.begin() + 7), (V{0, 0, 0, 3} + Text("abc")));

  struct Case {
    const char* why;
    V reply;
    int code;
  } const refused[] = {
      {"length 0", V{0, 0, 0, 0}, -26},
      {"length 2^32-1", V{0xFF, 0xFF, 0xFF, 0xFF}, -26},
      {"closed within the answer", V{0, 0, 0, 3, 'a'}, -24},
  };
  // A zero or huge prefix is refused with -26; a reply cut after one of its three announced bytes
  // ends in -24.
  for (const Case& c : refused) {
    SCOPED_TRACE(c.why);
    ScriptedServer s({{10, c.reply, /*close=*/true}});
    EXPECT_EQ(Send(s, 1, 16), c.code);
  }
}

TEST_F(APkiTransfer, RefusesBadArgumentsWithTheirCodes) {
  ScriptedServer server({{15, V{0, 0, 0, 2, 5, 1}}});
  const std::string port = std::to_string(server.port());
  // A loopback port with nobody listening, for the -16 case.
  const int closed = velt::testing::FreeLoopbackPort();
  const std::string closed_port = std::to_string(closed);
  const std::string long_address(64, '1');
  // Sixty leading zeros before the real port give the same number, so the -12 below comes from the
  // length of the text alone.
  const std::string long_port = std::string(60, '0') + port;
  uint8_t answer[16];
  struct Case {
    const char* why;
    const uint8_t* message;
    uint32_t length;
    const char* address;
    const char* port;
    int timeout;
    int mode;
    uint8_t* answer;
    int code;
  } const cases[] = {
      {"no message", nullptr, 10, "127.0.0.1", port.c_str(), 5000, 0, answer, 301},
      {"an empty message", kMessage.data(), 0, "127.0.0.1", port.c_str(), 5000, 0, answer, 301},
      {"no address", kMessage.data(), 10, nullptr, port.c_str(), 5000, 0, answer, 395},
      {"an address of 6 characters", kMessage.data(), 10, "1.2.34", port.c_str(), 5000, 0, answer,
       395},
      {"a port of 2 characters", kMessage.data(), 10, "127.0.0.1", "80", 5000, 0, answer, 395},
      {"no answer buffer", kMessage.data(), 10, "127.0.0.1", port.c_str(), 5000, 0, nullptr, 301},
      {"mode 2", kMessage.data(), 10, "127.0.0.1", port.c_str(), 5000, 2, answer, 301},
      {"an address of 64 characters", kMessage.data(), 10, long_address.c_str(), port.c_str(), 5000,
       0, answer, -14},
      {"a port of 64 characters", kMessage.data(), 10, "127.0.0.1", long_port.c_str(), 5000, 0,
       answer, -12},
      {"a port that is no number", kMessage.data(), 10, "127.0.0.1", "ldap", 5000, 0, answer, -12},
      {"time limit 0", kMessage.data(), 10, "127.0.0.1", port.c_str(), 0, 0, answer, -17},
      {"a name that does not resolve", kMessage.data(), 10, "no-such-host.invalid", port.c_str(),
       5000, 0, answer, -25},
      {"nobody listening", kMessage.data(), 10, "127.0.0.1", closed_port.c_str(), 5000, 0, answer,
       -16},
  };
  // Each case is refused with its own code before any answer is stored; length is reset to the
  // capacity before every call.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    uint32_t length = sizeof answer;
    EXPECT_EQ(Ck().SendPKIMessage(c.message, c.length, c.address, c.port, c.timeout, c.mode,
                                  c.answer, &length),
              c.code);
  }
  // A null length pointer is refused with 301. The next call, with the same arguments and a
  // length, shows the server answering normally.
  uint32_t length = sizeof answer;
  EXPECT_EQ(
      Ck().SendPKIMessage(kMessage.data(), 10, "127.0.0.1", port.c_str(), 5000, 0, answer, nullptr),
      301);
  EXPECT_EQ(
      Ck().SendPKIMessage(kMessage.data(), 10, "127.0.0.1", port.c_str(), 5000, 0, answer, &length),
      0);
}

TEST_F(APkiTransfer, GivesUpAtItsTimeLimit) {
  // Receives the 15 bytes, sends nothing and does not close, so only the 300 ms limit ends the
  // call; the 10 s bound catches a call that ignores that limit.
  ScriptedServer silent({ScriptedServer::Step{15, {}}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Send(silent, 0, 16, kMessage, 300), -10);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace velt::certkit::carriers
