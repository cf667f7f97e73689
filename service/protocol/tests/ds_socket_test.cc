/*
 * Drives TDSSocket against a scripted node over a loopback socket pair. Each test builds the
 * client socket, mostly with limits scaled down to milliseconds, and runs the node's script on its
 * own thread through Peer. It then checks return values, the connection state, files under the raw
 * folder and the event log lines. The fixture destroys the client before it joins the peer, so a
 * peer that waits for the client's close can finish. The tests cover the command exchange, CRC
 * refusal with draining, FIN and stall detection on reads and writes, resumed and partial message
 * files, refused names and offsets, termination of every wait, and the session's connect and close
 * lines.
 */
#include "service/protocol/ds_socket.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "service/protocol/protocol_errors.h"
#include "testing/loopback.h"
#include "testing/random.h"
#include "testing/session_log.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace velt {
namespace {

using testing::HasLine;
using testing::LogLine;
using testing::ReadLog;
using testing::ReceiveExactly;
using testing::SendAll;

constexpr char kId[] = "0123ABCD-4567EF01-89AB-CDEF";  // all 27 bytes used

// The limits scaled down so that stalls are detected in milliseconds.
constexpr TSocketLimits kFast = {
    .receive_wait_ms = 20,
    .receive_idle_rounds = 5,
    .stream_timeout_ms = 20,
    .send_probe_ms = 5,
    .send_retries = 3,
    .drain_wait_ms = 200,
};

// Routes RunSession to a settable callback, so a test can script the session that Execute runs.
class TestSocket : public TDSSocket {
 public:
  using TDSSocket::TDSSocket;
  std::function<void(TestSocket&)> session;

 protected:
  void RunSession() override {
    // With no callback set the session does nothing, and Execute only connects and closes.
    if (session) session(*this);
  }
};

std::vector<uint8_t> Bytes(const CommandBlock& b) { return {b.bytes.begin(), b.bytes.end()}; }

// Arbitrary bytes, the same for the same `seed`.
std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
  // A fixed seed gives the same bytes on every run, so a failure repeats.
  std::mt19937 rng(seed);
  return testing::RandomBytes(rng, n);
}

class ADSSocket : public ::testing::Test {
 protected:
  ~ADSSocket() override {
    // A peer that waits for the client must see it go first.
    socket_.reset();
    // Some tests never start a peer, so the join is conditional.
    if (peer_.joinable()) peer_.join();
  }

  TestSocket& Client(TSocketLimits limits = kFast) {
    // The socket takes the client end; the peer end stays with pair_, where scripts and tests
    // reach it through peer().
    socket_ = std::make_unique<TestSocket>(pair_.ReleaseClient(), *log_, raw_dir(), limits);
    return *socket_;
  }

  // Runs the scripted node on its own thread.
  void Peer(std::function<void(int)> script) {
    peer_ = std::thread([this, script = std::move(script)] {
      try {
        // An exception in the script is turned into a test failure here; if it escaped the thread,
        // std::terminate would end the whole run.
        script(pair_.peer());
      } catch (const std::exception& e) {
        ADD_FAILURE() << "peer: " << e.what();
      }
    });
  }
  void JoinPeer() { peer_.join(); }

  std::string raw_dir() const { return dir_ / "RawMsg"; }
  std::vector<LogLine> Log() const { return ReadLog(*log_); }

  velt::testing::TempDir dir_;
  // Declared after dir_, so the directory already exists when the log is created in it.
  std::unique_ptr<TEventLogging> log_ = testing::MakeTestLog(dir_);
  testing::LoopbackPair pair_;
  std::unique_ptr<TestSocket> socket_;
  std::thread peer_;
};

