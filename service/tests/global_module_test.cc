// The global module over the real storage library, with plain test objects
// in its registries.
#include "service/global_module.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "platform/error.h"
#include "platform/files.h"
#include "service/config/service_errors.h"
#include "service/service_messages.h"
#include "storage/message_interfaces.h"
#include "testing/loopback.h"
#include "testing/message_store.h"
#include "testing/node_script.h"
#include "testing/scoped_env.h"
#include "testing/session_log.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace velt {
namespace {

using namespace std::chrono_literals;

struct RecordingClient : IClientEvents {
  bool connected = true;
  std::vector<std::string> events;
  bool SinkConnected() const override { return connected; }
  void OnConnection(int e, const std::string& t) override {
    events.push_back("conn " + std::to_string(e) + " " + t);
  }
  void OnChangeStatus(int s, const std::string& t) override {
    events.push_back("status " + std::to_string(s) + " " + t);
  }
  void OnNewMessage(int count) override { events.push_back("new " + std::to_string(count)); }
};

struct RecordingMonitor : IMonitorEvents {
  std::vector<std::string> events;
  void OnConnect(int c, const std::string& t) override {
    events.push_back("connect " + std::to_string(c) + " " + t);
  }
  void OnChangeStatus(int c, const std::string& t) override {
    events.push_back("status " + std::to_string(c) + " " + t);
  }
};

class GlobalModuleTest : public ::testing::Test {
 protected:
  // Short waits: a test that ends with objects registered must not sit
  // through the closing wait of a real service.
  static TdtDSGlobal::Options Fast() {
    TdtDSGlobal::Options options;
    options.close_wait = 20ms;
    options.app_queue_scan = 100ms;
    return options;
  }
  std::unique_ptr<TdtDSGlobal> Make(TdtDSGlobal::Options options = Fast()) {
    return std::make_unique<TdtDSGlobal>(info_, log_, loop_, lock_, options);
  }

  // A listening loopback socket that the configuration names as the node.
  testing::LoopbackListener ListenAsNode(int backlog = 1) {
    testing::LoopbackListener listener(backlog);
    info_.SetNodePort(listener.port());
    return listener;
  }

  // Runs the loop until `done` holds; false when it does not within `limit`.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      loop_.RunFor(10ms);
    }
    return true;
  }

  testing::TestHome home_{{{"Connection", "DSName", "C=KZ;O=TEST;CN=CLIENT_A"},
                           {"Connection", "NodeDNSName", ""},
                           {"Connection", "NodeAddr", "127.0.0.1"}}};
  testing::TempDir registry_;
  testing::ScopedEnv registry_env_{"VELT_REGISTRY", registry_ / "reg"};
  TLocalDSInfo info_{home_.path()};
  TEventLogging log_{home_ / "Logs/system", "system", {}, home_ / "Locks"};
  TInterProcLock lock_{home_ / "Locks", "InQueueList"};
  MessageLoop loop_;
};

TEST_F(GlobalModuleTest, FirstStartCreatesTheTransportQueues) {
  auto global = Make();
  ASSERT_NE(global->storage(), nullptr);
  ASSERT_NE(global->in_queue(), nullptr);
  ASSERT_NE(global->out_queue(), nullptr);
  EXPECT_TRUE(DirectoryExists(home_ / "C=KZ;O=TEST;CN=CLIENT_A/OutQueue"));
  EXPECT_TRUE(DirectoryExists(home_ / "C=KZ;O=TEST;CN=CLIENT_A/InQueue"));
  EXPECT_FALSE(global->connected());  // no AutoConnect, no crypto: no connection by itself
  global.reset();
  // A second start opens what is there.
  auto again = Make();
  EXPECT_NE(again->out_queue(), nullptr);
}

TEST_F(GlobalModuleTest, RunsWithoutStorageWhenTheTypeSelectsNone) {
  info_.SetStorageType(7);
  auto global = Make();
  EXPECT_EQ(global->storage(), nullptr);
  EXPECT_EQ(global->out_queue(), nullptr);
  EXPECT_THROW(global->Connect(), Error);
}

TEST_F(GlobalModuleTest, RegistriesAndPostedEvents) {
  RecordingClient first, second, other;
  RecordingMonitor monitor;
  auto global = Make();
  global->RegisterClient("app", &first);
  global->RegisterClient("app", &second);  // replaces the first
  global->RegisterClient("other", &other);
  global->RegisterClient("", &other);  // ignored
  global->RegisterMonitor(&monitor);

  loop_.Post(global.get(), kMsgCryptoState, 0);
  loop_.Post(global.get(), kMsgNewMessage, reinterpret_cast<intptr_t>(new std::string("app")), 3);
  loop_.Post(global.get(), kMsgNewMessage, reinterpret_cast<intptr_t>(new std::string("none")), 1);
  loop_.RunUntilIdle();

  EXPECT_TRUE(first.events.empty());
  EXPECT_EQ(second.events, (std::vector<std::string>{"status 2 ", "new 3"}));
  EXPECT_EQ(other.events, (std::vector<std::string>{"status 2 "}));
  EXPECT_EQ(monitor.events, (std::vector<std::string>{"status 6 "}));
  global->UnregisterClient("app");
  global->UnregisterMonitor(&monitor);
  // A notice still queued when the module goes away is freed with it (the
  // leak checker of the sanitizer build watches this).
  loop_.Post(global.get(), kMsgNewMessage, reinterpret_cast<intptr_t>(new std::string("app")), 1);
  global.reset();
}

