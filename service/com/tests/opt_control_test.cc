// The options object over a real global module and the real storage library
// in a temporary home: the configuration it reads and writes, the queue and
// log queries, the monitor events, and the members while the service closes.
#include "service/com/opt_control.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/ini_file.h"
#include "platform/unique_fd.h"
#include "service/com/dispatch_args.h"
#include "service/config/service_errors.h"
#include "service/config/system_info.h"
#include "service/service_messages.h"
#include "testing/message_store.h"
#include "testing/node_runner.h"
#include "testing/session_log.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace velt {
namespace {

using namespace std::chrono_literals;

// DS name written into the configuration at start; the queue test also opens the storage under
// this same name.
constexpr const char* kDSName = "C=KZ;O=TEST;CN=OPT";
// Exact text every checked member must fail with once the global module has been closed.
constexpr const char* kClosingText = "The service is being closed. Please, wait.";

// Records each event the object fires, in order, so a test can compare the whole sequence at once.
struct FakeSink : EventSink {
  std::vector<std::pair<int, std::vector<AutoValue>>> fired;
  void Fire(int dispid, const std::vector<AutoValue>& args) override {
    fired.emplace_back(dispid, args);
  }
};

// Stands in for the main window: keeps the id of every message delivered to it, so the stop
// request can be observed.
struct StopTarget : MessageTarget {
  std::vector<uint32_t> messages;
  void HandleMessage(uint32_t message, intptr_t, intptr_t) override { messages.push_back(message); }
};

// An event as the sink sees it: dispid, code, text.
using Event = std::tuple<int, int32_t, std::string>;

// Turns each recorded firing into (dispid, code, text); a firing whose arguments are not an
// int32_t then a string makes std::get throw, which fails the test.
std::vector<Event> Events(const FakeSink& sink) {
  std::vector<Event> events;
  for (const auto& [dispid, args] : sink.fired) {
    EXPECT_EQ(args.size(), 2u);
    events.emplace_back(dispid, std::get<int32_t>(args.at(0)), std::get<std::string>(args.at(1)));
  }
  return events;
}

// A TCP port of 127.0.0.1 that refuses connections while the object lives:
// bound, never listening.
class RefusingPort {
 public:
  // sin_port stays 0 from the value-initialised addr, so bind takes an ephemeral port and
  // getsockname reads back which one; without listen, connecting to it is refused.
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // A failed socket call leaves fd_ empty, so one check covers socket, bind and getsockname
    // failures alike.
    if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ThrowErrno("bind");
    // getsockname gives the port in network byte order; callers get host order.
    port_ = ntohs(addr.sin_port);
  }
  int port() const { return port_; }

 private:
  // Holding the bound socket keeps the port reserved; once it closes, another process could take
  // the port and start accepting.
  UniqueFd fd_;
  int port_ = 0;
};

// A service home with its configuration, logs and global module.
struct Service {
  // Every Service passes these options to its global module; only close_wait differs from the
  // defaults.
  static TdtDSGlobal::Options Fast() {
    TdtDSGlobal::Options options;
    options.close_wait = 20ms;
    return options;
  }
  // The keys seed DS3.ini in the temporary home before any member below reads it.
  explicit Service(std::vector<testing::IniKey> keys) : home(std::move(keys)) {}

  // client_count is handed on to the object; the fixture passes one that returns 7, while the
  // storage-less test leaves it empty.
  TDSOptControl::Context Context(std::function<int32_t()> client_count = {}) {
    return {info, *global, system_log, std::move(client_count)};
  }
  // Reads the whole system log and looks for one line with exactly this level and text.
  bool HasSystemLine(const std::string& level, const std::string& text) {
    return testing::HasLine(testing::ReadLog(system_log), {level, text});
  }

  // Members initialise in declaration order, and each later one uses earlier ones (info and the
  // logs use home, global uses info, system_log, loop and lock), so home must come first and
  // global last.
  testing::TestHome home;
  TLocalDSInfo info{home.path()};
  TEventLogging system_log{home / "Logs/system", "system", {}, home / "Locks"};
  TInterProcLock lock{home / "Locks", "InQueueList"};
  MessageLoop loop;
  std::unique_ptr<TdtDSGlobal> global =
      std::make_unique<TdtDSGlobal>(info, system_log, loop, lock, Fast());
};