TEST_F(ADSSocket, ExchangesCommandsAndLogsEachStep) {
  const CommandBlock offer = BuildCommand(kCmdWantToSend, 5000, 0, kId);
  const CommandBlock reply = BuildCommand(kCmdReceiveResult, 5000, 1200, kId);
  Peer([&](int fd) {
    // The peer checks that it got exactly the 40 bytes of the offer before it replies.
    EXPECT_EQ(ReceiveExactly(fd, kCommandBlockSize), Bytes(offer));
    SendAll(fd, Bytes(reply));
  });
  TestSocket& s = Client();
  ASSERT_TRUE(s.SendCommand(offer));
  CommandBlock got;
  ASSERT_TRUE(s.ReceiveCommand(got));
  EXPECT_EQ(got.bytes, reply.bytes);
  EXPECT_EQ(got.name(), kId);

  // The full 27-byte name stands in the lines as 27 characters, nothing after.
  const std::vector<LogLine> expected = {
      {"INF", "Отправка команды WantToSend... 0123ABCD-4567EF01-89AB-CDEF Размер=5000 Смещение=0"},
      {"INF", "Отправка блока данных (40)"},
      {"INF", "Прием блока данных (40)"},
      {"INF",
       "Получена команда ReceiveResult... 0123ABCD-4567EF01-89AB-CDEF Размер=5000 Смещение=1200"},
  };
  // Exactly four lines, in this order: the command text, the 40-byte send, the 40-byte receive,
  // then the decoded reply.
  EXPECT_EQ(Log(), expected);
}

// The parameter is the index of the byte that gets altered.
class ADSSocketWithAnAlteredByte : public ADSSocket, public ::testing::WithParamInterface<int> {};

TEST_P(ADSSocketWithAnAlteredByte, RefusesTheCommandAndDrainsThePendingInput) {
  const CommandBlock sent = BuildCommand(kCmdSend, 4000, 0, kId);
  const CommandBlock later = BuildCommand(kCmdNotify, 0, 0);
  Peer([&](int fd) {
    std::vector<uint8_t> wire = Bytes(sent);
    wire[GetParam()] ^= 0x01;
    // The announced data follows in the same write.
    std::vector<uint8_t> data(3000, 0x55);
    // The data goes out in the same write, so it already sits in the client's input when the check
    // fails; the drain has to discard it.
    wire.insert(wire.end(), data.begin(), data.end());
    SendAll(fd, wire);
    // Once the client speaks again, whatever it reads must be new.
    ReceiveExactly(fd, kCommandBlockSize);
    SendAll(fd, Bytes(later));
  });
  TestSocket& s = Client();
  CommandBlock got;
  // A refused block returns false but keeps the connection.
  EXPECT_FALSE(s.ReceiveCommand(got));
  EXPECT_TRUE(s.Connected());
  ASSERT_TRUE(s.SendCommand(BuildCommand(kCmdWaitForNotify, 0, 0)));
  ASSERT_TRUE(s.ReceiveCommand(got));
  EXPECT_EQ(got.bytes, later.bytes);

  auto log = Log();
  EXPECT_TRUE(HasLine(log, {"ERR", "Нарушена целостность данных"}));
  EXPECT_TRUE(HasLine(log, {"INF", "Очистка буфера ..."}));
  // The refused block must never be logged as a received command.
  EXPECT_FALSE(HasLine(
      log, {"INF", "Получена команда Send... " + std::string(kId) + " Размер=4000 Смещение=0"}));
}

// Command code, name, size, offset and check bytes.
INSTANTIATE_TEST_SUITE_P(EachField, ADSSocketWithAnAlteredByte,
                         ::testing::Values(0, 1, 27, 28, 35, 36, 39));

TEST_F(ADSSocket, DetectsAPeerClosingMidBlock) {
  Peer([&](int fd) {
    SendAll(fd, RandomBytes(1000, 1));
    ::shutdown(fd, SHUT_WR);
  });
  TestSocket& s = Client();
  std::vector<uint8_t> buffer(5000);
  // The 1000 bytes that came before the FIN are returned rather than zero, and the socket is
  // marked disconnected.
  EXPECT_EQ(s.ReceiveBlock(buffer), 1000u);
  EXPECT_FALSE(s.Connected());
  EXPECT_TRUE(HasLine(Log(), {"ERR", "Разрыв соединения: Получен FIN"}));
  // A FIN must be reported as such, not as a slow peer.
  EXPECT_FALSE(HasLine(Log(), {"ERR", "Разрыв соединения: Слишком медленное соединение"}));
}