TEST_F(GlobalModuleTest, SocketErrorReachesMonitorsAndClientsAndTheCaller) {
  info_.SetNodePort(testing::FreeLoopbackPort());
  RecordingClient client;
  RecordingMonitor monitor;
  auto global = Make();
  global->RegisterClient("app", &client);
  global->RegisterMonitor(&monitor);
  std::optional<int64_t> code;
  global->Connect([&](const Error* failure) { code = failure ? failure->code() : 0; });
  ASSERT_TRUE(RunUntil([&] { return code.has_value(); }));
  EXPECT_EQ(*code, ECONNREFUSED);
  std::string text =
      "Прозошла ошбка при работе с сокетом код ошибки =" + std::to_string(ECONNREFUSED);
  EXPECT_EQ(monitor.events,
            (std::vector<std::string>{"connect 1 Попытка соединения", "connect 5 " + text}));
  EXPECT_EQ(client.events, (std::vector<std::string>{"conn 2 " + text}));
  EXPECT_FALSE(info_.ConnectionActive);
}

TEST_F(GlobalModuleTest, BrokenConnectionIsReportedOnTheMainThread) {
  // A peer that accepts and closes at once: the session fails to identify.
  testing::LoopbackListener server = ListenAsNode();

  RecordingClient client;
  RecordingMonitor monitor;
  auto global = Make();
  global->RegisterClient("app", &client);
  global->RegisterMonitor(&monitor);
  global->Connect();
  ASSERT_TRUE(RunUntil([&] { return global->connected(); }));
  EXPECT_TRUE(info_.ConnectionActive);
  close(accept(server.fd(), nullptr, nullptr));
  EXPECT_TRUE(RunUntil([&] { return !global->connected(); }, 5s));
  EXPECT_FALSE(info_.ConnectionActive);
  EXPECT_EQ(monitor.events, (std::vector<std::string>{"connect 1 Попытка соединения",
                                                      "connect 1 Попытка соединения",
                                                      "connect 4 Разрыв соединения"}));
  EXPECT_EQ(client.events, (std::vector<std::string>{"conn 0 ", "conn 1 "}));
}

TEST_F(GlobalModuleTest, LeavesNoMessageForItselfInTheLoopWhenItEndsARunningSession) {
  // A node that accepts and then says nothing: the session waits in identification.
  testing::LoopbackListener server = ListenAsNode();

  auto global = Make();
  global->Connect();
  int peer = accept(server.fd(), nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(RunUntil([&] { return global->connected(); }));
  MessageTarget* gone = global.get();
  global.reset();  // stops the session, whose thread posts its end on the way out

  // Only compared, never called: a message left for the freed module would
  // be handled by the next run of the loop.
  std::vector<uint32_t> left;
  loop_.RemoveTarget(gone, [&](uint32_t message, intptr_t, intptr_t) { left.push_back(message); });
  EXPECT_EQ(left, std::vector<uint32_t>{});
  close(peer);
}

TEST_F(GlobalModuleTest, CloseWaitsTwiceWhileAMonitorAndAClientStayRegistered) {
  TdtDSGlobal::Options options = Fast();
  options.close_wait = 150ms;
  RecordingClient client;
  RecordingMonitor monitor;
  auto global = Make(options);
  global->RegisterClient("app", &client);
  global->RegisterMonitor(&monitor);
  auto start = std::chrono::steady_clock::now();
  global->Close();
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 3s);
  EXPECT_EQ(monitor.events, (std::vector<std::string>{"status 9 Закрытие службы"}));
  EXPECT_EQ(client.events, (std::vector<std::string>{"status 9 Закрытие службы"}));
  try {
    global->RegisterClient("late", &client);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), kHrServiceClosing);
    EXPECT_STREQ(e.what(), "The service is being closed. Please, wait.");
  }
  global->UnregisterClient("app");
  global->UnregisterMonitor(&monitor);
}