// Each test gets a fresh home, service and options object pointed at a node port that refuses
// connections.
class OptControlTest : public ::testing::Test {
 protected:
  // Members that answer through the out vector (the crypto server methods, for example) have their
  // first out value preferred over the return value.
  AutoValue Get(int dispid, InvokeKind kind = InvokeKind::kPropertyGet) {
    std::vector<AutoValue> out;
    AutoValue result = object_->Invoke(dispid, kind, {}, out);
    return out.empty() ? result : out.at(0);
  }
  // Passes exactly one argument, even a default AutoValue for methods called this way, and
  // discards any result.
  void Put(int dispid, AutoValue value, InvokeKind kind = InvokeKind::kPropertyPut) {
    std::vector<AutoValue> out;
    object_->Invoke(dispid, kind, {std::move(value)}, out);
  }
  // Events from connection attempts are delivered through the message loop, so the loop is pumped
  // in 10 ms slices between checks; the test fails if WaitUntil gives up first.
  void RunLoopUntil(const std::function<bool()>& condition) {
    ASSERT_TRUE(testing::WaitUntil([&] {
      service_.loop.RunFor(10ms);
      return condition();
    }));
  }

  // Declared before service_ because service_'s initialiser reads refusing_.port().
  RefusingPort refusing_;
  // The node is addressed by IP only (blank DNS name), so every Connect in this fixture reaches
  // the refusing port.
  Service service_{{{"Connection", "DSName", kDSName},
                    {"Connection", "NodeDNSName", ""},
                    {"Connection", "NodeAddr", "127.0.0.1"},
                    {"Connection", "NodePort", std::to_string(refusing_.port())}}};
  // The count of 7 is what member 243 is expected to report.
  std::unique_ptr<TDSOptControl> object_ =
      std::make_unique<TDSOptControl>(service_.Context([] { return 7; }));
};

// Runs `call`, expecting velt::Error with `code`; returns its text.
std::string ErrorOf(const std::function<void()>& call, int64_t code) {
  // On a wrong code the text is still returned, so callers' own checks on it still run and report.
  try {
    call();
    ADD_FAILURE() << "no error; expected " << code;
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), code) << e.what();
    return e.what();
  }
  // Reached only when the call returned normally.
  return "";
}

// Each row checks the value read with the key absent, the exact text the put leaves in DS3.ini,
// and the value read back.
TEST_F(OptControlTest, EveryConfigurationValueIsReadAndWrittenInDs3IniAtOnce) {
  constexpr auto G = InvokeKind::kPropertyGet;
  constexpr auto P = InvokeKind::kPropertyPut;
  constexpr auto M = InvokeKind::kMethod;
  struct Case {
    int get_dispid;
    InvokeKind get_kind;
    int put_dispid;
    InvokeKind put_kind;
    std::string section, key;
    AutoValue fallback, value, read_back;
    std::string written;
  };
  const std::string s = "Connection";
  // Reads and writes may use different dispids: the crypto server rows read through 238 to 240 and
  // write through 237, 241 and 242. Booleans are stored as "1", integers as decimal text.
  const Case cases[] = {
      {201, G, 201, P, s, "DSName", std::string(TLocalDSInfo::kDefaultDSName),
       std::string("C=KZ;O=X;CN=Y"), std::string("C=KZ;O=X;CN=Y"), "C=KZ;O=X;CN=Y"},
      {202, G, 202, P, s, "NodeName", std::string(TLocalDSInfo::kDefaultNodeName),
       std::string("C=KZ;O=X;CN=NODE"), std::string("C=KZ;O=X;CN=NODE"), "C=KZ;O=X;CN=NODE"},
      {203, G, 203, P, s, "NodePort", int32_t{9993}, int32_t{7001}, int32_t{7001}, "7001"},
      {204, G, 204, P, s, "NodeAddr", std::string(), std::string("10.0.0.5"),
       std::string("10.0.0.5"), "10.0.0.5"},
      {205, G, 205, P, s, "NodeDNSName", std::string(TLocalDSInfo::kDefaultNodeDNSName),
       std::string("node.example"), std::string("node.example"), "node.example"},
      {206, G, 206, P, s, "UseProxy", false, true, true, "1"},
      {207, G, 207, P, s, "ProxyAddr", std::string("127.0.0.1"), std::string("10.1.1.1"),
       std::string("10.1.1.1"), "10.1.1.1"},
      {208, G, 208, P, s, "ProxyPort", int32_t{3128}, int32_t{8080}, int32_t{8080}, "8080"},
      // Read back with the separator, stored as given.
      {210, G, 210, P, "Cryptography", "KeysPath", std::string(), std::string("/keys/a"),
       std::string("/keys/a/"), "/keys/a"},
      {245, G, 245, P, "Storage", "ShowDlgNotSentMessages", false, true, true, "1"},
      {247, G, 247, P, "Cryptography", "ChangeCertificate", false, true, true, "1"},
      {238, M, 237, M, "Cryptography", "CryptoSrvName",
       std::string(TLocalDSInfo::kDefaultCryptoSrvName), std::string("C=KZ;O=X;CN=CA"),
       std::string("C=KZ;O=X;CN=CA"), "C=KZ;O=X;CN=CA"},
      {239, M, 241, M, "Cryptography", "CryptoSrvAppName", std::string("VOR"), std::string("CAApp"),
       std::string("CAApp"), "CAApp"},
      {240, M, 242, M, "Cryptography", "CryptoSrvAppSession", std::string("FromBeyond"),
       std::string("S1"), std::string("S1"), "S1"},
  };
  const IniFile ini(service_.info.IniPath());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Each row starts from an empty DS3.ini, so no earlier row's write can mask the fallback.
    service_.home.WriteDs3({});  // from outside: the next read sees it
    EXPECT_EQ(Get(c.get_dispid, c.get_kind), c.fallback);
    Put(c.put_dispid, c.value, c.put_kind);
    // An independent IniFile reads the file itself, proving the put reached disk before returning;
    // "<absent>" tells a missing key from an empty value.
    EXPECT_EQ(ini.ReadString(c.section, c.key, "<absent>"), c.written);
    EXPECT_EQ(Get(c.get_dispid, c.get_kind), c.read_back);
  }
}