TEST_F(ADSSocket, TreatsAShortCommandBlockAsNoCommand) {
  Peer([&](int fd) {
    std::vector<uint8_t> half = Bytes(BuildCommand(kCmdNotify, 0, 0));
    // Only 20 of the 40 bytes arrive before the FIN.
    half.resize(20);
    SendAll(fd, half);
    ::shutdown(fd, SHUT_WR);
  });
  TestSocket& s = Client();
  CommandBlock got;
  EXPECT_FALSE(s.ReceiveCommand(got));
  EXPECT_FALSE(s.Connected());
  EXPECT_TRUE(HasLine(Log(), {"ERR", "Разрыв соединения: Получен FIN"}));
}

TEST_F(ADSSocket, DropsAPeerThatStopsSendingMidBlock) {
  // The script returns without closing, and pair_ keeps the peer end open, so the client sees
  // silence rather than a FIN.
  Peer([&](int fd) { SendAll(fd, RandomBytes(100, 2)); });  // and then silence
  TestSocket& s = Client();
  std::vector<uint8_t> buffer(1000);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s.ReceiveBlock(buffer), 100u);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(s.Connected());
  EXPECT_TRUE(HasLine(Log(), {"ERR", "Разрыв соединения: Слишком медленное соединение"}));
  // Five empty waits of 20 ms, not fewer.
  EXPECT_GE(waited, std::chrono::milliseconds(kFast.receive_wait_ms * kFast.receive_idle_rounds));
}

TEST_F(ADSSocket, ResumesARawFileByOverwritingFromTheOffset) {
  const std::string path = raw_dir() + "/" + kId;
  MakeDirectories(raw_dir());
  // The file starts as 1100 'A' bytes. The node resumes at 1000, so bytes 1000-1099 are
  // overwritten and 200 more are appended: 1000 'A' followed by 300 'B'.
  WriteFileAtomically(path, std::string(1100, 'A'));
  const std::vector<uint8_t> tail(300, 'B');
  // The peer keeps its own copy: the fixture joins it only after the locals are gone.
  Peer([tail](int fd) { SendAll(fd, tail); });
  TestSocket& s = Client();
  // The node announces a 1300-byte message continued from byte 1000.
  EXPECT_EQ(s.ReceiveMessageData(BuildCommand(kCmdSend, 1300, 1000, kId)), 300u);
  EXPECT_EQ(ReadFile(path), std::string(1000, 'A') + std::string(300, 'B'));
  EXPECT_TRUE(HasLine(Log(), {"INF", "Прием блока данных Размер:300 Смещение:1000"}));
}

TEST_F(ADSSocket, ReceivesAWholeMessageIntoANewRawFile) {
  // 200000 bytes is more than one 64 KiB transfer piece, so the receive spans several reads.
  const std::vector<uint8_t> message = RandomBytes(200000, 3);
  Peer([message](int fd) { SendAll(fd, message); });
  TestSocket& s = Client();
  EXPECT_EQ(s.ReceiveMessageData(BuildCommand(kCmdSend, 200000, 0, kId)), 200000u);
  std::string stored = ReadFile(raw_dir() + "/" + kId);
  EXPECT_EQ(std::vector<uint8_t>(stored.begin(), stored.end()), message);
  EXPECT_TRUE(s.Connected());
}

TEST_F(ADSSocket, LeavesAPartialRawFileWhenThePeerCloses) {
  const std::vector<uint8_t> message = RandomBytes(5000, 4);
  Peer([message](int fd) {
    SendAll(fd, message.data(), 3000);
    ::shutdown(fd, SHUT_WR);
  });
  TestSocket& s = Client();
  // The 3000 bytes that arrived stay in the file after the FIN.
  EXPECT_EQ(s.ReceiveToFile(kId, 5000, 0), 3000u);
  std::string stored = ReadFile(raw_dir() + "/" + kId);
  EXPECT_EQ(std::vector<uint8_t>(stored.begin(), stored.end()),
            std::vector<uint8_t>(message.begin(), message.begin() + 3000));
  EXPECT_TRUE(HasLine(Log(), {"ERR", "Разрыв соединения: Получен FIN"}));
}