TEST_F(GlobalModuleTest, CountUnsentMessagesWritesTheCountFile) {
  info_.SetShowDlgNotSentMessages(true);
  auto global = Make();
  IMsgQueue* out = global->out_queue();
  ASSERT_NE(out, nullptr);
  // UTF-8 throughout; a line break in a name stays inside its line.
  for (auto [app, inst] :
       {std::pair{"Банк", "1"}, {"Tax", "7"}, {"Банк", "1"}, {"Two\nlines", "2"}}) {
    testing::CommitMessage(out, {.sender = {"C=KZ;O=TEST;CN=CLIENT_A", app, inst}});
  }
  EXPECT_EQ(global->CountUnsentMessages(), 4);
  EXPECT_EQ(ReadFile(home_ / "_icnt.tmp"),
            "\"Сообщения в исходящей очереди:\" \r\n"
            "\"Банк (1) - 2\" \r\n"
            "\"Tax (7) - 1\" \r\n"
            "\"Two\\x0Alines (2) - 1\" \r\n");
}

TEST_F(GlobalModuleTest, ACommitByAnotherProcessIsCollectedAtOnce) {
  TdtDSGlobal::Options options = Fast();
  options.app_queue_scan = std::chrono::hours(1);  // only the watcher can wake it
  auto global = Make(options);
  ASSERT_NE(global->out_queue(), nullptr);

  // Another writer of the same storage, with queue objects of its own.
  ComPtr<IQueueStorage> storage =
      testing::OpenOrCreateStorage(testing::StorageFactory().get(), home_.path(), info_.DSName());
  ComPtr<IMsgQueue> app = testing::OpenOrCreateQueue(storage.get(), "oBank_1");
  loop_.RunUntilIdle();  // the watcher takes in the new queue
  ComPtr<IVELTMessage> message;
  ASSERT_EQ(app->CreateMessage(message.Put()), S_OK);
  // A message that can be sent: one without a recipient would be set aside.
  ComPtr<IVELTMessageAttr> attr;
  ASSERT_EQ(message->GetMessageAttr(attr.Put()), S_OK);
  ASSERT_EQ(attr->SetMsgRecipient({"C=KZ;O=TAX;CN=OFFICE", "Tax", "1"}), S_OK);
  ASSERT_EQ(message->SetMessageAttr(attr.get()), S_OK);
  const uint8_t body[] = {'x'};
  ASSERT_EQ(message->SetMessageBody(body, 1), S_OK);
  std::string transaction;
  ASSERT_EQ(app->PutMessage(message.get(), &transaction), S_OK);
  ASSERT_EQ(app->Commit(transaction), S_OK);

  ComPtr<IQueueNavigator> out;
  ASSERT_EQ(global->out_queue()->QueryInterface(IQueueNavigator::kIid, out.PutVoid()), S_OK);
  int32_t count = 0;
  EXPECT_TRUE(RunUntil([&] { return out->GetCount(&count) == S_OK && count != 0; }, 3s));
  EXPECT_EQ(count, 1);
}

// Fills the accept queue of the listening `server` (nobody accepts), so
// that the next connect to it waits in the handshake.
std::vector<int> FillAcceptQueue(int server, int port) {
  std::vector<int> fillers;
  auto queue = [server] {
    tcp_info info{};
    socklen_t length = sizeof info;
    getsockopt(server, IPPROTO_TCP, TCP_INFO, &info, &length);
    return std::pair{info.tcpi_unacked, info.tcpi_sacked};  // queued, backlog of a listener
  };
  while (queue().first <= queue().second && fillers.size() < 16) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
    fillers.push_back(fd);
    const size_t queued = fillers.size();
    testing::WaitUntil([&] { return queue().first >= queued; });
  }
  return fillers;
}

TEST_F(GlobalModuleTest, ConnectReturnsAtOnceAndTheLoopGoesOnWhileTheNodeDoesNotAnswer) {
  testing::LoopbackListener server = ListenAsNode();
  std::vector<int> fillers = FillAcceptQueue(server.fd(), server.port());
  RecordingMonitor monitor;
  auto global = Make();
  global->RegisterMonitor(&monitor);

  std::optional<int64_t> code;
  auto start = std::chrono::steady_clock::now();
  global->Connect([&](const Error* failure) { code = failure ? failure->code() : 0; });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  bool served = false;
  loop_.Post([&] { served = true; });
  ASSERT_TRUE(RunUntil([&] { return served; }, 2s));
  EXPECT_TRUE(global->connecting());
  EXPECT_FALSE(code.has_value());

  // A stop while connecting ends the attempt at once, and its caller hears of it.
  start = std::chrono::steady_clock::now();
  global->Disconnect();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(global->connecting());
  EXPECT_EQ(code, std::optional<int64_t>(ECANCELED));
  EXPECT_EQ(monitor.events, (std::vector<std::string>{"connect 1 Попытка соединения",
                                                      "connect 3 Соединение закрыто"}));
  global->UnregisterMonitor(&monitor);
  for (int fd : fillers) close(fd);
}