// Each refused put must raise kErrUnformalized with the fixed message prefix and leave its key
// absent from DS3.ini.
TEST_F(OptControlTest, ValuesThatDs3IniCannotHoldAreRefusedAndNothingIsWritten) {
  constexpr auto P = InvokeKind::kPropertyPut;
  constexpr auto M = InvokeKind::kMethod;
  struct Case {
    const char* why;
    int dispid;
    InvokeKind kind;
    std::string section, key;
    AutoValue value;
  };
  const std::string s = "Connection";
  // The tab is the control character that makes this name unacceptable.
  const std::string tab_name = "C=KZ;O=X;\tCN=Y";
  const Case cases[] = {
      {"a port above 65535", 203, P, s, "NodePort", int32_t{70000}},
      {"a negative port", 203, P, s, "NodePort", int32_t{-1}},
      {"port 0", 203, P, s, "NodePort", int32_t{0}},
      {"a proxy port above 65535", 208, P, s, "ProxyPort", int32_t{65536}},
      {"a proxy port 0", 208, P, s, "ProxyPort", int32_t{0}},
      {"a name with a control character", 201, P, s, "DSName", tab_name},
      {"a name of 256 characters", 202, P, s, "NodeName", std::string(256, 'N')},
      {"an address with a blank", 204, P, s, "NodeAddr", std::string("10.0.0.5 x")},
      {"a host name with a slash", 205, P, s, "NodeDNSName", std::string("node/example")},
      {"a proxy address with a quote", 207, P, s, "ProxyAddr", std::string("1.1.1.1\"")},
      {"a key path of 300 characters", 210, P, "Cryptography", "KeysPath", std::string(300, 'k')},
      {"a crypto server with an escape", 237, M, "Cryptography", "CryptoSrvName",
       std::string("CN=\x1b[2J")},
      {"an application of 256 characters", 241, M, "Cryptography", "CryptoSrvAppName",
       std::string(256, 'a')},
      {"a session with a DEL", 242, M, "Cryptography", "CryptoSrvAppSession", std::string("S\x7f")},
  };
  const IniFile ini(service_.info.IniPath());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    service_.home.WriteDs3({});
    // rfind(prefix, 0) == 0 is a starts-with test on the error text.
    const std::string text = ErrorOf([&] { Put(c.dispid, c.value, c.kind); }, kErrUnformalized);
    EXPECT_EQ(text.rfind("Некорректное значение параметра функции! ", 0), 0u) << text;
    EXPECT_EQ(ini.ReadString(c.section, c.key, "<absent>"), "<absent>");
  }
  // The edges are accepted.
  for (int32_t port : {1, 65535}) {
    Put(203, port);
    EXPECT_EQ(Get(203), AutoValue(port));
  }
}

// The crypto properties read as empty strings or false, the log folder as the home's Logs with a
// trailing slash, and 212 as 2.
TEST_F(OptControlTest, FixedAndCryptoPropertiesAnswerWithoutACryptoLayer) {
  const std::string log_path = service_.home.path() + "/Logs/";
  struct Case {
    int dispid;
    AutoValue value;
  };
  const Case cases[] = {
      {209, false},         {211, log_path},      {212, int32_t{2}},    {213, std::string()},
      {214, std::string()}, {215, std::string()}, {216, std::string()}, {217, std::string()},
      {218, std::string()}, {219, std::string()}, {220, std::string()}, {221, false},
      {222, false},
  };
  // The two fixed values take a put and stay as they are.
  Put(209, true);
  // Neither put throws, yet the loop below reads 209 and 211 back unchanged.
  Put(211, std::string("/elsewhere/"));
  for (const Case& c : cases) EXPECT_EQ(Get(c.dispid), c.value) << c.dispid;
  // 243 returns what the fixture's client_count callback gives.
  EXPECT_EQ(Get(243, InvokeKind::kMethod), AutoValue(int32_t{7}));
  EXPECT_EQ(Get(244, InvokeKind::kMethod), AutoValue(GetProgramVersion()));
}