TEST_F(ADSSocket, RefusesUnsafeNamesAndOffsetsWithoutWritingAnything) {
  const std::string victim = dir_ / "victim";
  WriteFileAtomically(victim, std::string("keep"));
  struct Case {
    CommandBlock send;
    const char* why;
  };
  // Every case must be refused before any socket read or file write.
  const Case cases[] = {
      {BuildCommand(kCmdSend, 10, 0, "../victim"), "leaves the raw folder"},
      {BuildCommand(kCmdSend, 10, 0, ".."), "parent directory"},
      {BuildCommand(kCmdSend, 10, 0, "a/b"), "separator"},
      {BuildCommand(kCmdSend, 10, 0, "a\x01"), "control character"},
      {BuildCommand(kCmdSend, 10, 0, ""), "no name"},
      {BuildCommand(kCmdSend, 10, 11, kId), "offset beyond the size"},
  };
  // Data waiting on the socket must stay unread.
  Peer([&](int fd) { SendAll(fd, RandomBytes(10, 5)); });
  TestSocket& s = Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_THROW(s.ReceiveMessageData(c.send), EDSLightError);
  }
  EXPECT_THROW(s.ReceiveToFile("../victim", 10, 0), EDSLightError);
  // None of the refused calls left anything in the raw folder.
  EXPECT_TRUE(std::filesystem::is_empty(raw_dir()));
  EXPECT_EQ(ReadFile(victim), "keep");
  std::vector<uint8_t> buffer(10);
  // The peer's ten bytes are still all there, so none of the refused calls read the socket.
  EXPECT_EQ(s.ReceiveBlock(buffer), 10u);
}

TEST_F(ADSSocket, SendsALargeBlockWhole) {
  // 1 MiB is sixteen 64 KiB transfer pieces.
  const std::vector<uint8_t> block = RandomBytes(1 << 20, 6);
  Peer([&](int fd) { EXPECT_EQ(ReceiveExactly(fd, block.size()), block); });
  TestSocket& s = Client();
  EXPECT_TRUE(s.SendBlock(block));
  // Joining first makes sure the peer has finished checking the received bytes.
  JoinPeer();
  EXPECT_TRUE(HasLine(Log(), {"INF", "Отправка блока данных (1048576)"}));
}

// Small socket buffers so that a peer that does not read blocks the writer quickly.
void ShrinkBuffers(int client, int peer) {
  // 16 KiB on both sides, far below the 8 MiB written, so the writer fills the buffers and stops
  // moving data.
  int small = 16 * 1024;
  ::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
}

TEST_F(ADSSocket, DropsAPeerThatStopsReading) {
  TestSocket& s = Client();
  ShrinkBuffers(s.socket_fd(), pair_.peer());
  // The peer never reads, so after send_retries writes that move nothing the socket gives up with
  // a slow-connection error.
  EXPECT_FALSE(s.SendBlock(RandomBytes(8 << 20, 7)));
  EXPECT_FALSE(s.Connected());
  EXPECT_TRUE(HasLine(Log(), {"ERR", "Разрыв соединения: Слишком медленное соединение"}));
}

TEST_F(ADSSocket, NoticesTheFinOfAPeerThatStopsReading) {
  TestSocket& s = Client();
  ShrinkBuffers(s.socket_fd(), pair_.peer());
  ::shutdown(pair_.peer(), SHUT_WR);
  EXPECT_FALSE(s.SendBlock(RandomBytes(8 << 20, 8)));
  EXPECT_FALSE(s.Connected());
  EXPECT_TRUE(HasLine(Log(), {"ERR", "Разрыв соединения: Получен FIN"}));
}