TEST_F(GlobalModuleTest, AFailedConnectionAttemptOfTheStartSetsTheStartError) {
  struct Case {
    bool node_listens;
    int32_t start_error;
  } cases[] = {{false, kHrServiceError}, {true, 0}};
  info_.SetAutoConnect(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node_listens ? "a node listens" : "nobody listens");
    std::optional<testing::LoopbackListener> server;
    if (c.node_listens)
      server.emplace(ListenAsNode());
    else
      info_.SetNodePort(testing::FreeLoopbackPort());
    info_.ClosingFlag = false;  // as every process start has it
    auto global = Make();
    ASSERT_TRUE(RunUntil([&] { return !global->connecting(); }));
    EXPECT_EQ(global->start_error(), c.start_error);
    EXPECT_EQ(global->connected(), c.node_listens);
    global.reset();
  }
  std::string log = ReadFile(log_.CurrentFile());
  const std::string line =
      " Ошибка подключения к серверу ВЕЛТ. Необходимо проверить подключение к серверу ВЕЛТ. "
      "Error:cannot connect to node 127.0.0.1:";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << "logged once, for the failed start";
}

// A key folder is configured, so the node expects crypto: a crypto layer
// that cannot start must not leave the service talking the plain exchange.
TEST_F(GlobalModuleTest, AKeyFolderWhoseCryptoCannotStartStopsTheServiceFromConnecting) {
  struct Case {
    const char* what;
    std::function<std::string()> make_folder;  // the KeysPath to configure
  };
  testing::TempDir keys;
  const Case cases[] = {
      {"a missing folder", [&] { return keys / "missing/"; }},
      {"an empty folder",
       [&] {
         MakeDirectories(keys / "empty");
         return keys / "empty/";
       }},
      {"a corrupt container",
       [&] {
         MakeDirectories(keys / "corrupt");
         WriteFileAtomically(keys / "corrupt/key.bin", std::string(700, '\x5A'));
         return keys / "corrupt/";
       }},
  };
  info_.SetAutoConnect(true);
  testing::LoopbackListener node = ListenAsNode();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    info_.SetKeysPath(c.make_folder());
    info_.ClosingFlag = false;
    auto global = Make();
    EXPECT_EQ(global->main_crypto(), nullptr);
    EXPECT_EQ(global->start_error(), kHrServiceError);
    EXPECT_FALSE(global->connecting());
    try {
      global->Connect();
      ADD_FAILURE() << "Connect went ahead";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), kHrServiceError);
    }
    EXPECT_FALSE(global->connecting());
    EXPECT_FALSE(global->connected());
    global.reset();
  }
  int errors = 0;
  for (const testing::LogLine& l : testing::ReadLog(log_))
    errors += l.level == "ERR" && l.text.rfind("Криптосистема не запущена", 0) == 0;
  EXPECT_EQ(errors, 3);
}

TEST_F(GlobalModuleTest, ReconnectionBackoffGrowsWhileTheNodeRefusesAndRestartsAfterAuthorization) {
  testing::LoopbackListener server = ListenAsNode(4);
  info_.SetAutoConnect(true);
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> accepted;
  Clock::time_point authorized_closed;
  std::atomic<bool> done{false};
  // Four refusals of the identification, then one session that gets
  // through, then the next connection.
  std::thread node([&] {
    try {
      for (int i = 0; i < 6; ++i) {
        int fd = accept(server.fd(), nullptr, nullptr);
        if (fd < 0) throw std::runtime_error("accept failed");
        accepted.push_back(Clock::now());
        timeval tv = {10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (i < 4) {
          testing::RefuseClient(fd);
        } else if (i == 4) {
          testing::AcceptClient(fd);
          testing::ReadCommand(fd);  // the first round of an authorized session
          authorized_closed = Clock::now();
        }
        close(fd);
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << "node: " << e.what();
    }
    done = true;
  });
  TdtDSGlobal::Options options = Fast();
  options.reconnect_min = 100ms;
  options.reconnect_max = 800ms;
  auto global = Make(options);
  bool finished = RunUntil([&] { return done.load(); }, 30s);
  global.reset();
  if (!finished) server.Shutdown();  // ends the node's accept
  node.join();
  ASSERT_TRUE(finished);
  ASSERT_EQ(accepted.size(), 6u);

  // 100, 200, 400 and 800 ms after the refusals: the delay doubles.
  const std::chrono::milliseconds delays[] = {100ms, 200ms, 400ms, 800ms};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("after refusal " + std::to_string(i + 1));
    EXPECT_GE(accepted[i + 1] - accepted[i], delays[i]);
  }
  // After a session that got through, the shortest delay again.
  EXPECT_LT(accepted[5] - authorized_closed, 400ms);
}

}  // namespace
}  // namespace velt