// Before any connection the time reads as day zero of the day count used below: 0.0 and its text
// "30.12.1899 00:00:00".
TEST_F(OptControlTest, CountersAndConnectionTimeFollowTheServiceState) {
  service_.info.SentCount = 3;
  service_.info.ReceivedCount = 4;
  EXPECT_EQ(Get(227, InvokeKind::kMethod), AutoValue(int32_t{3}));
  EXPECT_EQ(Get(228, InvokeKind::kMethod), AutoValue(int32_t{4}));
  EXPECT_EQ(Get(229, InvokeKind::kMethod), AutoValue(std::string("30.12.1899 00:00:00")));
  EXPECT_EQ(Get(230, InvokeKind::kMethod), AutoValue(0.0));
  EXPECT_EQ(Get(231, InvokeKind::kMethod), AutoValue(false));

  service_.info.MarkConnected();
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // Days since 1899-12-30 in local time: the Unix epoch is day 25569.
  const double expected = 25569.0 + static_cast<double>(now + tm.tm_gmtoff) / 86400.0;
  // The tolerance is two seconds expressed as a fraction of a day.
  EXPECT_NEAR(std::get<double>(Get(230, InvokeKind::kMethod)), expected, 2.0 / 86400);
  EXPECT_TRUE(std::regex_match(std::get<std::string>(Get(229, InvokeKind::kMethod)),
                               std::regex(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d)")));
  EXPECT_EQ(Get(231, InvokeKind::kMethod), AutoValue(true));
  // 231 read true after MarkConnected; the flag is cleared again before the fixture is torn down.
  service_.info.ConnectionActive = false;
}

// 235 puts one string into out, each queue name preceded by CRLF; a fresh storage holds only
// InQueue and OutQueue.
TEST_F(OptControlTest, QueueQueriesListTheStorageByNameAndIgnoreCase) {
  std::vector<AutoValue> out;
  object_->Invoke(235, InvokeKind::kMethod, {}, out);
  EXPECT_EQ(out, std::vector<AutoValue>{std::string("\r\nInQueue\r\nOutQueue")});

  // A queue made through another storage object, as an application's are.
  auto factory = testing::StorageFactory();
  // The same home and DS name as the service, so the new queue lands in the storage the object
  // lists.
  auto storage = testing::OpenOrCreateStorage(factory.get(), service_.home.path(), kDSName);
  auto app_queue = testing::OpenOrCreateQueue(storage.get(), "iApp_1");
  // One message in the application queue and two in OutQueue give the counts 1 and 2 checked
  // below.
  testing::CommitMessage(app_queue.get(), {});
  for (int i = 0; i < 2; ++i) testing::CommitMessage(service_.global->out_queue(), {});
  out.clear();
  object_->Invoke(235, InvokeKind::kMethod, {}, out);
  // iApp_1 sorts before InQueue, which matches a case-insensitive order rather than byte order.
  EXPECT_EQ(out, std::vector<AutoValue>{std::string("\r\niApp_1\r\nInQueue\r\nOutQueue")});

  struct Case {
    std::string name;
    int32_t count;
  };
  // 234 matches names regardless of case and answers 0, not an error, for a queue that does not
  // exist.
  for (const Case& c : {Case{"outqueue", 2}, Case{"OUTQUEUE", 2}, Case{"InQueue", 0},
                        Case{"IAPP_1", 1}, Case{"NoSuchQueue", 0}})
    EXPECT_EQ(object_->Invoke(234, InvokeKind::kMethod, {c.name}, out), AutoValue(c.count))
        << c.name;
}

// With this storage type the storage is not open, as the expected texts show; the queue queries
// still return 0 and an empty list, and only log errors.
TEST(OptControlWithoutStorage, QueueQueriesLogAndSucceedAndConnectFailsWithItsText) {
  Service service({{"Connection", "DSName", kDSName}, {"Storage", "StorageType", "3"}});
  TDSOptControl object(service.Context());
  std::vector<AutoValue> out;
  EXPECT_EQ(object.Invoke(234, InvokeKind::kMethod, {std::string("OutQueue")}, out),
            AutoValue(int32_t{0}));
  object.Invoke(235, InvokeKind::kMethod, {}, out);
  EXPECT_EQ(out, std::vector<AutoValue>{std::string()});
  // Each failed query leaves one ERR line in the system log, matched exactly as written.
  EXPECT_TRUE(service.HasSystemLine("ERR", "Оишбка при запросе количества сообщений в OutQueue"));
  EXPECT_TRUE(service.HasSystemLine("ERR", "Оишбка при запросе Queue Names"));

  // A failure with a storage code reaches the client as a plain failure.
  EXPECT_EQ(ErrorOf([&] { object.Invoke(224, InvokeKind::kMethod, {}, out); }, kErrUnformalized),
            "the message storage is not open; no connection is possible");
  EXPECT_EQ(ErrorOf([&] { object.Invoke(243, InvokeKind::kMethod, {}, out); }, kErrUnformalized),
            "the number of registered applications is not available");
}

// Builds traps beside one good log: a link to DS3.ini, a folder link pointing outside, a
// same-named file outside Logs, an oversized file and a FIFO.
TEST_F(OptControlTest, GetLogServesOnlyDailyLogsInsideTheLogFolder) {
  const std::string logs = service_.home / "Logs";
  MakeDirectories(logs + "/test");
  const std::string text = "08:00:00:000 INF строка\r\nвторая\r\n";
  WriteFileAtomically(logs + "/test/20200101.log", text);
  ASSERT_EQ(::symlink("../../DS3.ini", (logs + "/test/20200102.log").c_str()), 0);
  ASSERT_EQ(::symlink(service_.home.path().c_str(), (logs + "/out").c_str()), 0);
  WriteFileAtomically(service_.home / "20200101.log", "outside");
  {
    // The scope closes the descriptor; ftruncate makes the file one byte over kMaxLogSize without
    // writing any data.
    UniqueFd big(::open((logs + "/test/20200103.log").c_str(), O_WRONLY | O_CREAT, 0600));
    ASSERT_TRUE(big);
    ASSERT_EQ(::ftruncate(big.get(), TDSOptControl::kMaxLogSize + 1), 0);
  }
  ASSERT_EQ(::mkfifo((logs + "/test/20200104.log").c_str(), 0600), 0);

  std::vector<AutoValue> out;
  auto get_log = [&](const std::string& name) {
    return object_->Invoke(226, InvokeKind::kMethod, {name}, out);
  };
  EXPECT_EQ(get_log("test/20200101.log"), AutoValue(text));
  // Bytes the bus cannot carry as text are shown as U+FFFD.
  WriteFileAtomically(logs + "/test/20200105.log", std::string("a\xFF"
                                                               "b\0c",
                                                               5));
  EXPECT_EQ(get_log("test/20200105.log"), AutoValue(std::string("a\uFFFDb\uFFFDc")));
  // A day with no file, or a folder that does not exist, gives an empty text rather than an error.
  EXPECT_EQ(get_log("test/20991231.log"), AutoValue(std::string()));
  EXPECT_EQ(get_log("none/20200101.log"), AutoValue(std::string()));

  struct Refused {
    std::string name, why;
  };
  // Together these allow only a name of the form folder/YYYYMMDD.log, one level below Logs, naming
  // a regular file within the size limit.
  const Refused refused[] = {
      {"../DS3.ini", "leaves the folder"},
      {"/etc/passwd", "absolute"},
      {"test/../../DS3.ini", "climbs out"},
      {"../20200101.log", "the parent is no log folder"},
      {"test\\20200101.log", "not the separator"},
      {"test/2020010.log", "seven digits"},
      {"test/20200101.txt", "not a log"},
      {"test/sub/20200101.log", "too deep"},
      {"", "empty"},
      {"test/20200102.log", "a link to DS3.ini"},
      {"out/20200101.log", "a folder linked outside"},
      {"test/20200103.log", "larger than served"},
      {"test/20200104.log", "not a regular file"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name + ": " + r.why);
    // Every refusal is kErrUnformalized with a text beginning "GetLog: ".
    EXPECT_EQ(ErrorOf([&] { get_log(r.name); }, kErrUnformalized).rfind("GetLog: ", 0), 0u);
  }
}

// GetLogFrom through Invoke: the text and the next offset.
std::pair<std::string, int64_t> GetLogFrom(TDSOptControl& object, const std::string& name,
                                           int64_t offset) {
  // The next offset comes back as the return value and the text as the single out value.
  std::vector<AutoValue> out;
  AutoValue next =
      object.Invoke(TDSOptControl::kGetLogFromDispid, InvokeKind::kMethod, {name, offset}, out);
  EXPECT_EQ(out.size(), 1u);
  return {std::get<std::string>(out.at(0)), std::get<int64_t>(next)};
}

// O_APPEND grows the same file in place; WriteFileAtomically, by contrast, replaces it, which the
// tests use to simulate a new file.
void AppendTo(const std::string& path, const std::string& text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
  ASSERT_TRUE(fd);
  ASSERT_TRUE(fd.WriteAll(AsBytes(text)));
}

// Bytes this thread has read from files (read, pread) since it started,
// counting the reads of the counter itself: kCounterRead at most each.
constexpr uint64_t kCounterRead = 512;
// rchar counts every byte this thread has read so far, including reads of this io file itself;
// stoull stops at the newline after the number.
uint64_t BytesReadByThisThread() {
  std::string io = ReadFile("/proc/thread-self/io");
  const size_t at = io.find("rchar: ");
  EXPECT_NE(at, std::string::npos) << io;
  return std::stoull(io.substr(at + 7));
}

using Chunk = std::pair<std::string, int64_t>;

// The offset handed back always ends on a complete CRLF-terminated line, so a poll never serves
// half a line unless that line exceeds a chunk.
TEST_F(OptControlTest, GetLogFromServesWhatTheLogGainedOnce) {
  const std::string logs = service_.home / "Logs";
  MakeDirectories(logs + "/test");
  const std::string file = logs + "/test/20200101.log";
  const std::string name = "test/20200101.log";
  // With no file, any offset gives an empty text and next offset 0.
  EXPECT_EQ(GetLogFrom(*object_, name, 0), Chunk("", 0)) << "no file yet";
  EXPECT_EQ(GetLogFrom(*object_, name, 5), Chunk("", 0)) << "no file yet";

  AppendTo(file, "08:00:00:000 | INF |     1 | строка\r\nвторая\r\nнеполн");
  // whole counts bytes up to the last CRLF; the Cyrillic letters take two bytes each in UTF-8.
  const int64_t whole = std::string("08:00:00:000 | INF |     1 | строка\r\nвторая\r\n").size();
  EXPECT_EQ(GetLogFrom(*object_, name, 0),
            Chunk("08:00:00:000 | INF |     1 | строка\r\nвторая\r\n", whole));
  EXPECT_EQ(GetLogFrom(*object_, name, whole), Chunk("", whole)) << "a line without its end";
  AppendTo(file, "ая\r\n");
  const Chunk last = GetLogFrom(*object_, name, whole);
  // Served from whole, the text joins the held-back "неполн" with the appended "ая\r\n".
  EXPECT_EQ(last.first, "неполная\r\n");
  EXPECT_EQ(GetLogFrom(*object_, name, last.second), Chunk("", last.second));

  // A file shorter than the offset is new: served from its start.
  WriteFileAtomically(file, "new\r\n");
  // The file is now shorter than the offset, so it is read from 0, and 5 is the length of
  // "new\r\n".
  EXPECT_EQ(GetLogFrom(*object_, name, last.second), Chunk("new\r\n", 5));

  // A line longer than a chunk comes in pieces cut between characters.
  std::string wide;
  // Rows alternate "ж€" (5 bytes, i = 0, 3, ...) and "Ж" (2 bytes), so fixed-size cuts would fall
  // inside multi-byte characters unless the code cuts between them.
  for (size_t i = 0; wide.size() <= TDSOptControl::kMaxLogChunk; ++i) wide += i % 3 ? "Ж" : "ж€";
  WriteFileAtomically(file, wide + "\r\n");
  std::string joined;
  // Polls until an empty text; the joined pieces must rebuild the file byte for byte.
  for (int64_t offset = 0;;) {
    auto [text, next] = GetLogFrom(*object_, name, offset);
    if (text.empty()) break;
    EXPECT_LE(text.size(), TDSOptControl::kMaxLogChunk);
    EXPECT_EQ(text.find("\uFFFD"), std::string::npos) << "a character was cut";
    joined += text;
    offset = next;
  }
  EXPECT_EQ(joined, wide + "\r\n");

  // The names GetLog refuses, and a negative offset.
  ASSERT_EQ(::symlink("../../DS3.ini", (logs + "/test/20200102.log").c_str()), 0);
  // A negative offset is refused like the names GetLog refuses, with the "GetLogFrom: " prefix.
  for (const auto& [log_name, offset] : std::vector<std::pair<std::string, int64_t>>{
           {"../DS3.ini", 0}, {"test/../../DS3.ini", 0}, {"test/20200102.log", 0}, {name, -1}}) {
    SCOPED_TRACE(log_name + " from " + std::to_string(offset));
    EXPECT_EQ(ErrorOf([&] { GetLogFrom(*object_, log_name, offset); }, kErrUnformalized)
                  .rfind("GetLogFrom: ", 0),
              0u);
  }
  // Reading logs is for administrators, as GetLog is.
  EXPECT_TRUE(object_->NeedsAdmin(TDSOptControl::kGetLogFromDispid, InvokeKind::kMethod));
  EXPECT_TRUE(object_->NeedsAdmin(226, InvokeKind::kMethod));
}

TEST_F(OptControlTest, FollowingALogThatGrowsBy100MBReadsOnlyWhatItGained) {
  const std::string logs = service_.home / "Logs";
  MakeDirectories(logs + "/comm");
  const std::string file = logs + "/comm/20200101.log";
  const std::string name = "comm/20200101.log";
  // 40 dashes plus CRLF make 42 bytes, the first offset.
  AppendTo(file, std::string(40, '-') + "\r\n");
  int64_t offset = GetLogFrom(*object_, name, 0).second;
  ASSERT_EQ(offset, 42);

  // 100 MB of lines of 100 bytes, appended in blocks of 1 MB.
  constexpr size_t kGrowth = 100 * 1000 * 1000;
  std::string line = "12:00:00:000 | DBG |   123 | ";
  // Padding with x leaves room for the two-byte CRLF, so every line is exactly 100 bytes.
  line += std::string(100 - line.size() - 2, 'x') + "\r\n";
  std::string block;
  while (block.size() < 1000 * 1000) block += line;
  for (size_t added = 0; added < kGrowth; added += block.size()) AppendTo(file, block);

  size_t served = 0;
  int polls = 0;
  for (;;) {
    const uint64_t before = BytesReadByThisThread();
    auto [text, next] = GetLogFrom(*object_, name, offset);
    const uint64_t read = BytesReadByThisThread() - before;
    // The read bound of one chunk plus the counter's own reads shows each poll reads from the
    // offset, not the whole file.
    ASSERT_LE(read, TDSOptControl::kMaxLogChunk + kCounterRead) << "poll " << polls;
    ASSERT_LE(text.size(), read);
    // The offset advances by exactly the bytes served, so nothing is skipped or served twice.
    ASSERT_EQ(next - offset, static_cast<int64_t>(text.size()));
    if (text.empty()) break;
    served += text.size();
    offset = next;
    ++polls;
  }
  EXPECT_EQ(served, kGrowth);
  // With 100-byte lines, each chunk should carry at least kMaxLogChunk - 100 bytes; the +2 leaves
  // room for a short last chunk and the final empty poll.
  EXPECT_LE(polls, static_cast<int>(kGrowth / (TDSOptControl::kMaxLogChunk - 100)) + 2);

  // Caught up, a poll costs the line appended, not the file.
  AppendTo(file, line);
  const uint64_t before = BytesReadByThisThread();
  // One new 100-byte line moves the offset by exactly 100.
  EXPECT_EQ(GetLogFrom(*object_, name, offset), Chunk(line, offset + 100));
  const uint64_t read = BytesReadByThisThread() - before;
  EXPECT_GE(read, line.size());
  EXPECT_LE(read, line.size() + kCounterRead);
}

// Events arrive on dispid 1 with a code and text: 1 for the attempt, then 5 with the socket error
// whose text ends in ECONNREFUSED's decimal value.
TEST_F(OptControlTest, AMonitorHearsAFailedConnectionAndLeavesWithItsSink) {
  FakeSink sink;
  object_->SetEventSink(&sink);
  Put(224, {}, InvokeKind::kMethod);  // no node listens
  const std::string broken =
      "Прозошла ошбка при работе с сокетом код ошибки =" + std::to_string(ECONNREFUSED);
  // The failure is reported through the loop, so it must be pumped.
  RunLoopUntil([&] { return sink.fired.size() >= 2; });
  EXPECT_EQ(Events(sink), (std::vector<Event>{{1, 1, "Попытка соединения"}, {1, 5, broken}}));

  // An attempt ended by Disconnect is a requested close.
  sink.fired.clear();
  Put(224, {}, InvokeKind::kMethod);
  Put(225, {}, InvokeKind::kMethod);
  // Checked without pumping the loop: both events must already be fired when Disconnect returns.
  EXPECT_EQ(Events(sink),
            (std::vector<Event>{{1, 1, "Попытка соединения"}, {1, 3, "Соединение закрыто"}}));

  sink.fired.clear();
  // Detaching with nullptr stops delivery; even after 50 ms of pumping, the next attempt reaches
  // the old sink with nothing.
  object_->SetEventSink(nullptr);
  Put(224, {}, InvokeKind::kMethod);
  service_.loop.RunFor(50ms);
  EXPECT_TRUE(sink.fired.empty());
}

// Connect runs the attempt off the main thread but answers only when it has
// ended, with the failure and the system's text.
TEST_F(OptControlTest, ConnectAnswersWhenTheAttemptHasEndedWithItsFailure) {
  // Only Connect is deferred; Disconnect answers at once.
  ASSERT_TRUE(object_->FinishesLater(224, InvokeKind::kMethod));
  EXPECT_FALSE(object_->FinishesLater(225, InvokeKind::kMethod));
  bool answered = false;
  std::string failure;
  // The callback gets null on success and the error otherwise, and runs on the loop's thread.
  object_->InvokeLater(224, InvokeKind::kMethod, {}, [&](const Error* e) {
    answered = true;
    if (e != nullptr) failure = e->what();
  });
  RunLoopUntil([&] { return answered; });
  EXPECT_NE(failure.find(std::strerror(ECONNREFUSED)), std::string::npos) << failure;
  // The failure text names both the system's reason and the refused port.
  EXPECT_NE(failure.find(std::to_string(refusing_.port())), std::string::npos) << failure;
}

TEST_F(OptControlTest, AMonitorHearsBothStepsOfAConnectionToARealNode) {
  testing::TempDir node_dir;
  // A real node process; redirecting the port makes the next Connect reach it instead of the
  // refusing port.
  testing::StartedNode node = testing::StartNode(VELTNODE_PATH, node_dir);
  service_.info.SetNodePort(node.port);
  FakeSink sink;
  object_->SetEventSink(&sink);
  Put(224, {}, InvokeKind::kMethod);
  RunLoopUntil([&] { return sink.fired.size() >= 2; });
  // The connection is reported active before Disconnect.
  EXPECT_EQ(Get(231, InvokeKind::kMethod), AutoValue(true));
  Put(225, {}, InvokeKind::kMethod);
  EXPECT_EQ(Events(sink), (std::vector<Event>{{1, 1, "Попытка соединения"},
                                              {1, 1, "Попытка соединения"},
                                              {1, 3, "Соединение закрыто"}}));
}

TEST_F(OptControlTest, AtShutdownMonitorsHearCode9AndCheckedMembersFail) {
  StopTarget main_window;
  // With the loop and a main window set, the stop request at the end has somewhere to be
  // delivered.
  service_.info.loop = &service_.loop;
  service_.info.MainWindow = &main_window;
  FakeSink sink;
  object_->SetEventSink(&sink);
  // Closing the global module fires one event on dispid 2 with code 9, synchronously.
  service_.global->Close();
  EXPECT_EQ(Events(sink), (std::vector<Event>{{2, 9, "Закрытие службы"}}));

  struct Case {
    int dispid;
    InvokeKind kind;
    std::vector<AutoValue> in;
  };
  // Properties, queries, connection and log members alike fail with kHrServiceClosing and
  // kClosingText once closed.
  const Case checked[] = {
      {212, InvokeKind::kPropertyGet, {}},
      {222, InvokeKind::kPropertyGet, {}},
      {224, InvokeKind::kMethod, {}},
      {225, InvokeKind::kMethod, {}},
      {226, InvokeKind::kMethod, {std::string("test/20200101.log")}},
      {227, InvokeKind::kMethod, {}},
      {231, InvokeKind::kMethod, {}},
      {234, InvokeKind::kMethod, {std::string("OutQueue")}},
      {235, InvokeKind::kMethod, {}},
      {237, InvokeKind::kMethod, {std::string("x")}},
      {243, InvokeKind::kMethod, {}},
      {244, InvokeKind::kMethod, {}},
  };
  std::vector<AutoValue> out;
  for (const Case& c : checked) {
    SCOPED_TRACE(c.dispid);
    EXPECT_EQ(ErrorOf([&] { object_->Invoke(c.dispid, c.kind, c.in, out); }, kHrServiceClosing),
              kClosingText);
  }
  FakeSink late;
  // Attaching a new sink after Close is refused too.
  EXPECT_EQ(ErrorOf([&] { object_->SetEventSink(&late); }, kHrServiceClosing), kClosingText);

  // The configuration and the stop request still work.
  EXPECT_EQ(Get(201), AutoValue(std::string(kDSName)));
  // 246 still works after Close: the stop message reaches the main window through the loop.
  Put(246, {}, InvokeKind::kMethod);
  RunLoopUntil([&] { return !main_window.messages.empty(); });
  EXPECT_EQ(main_window.messages, std::vector<uint32_t>{kMsgStopService});
  // Detaching is still accepted after Close; both pointers are cleared so nothing refers to these
  // locals once the test body ends.
  object_->SetEventSink(nullptr);
  service_.info.MainWindow = nullptr;
}

// Each row must fail with its code: a wrong invoke kind or an unknown dispid gives
// kDispMemberNotFound, a string for a port gives kDispTypeMismatch, and a missing argument gives
// kDispParamNotFound.
TEST_F(OptControlTest, InvokeChecksTheMemberKindAndTheArguments) {
  struct Case {
    int dispid;
    InvokeKind kind;
    std::vector<AutoValue> in;
    HRESULT code;
  };
  const Case cases[] = {
      {212, InvokeKind::kPropertyPut, {int32_t{1}}, kDispMemberNotFound},  // read-only
      {201, InvokeKind::kMethod, {}, kDispMemberNotFound},                 // a property
      {224, InvokeKind::kPropertyGet, {}, kDispMemberNotFound},            // a method
      {223, InvokeKind::kMethod, {}, kDispMemberNotFound},                 // no such member
      {203, InvokeKind::kPropertyPut, {std::string("80")}, kDispTypeMismatch},
      {226, InvokeKind::kMethod, {}, kDispParamNotFound},
  };
  std::vector<AutoValue> out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dispid);
    ErrorOf([&] { object_->Invoke(c.dispid, c.kind, c.in, out); }, c.code);
  }
  // The object reports its interface and event interface by these names.
  EXPECT_EQ(object_->Interface().name, "IDSOptControl");
  ASSERT_NE(object_->Events(), nullptr);
  EXPECT_EQ(object_->Events()->name, "IDSOptEvents");
}

}  // namespace
}  // namespace velt