TEST_F(ADSSocket, StopsEveryLoopOnceTerminated) {
  // With the default limits any real wait would take seconds, so finishing within one second shows
  // that no loop waited.
  TestSocket& s = Client(TSocketLimits{});  // full-length waits: none may happen
  s.Terminate();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.SendCommand(BuildCommand(kCmdWaitForNotify, 0, 0)));
  EXPECT_FALSE(s.SendBlock(RandomBytes(100, 9)));
  std::vector<uint8_t> buffer(40);
  EXPECT_EQ(s.ReceiveBlock(buffer), 0u);
  CommandBlock got;
  EXPECT_FALSE(s.ReceiveCommand(got));
  EXPECT_EQ(s.ReceiveToFile(kId, 100, 0), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

TEST_F(ADSSocket, DrainsNothingWhenNothingArrives) {
  TestSocket& s = Client();
  // With no input the drain waits its drain_wait_ms of 200 and returns, and the connection is
  // kept.
  s.DrainInput();
  EXPECT_TRUE(s.Connected());
  EXPECT_TRUE(HasLine(Log(), {"INF", "Очистка буфера ..."}));
}

TEST_F(ADSSocket, AStopEndsTheDrainWhetherItWaitsOrDiscards) {
  TestSocket& s = Client(TSocketLimits{});  // the full wait for input to discard
  std::chrono::steady_clock::duration drained_for{};
  std::thread drain([&] {
    auto start = std::chrono::steady_clock::now();
    s.DrainInput();
    drained_for = std::chrono::steady_clock::now() - start;
  });
  // The log line shows the thread is already inside the drain before the stop arrives.
  EXPECT_TRUE(testing::WaitUntil([&] { return HasLine(Log(), {"INF", "Очистка буфера ..."}); }));
  s.Terminate();
  drain.join();
  // The default drain wait is 10 s; ending in under 2 s shows that Terminate cut it short.
  EXPECT_LT(drained_for, std::chrono::seconds(2));

  // Input that keeps arriving would keep the discarding going: once
  // stopped, nothing more is read at all.
  const std::vector<uint8_t> input = RandomBytes(20000, 10);
  SendAll(pair_.peer(), input);
  // All 20000 bytes must be pending in the client's buffer before the drain, or the check below
  // would prove nothing.
  ASSERT_TRUE(testing::WaitUntil([&] {
    int pending = 0;
    return ::ioctl(s.socket_fd(), FIONREAD, &pending) == 0 &&
           static_cast<size_t>(pending) == input.size();
  }));
  s.DrainInput();
  int pending = 0;
  ASSERT_EQ(::ioctl(s.socket_fd(), FIONREAD, &pending), 0);
  // Every byte is still pending, so the stopped drain read none of them.
  EXPECT_EQ(static_cast<size_t>(pending), input.size());
}

TEST_F(ADSSocket, WaitForStopReturnsWhenTerminatedOrTimedOut) {
  TestSocket& s = Client();
  // Not stopped yet, so the 10 ms wait times out with false.
  EXPECT_FALSE(s.WaitForStop(10));
  std::thread stopper([&] { s.Terminate(); });
  // Returns true once the stopper thread has called Terminate.
  EXPECT_TRUE(s.WaitForStop(-1));
  stopper.join();
  // A zero timeout returns at once, and the stop persists.
  EXPECT_TRUE(s.WaitForStop(0));  // and stays stopped
}

TEST_F(ADSSocket, RunsTheSessionBetweenItsConnectAndCloseLines) {
  TestSocket& s = Client();
  bool ran = false;
  s.session = [&](TestSocket& self) {
    ran = true;
    EXPECT_TRUE(self.Connected());
  };
  s.Execute();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(s.Connected());
  // A read of one byte returns nothing, meaning the peer has seen the end of the stream.
  EXPECT_EQ(ReceiveExactly(pair_.peer(), 1).size(), 0u) << "the peer sees the close";
  const std::vector<LogLine> expected = {
      {"INF", "Установлено соединение с 127.0.0.1"},
      {"INF", "Соединение закрыто"},
  };
  EXPECT_EQ(Log(), expected);
}

TEST_F(ADSSocket, ClosesAndLogsTheEndWhenTheSessionThrows) {
  TestSocket& s = Client();
  s.session = [](TestSocket&) {
    throw EDSFatalError(kErrIdentification, "Идентификация не завершена");
  };
  // The exception passes out of Execute, yet the socket is closed and the close line is still the
  // last one logged.
  EXPECT_THROW(s.Execute(), EDSFatalError);
  EXPECT_FALSE(s.Connected());
  EXPECT_EQ(Log().back().text, "Соединение закрыто");
}

}  // namespace
}  // namespace velt
