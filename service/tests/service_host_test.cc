// The deliverysvc program run for real in temporary homes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/com/activation.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "testing/child_process.h"
#include "testing/directory.h"
#include "testing/loopback.h"
#include "testing/message_store.h"
#include "testing/node_script.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace velt {
namespace {

using testing::ChildProcess;
using testing::ReadAllFiles;
using testing::WaitForText;

// Banner whose position splits the log: lines checked as coming before the global module must
// precede it, and a run that starts the module writes it once.
const char kStart[] = "---------- Запуск клиента ВЕЛТ 3.0.0.1----------";
// Banner that must appear after the stop-signal line, showing the shutdown path ran to its end.
const char kEnd[] = "---------- Закрытие клиента ВЕЛТ ----------";

// The standard error of the programs started while it exists goes to a file.
class StderrToFile {
 public:
  // The original descriptor 2 is duplicated first so the destructor can put it back. dup2 leaves
  // fd 2 without the close-on-exec flag, so children started meanwhile inherit the file; the
  // temporary descriptor itself is closed right away.
  explicit StderrToFile(const std::string& path) : saved_(dup(2)) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(fd, 2);
    close(fd);
  }
  // Restores the test's own standard error. The tests destroy this object before reading the file,
  // so nothing the test itself prints lands in it.
  ~StderrToFile() {
    dup2(saved_, 2);
    close(saved_);
  }

 private:
  int saved_;
};

class ServiceHostTest : public ::testing::Test {
 protected:
  // Every child gets the test home and three system directories inside a temporary directory, so
  // installs, unit files and registry writes stay out of the real system.
  std::map<std::string, std::string> Env() {
    return {{"VELT_HOME", home_.path()},
            {"VELT_UNIT_DIR", system_ / "units"},
            {"VELT_DBUS_POLICY_DIR", system_ / "dbus"},
            {"VELT_REGISTRY", system_ / "registry"}};
  }
  // Directory of system log files; WaitForText and ReadAllFiles look through all of them.
  std::string SystemLog() { return home_ / "Logs/system"; }

  testing::TestHome home_;
  testing::TempDir system_;
};

// A leftover file two levels deep under Temp must not stop the shutdown from removing Temp as a
// whole.
TEST_F(ServiceHostTest, SigtermGivesTheOrderlyShutdown) {
  MakeDirectories(home_ / "Temp/sub");
  WriteFileAtomically(home_ / "Temp/sub/leftover", std::string_view("x"));
  ChildProcess svc(DELIVERYSVC_PATH, {}, Env());
  // Signalling only after the mode line appears makes SIGTERM hit a started service rather than
  // one still starting.
  ASSERT_TRUE(WaitForText(SystemLog(), "Режим приложения"));
  svc.Signal(SIGTERM);
  ASSERT_EQ(svc.ExitCode(), 0);

  std::string log = ReadAllFiles(SystemLog());
  size_t start = log.find(kStart);
  size_t signal = log.find("Получен сигнал остановки 15");
  size_t end = log.find(kEnd);
  ASSERT_NE(start, std::string::npos) << log;
  ASSERT_NE(signal, std::string::npos) << log;
  ASSERT_NE(end, std::string::npos) << log;
  // Start, then signal, then end: the signal must be logged inside the run, not before the start
  // banner or after the closing one.
  EXPECT_LT(start, signal);
  EXPECT_LT(signal, end);
  EXPECT_FALSE(std::filesystem::exists(home_ / "Temp"));
  EXPECT_TRUE(std::filesystem::is_directory(home_ / "Logs/client"));
}

// Help exits 0 with usage on stdout; anything unknown, including Windows-style switches, exits 2
// with usage on stderr. The other stream must stay empty and no Logs directory may appear.
TEST_F(ServiceHostTest, HelpAndUnknownArgumentsStartNothing) {
  struct Case {
    std::vector<std::string> args;
    int code;
    bool usage_on_stdout;
  } cases[] = {{{"--help"}, 0, true},   {{"-h"}, 0, true},      {{"--foo"}, 2, false},
               {{"install"}, 2, false}, {{"/start"}, 2, false}, {{"/install", "x"}, 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    testing::TempDir out;
    int code;
    {
      StderrToFile err(out / "stderr");
      ChildProcess svc(DELIVERYSVC_PATH, c.args, Env(), out / "stdout");
      code = svc.ExitCode(std::chrono::seconds(10));
    }
    EXPECT_EQ(code, c.code);
    const std::string stdout_text = ReadFile(out / "stdout");
    const std::string stderr_text = ReadFile(out / "stderr");
    EXPECT_NE((c.usage_on_stdout ? stdout_text : stderr_text).find("Usage: deliverysvc"),
              std::string::npos);
    EXPECT_EQ((c.usage_on_stdout ? stderr_text : stdout_text), "");
    // Logs is created only by a started service, so its absence shows the arguments were rejected
    // before any start.
    EXPECT_FALSE(DirectoryExists(home_ / "Logs")) << "a service was started";
  }
}

TEST_F(ServiceHostTest, TypeLibraryIsPrintedWithoutStartingAService) {
  testing::TempDir out;
  // The type library XML goes to stdout; the checks below only look for fragments, so attribute
  // order and layout are free.
  ChildProcess svc(DELIVERYSVC_PATH, {"--typelib"}, Env(), out / "stdout");
  ASSERT_EQ(svc.ExitCode(std::chrono::seconds(10)), 0);
  const std::string xml = ReadFile(out / "stdout");
  for (const char* want :
       {"<typelib name=\"VELT_tlb\"", "libid=\"{CE9DEE05-9742-4ACE-8974-BDC4BE7FB9B4}\"",
        "<coclass name=\"DeliverySubSystem3\"", "<coclass name=\"DSOptControl\"",
        "<interface name=\"org.velt.IVELT3Message\"", "<signal name=\"OnNewMessage\""})
    EXPECT_NE(xml.find(want), std::string::npos) << want;
  EXPECT_FALSE(DirectoryExists(home_ / "Logs")) << "a service was started";
}

// While a first service holds the home, a second must exit 1, naming the holder's pid, and leave
// the first running; a service on another home still starts beside it.
TEST_F(ServiceHostTest, SecondInstanceOnOneHomeNamesTheHolderAndFails) {
  ChildProcess first(DELIVERYSVC_PATH, {}, Env());
  ASSERT_TRUE(WaitForText(SystemLog(), "Режим приложения"));
  testing::TempDir out;
  int code;
  {
    StderrToFile err(out / "stderr");
    ChildProcess second(DELIVERYSVC_PATH, {}, Env());
    code = second.ExitCode(std::chrono::seconds(10));
  }
  EXPECT_EQ(code, 1);
  EXPECT_NE(ReadFile(out / "stderr").find("is in use by process " + std::to_string(first.pid())),
            std::string::npos)
      << ReadFile(out / "stderr");
  // A zero-length wait that returns no exit status means the first process has not ended.
  EXPECT_FALSE(first.Wait(std::chrono::milliseconds(0)).has_value()) << "first must still run";

  // The second never created a global module: one start line only.
  std::string log = ReadAllFiles(SystemLog());
  // find and rfind agree only when the banner occurs at most once, so the second instance added no
  // start line.
  EXPECT_EQ(log.find(kStart), log.rfind(kStart));

  // Another home runs beside it.
  testing::TempDir other;
  auto env = Env();
  // Only the home differs; the system directories stay shared with the first service.
  env["VELT_HOME"] = other.path();
  ChildProcess third(DELIVERYSVC_PATH, {}, env);
  ASSERT_TRUE(WaitForText(other / "Logs/system", "Режим приложения"));
  // SIGINT must give the same clean exit 0 as SIGTERM.
  third.Signal(SIGINT);
  EXPECT_EQ(third.ExitCode(), 0);
  first.Signal(SIGTERM);
  EXPECT_EQ(first.ExitCode(), 0);
}

// Each case checks that the configuration report and its errors are logged, and all of them before
// the start banner.
TEST_F(ServiceHostTest, FirstLinesNameTheConfigurationAndItsBadValues) {
  struct Case {
    const char* name;
    const char* ds3;  // nullptr: no DS3.ini
    std::vector<std::string> lines;
  } cases[] = {
      {"no file",
       nullptr,
       {"не найден, действуют значения по умолчанию", "| INF | ",
        "Имя клиента (DSName): C=KZ;O=ORBEX3;CN=DEFAULT_CLIENT", "Узел: velt-node, порт 9993"}},
      {"no [Connection]",
       "[Storage]\nStorageType=1\n",
       {"Файл настроек: ", "нет раздела [Connection]", "Узел: velt-node, порт 9993"}},
      {"bad values",
       "[Connection]\nDSName=C=KZ;O=BANK;CN=ONE\nNodeDNSName=\nNodeAddr=10.9.8.7\n"
       "NodePort=abc\n[Storage]\nStorageType=99\n",
       {"Имя клиента (DSName): C=KZ;O=BANK;CN=ONE", "Узел: 10.9.8.7, порт 9993", "| ERR | ",
        "[Connection] NodePort=\"abc\", используется 9993",
        "[Storage] StorageType=\"99\", используется 99, хранилище не открывается"}},
      {"a file of something else",
       "\x01\x02 not a configuration\n=\n[\n",
       {"Файл настроек: ", "нет раздела [Connection]",
        "Имя клиента (DSName) не задано в файле настроек, действует имя по умолчанию"}},
      {"a port past 32 bits and no name",
       "[Connection]\nNodePort=4294967297\n",
       {"Имя клиента (DSName) не задано", "Узел: velt-node, порт 9993", "| ERR | ",
        "[Connection] NodePort=\"4294967297\", используется 9993, число вне 32 бит"}},
      {"not UTF-8",
       "[Connection]\nDSName=C=KZ;O=\xC1;CN=X\n",
       {"[Connection] DSName=\"C=KZ;O=\\xC1;CN=X\", используется как есть, не UTF-8"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh home per case, so one case's DS3.ini or logs cannot leak into the next.
    testing::TestHome home;
    if (c.ds3 != nullptr) WriteFileAtomically(home / "DS3.ini", std::string_view(c.ds3));
    auto env = Env();
    env["VELT_HOME"] = home.path();
    ChildProcess svc(DELIVERYSVC_PATH, {}, env);
    const std::string log_dir = home / "Logs/system";
    ASSERT_TRUE(WaitForText(log_dir, "Режим приложения"));
    svc.Signal(SIGTERM);
    EXPECT_EQ(svc.ExitCode(), 0);
    // Before the global module starts.
    const std::string log = ReadAllFiles(log_dir);
    const size_t start = log.find(kStart);
    for (const std::string& line : c.lines) {
      const size_t at = log.find(line);
      EXPECT_NE(at, std::string::npos) << line << "\n" << log;
      // Every expected line must come before the start banner, as the configuration is read before
      // the global module starts.
      EXPECT_LT(at, start) << line;
    }
  }
}

// Maps each regular file under `dir` to its contents, skipping .lock files; a missing directory
// gives an empty map, and iteration errors are collected in `ec` rather than thrown.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  if (!std::filesystem::exists(dir)) return files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file() && e.path().extension() != ".lock")
      files[e.path().string()] = ReadFile(e.path().string());
  }
  return files;
}

// A foreign unit and a foreign registry key are set up first, so the comparison at the end also
// shows that uninstall removes only what install added.
TEST_F(ServiceHostTest, InstallThenUninstallLeavesEverythingAsItWas) {
  MakeDirectories(system_ / "units");
  WriteFileAtomically(system_ / "units/other.service", std::string_view("[Unit]\n"));
  {
    // The registry variable is set in this process too, so RegistryKey writes into the same
    // directory the children use.
    testing::ScopedEnv registry("VELT_REGISTRY", system_ / "registry");
    RegistryKey(RegistryRoot::kClassesRoot, "CLSID\\{0E6FD616-00B8-463C-99E5-765FE71109FA}")
        .SetString("", "DS Queue Storage Factory");
  }
  auto before = Snapshot(system_.path());

  ChildProcess install(DELIVERYSVC_PATH, {"-Install"}, Env());
  ASSERT_EQ(install.ExitCode(), 0);
  std::string unit = ReadFile(system_ / "units/VELTService.service");
  EXPECT_NE(unit.find("User="), std::string::npos);
  EXPECT_NE(unit.find("ExecStart=\"" + std::string(DELIVERYSVC_PATH) + "\""), std::string::npos);
  EXPECT_NE(unit.find("VELT_HOME=" + home_.path()), std::string::npos);
  // Surrounding newlines make this match only a whole UMask line.
  EXPECT_NE(unit.find("\nUMask=0027\n"), std::string::npos) << unit;
  EXPECT_TRUE(FileExists(system_ / "dbus/org.velt.DeliveryService.conf"));
  std::string registry = ReadAllFiles(system_ / "registry");
  EXPECT_NE(registry.find("43E45C95-7A6D-4A73-B676-CA472E4558B3"), std::string::npos);
  EXPECT_NE(registry.find("VELTService"), std::string::npos);

  // Installed for this account: a plain start now runs in service mode.
  ChildProcess svc(DELIVERYSVC_PATH, {}, Env());
  // After install, a plain start must log the service mode instead of the application mode seen in
  // the other tests.
  ASSERT_TRUE(WaitForText(SystemLog(), "Режим службы"));
  svc.Signal(SIGTERM);
  ASSERT_EQ(svc.ExitCode(), 0);

  ChildProcess uninstall(DELIVERYSVC_PATH, {"/UNINSTALL"}, Env());
  ASSERT_EQ(uninstall.ExitCode(), 0);
  // Equal snapshots: every file install added was removed and every pre-existing file has its old
  // contents.
  EXPECT_EQ(Snapshot(system_.path()), before);
}

TEST_F(ServiceHostTest, InstallRefusesAHomeThatWouldChangeTheUnit) {
  testing::TempDir parent;
  // A double quote in the home path; the install must fail with 1 and write no unit.
  std::string bad_home = parent / "a\"b";
  MakeDirectories(bad_home);
  auto env = Env();
  env["VELT_HOME"] = bad_home;
  ChildProcess install(DELIVERYSVC_PATH, {"/install"}, env);
  EXPECT_EQ(install.ExitCode(), 1);
  EXPECT_FALSE(FileExists(system_ / "units/VELTService.service"));
}

// Commits a message with a body of `size` bytes into the "OutQueue" of the
// storage of `home` named `ds_name`, as the service will find it.
void PutIntoOutQueue(const std::string& home, const std::string& ds_name, size_t size) {
  // A storage for `ds_name` under `home`, opened or created through the test storage factory.
  ComPtr<IQueueStorage> storage =
      testing::OpenOrCreateStorage(testing::StorageFactory().get(), home, ds_name);
  const std::string body(size, 0x5A);
  testing::CommitMessage(testing::OpenOrCreateQueue(storage.get(), "OutQueue").get(),
                         {.sender = {ds_name, "app", "1"},
                          .recipient = {"C=KZ;O=TEST;CN=OTHER", "app", "1"},
                          .body = body});
}

TEST_F(ServiceHostTest, SigtermEndsTheRunWithinTwoSecondsWhileTheNodeStopsReadingAnUpload) {
  // The node: a listener whose small receive buffer its connection inherits.
  testing::LoopbackListener listener(1, 16 * 1024);

  const std::string ds_name = "C=KZ;O=TEST;CN=STOPPING";
  // DS3.ini points the service at the loopback listener's port under this client name.
  home_.WriteDs3(testing::NodeConnectionKeys(ds_name, listener.port()));
  {
    testing::ScopedEnv registry("VELT_REGISTRY", system_ / "registry");
    // A 16 MiB body, far more than the node's 16 KiB receive buffer, so the upload must stall once
    // the node stops reading.
    PutIntoOutQueue(home_.path(), ds_name, 16 << 20);
  }

  // The node lets the session start, takes the offer from byte 0, reads
  // the "Send" and then nothing more.
  std::atomic<int> node_fd{-1};
  std::thread node([&] {
    try {
      int fd = accept(listener.fd(), nullptr, nullptr);
      if (fd < 0) throw std::runtime_error("accept failed");
      // A 20-second receive timeout keeps each ReadCommand from blocking forever if the service
      // stalls.
      timeval tv = {20, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      testing::AcceptClient(fd);
      testing::ReadCommand(fd);  // WantToReceive
      testing::SendCommand(fd, kCmdNothingToReceive, 0, 0);
      CommandBlock offer = testing::ReadCommand(fd);
      testing::SendCommand(fd, kCmdReceiveResult, 0, 0, offer.name());
      if (testing::ReadCommand(fd).command() != kCmdSend)
        throw std::runtime_error("the upload did not start");
      node_fd = fd;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "node: " << e.what();
      node_fd = -2;
    }
  });
  ChildProcess svc(DELIVERYSVC_PATH, {}, Env());
  EXPECT_TRUE(testing::WaitUntil([&] { return node_fd != -1; }));
  // If the node never reported, closing the listener unblocks accept so join below can return.
  if (node_fd == -1) listener.Shutdown();  // ends the node's accept
  node.join();
  ASSERT_GE(node_fd, 0);
  // What the node holds stops growing: the service waits for room.
  int held = -1;
  auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::WaitUntil([&] {
    int now = 0;
    ioctl(node_fd, FIONREAD, &now);
    if (now != held) {
      held = now;
      since = std::chrono::steady_clock::now();
    }
    return held > 0 && std::chrono::steady_clock::now() - since >= std::chrono::milliseconds(100);
  }));

  svc.Signal(SIGTERM);
  // A 2-second bound: the stop must not wait for the stalled upload to finish.
  EXPECT_EQ(svc.ExitCode(std::chrono::seconds(2)), 0) << "the run did not end within 2 s";
  // Closed only after the service exits, so the connection stays full throughout the stop.
  close(node_fd);
  EXPECT_NE(ReadAllFiles(SystemLog()).find(kEnd), std::string::npos);
}

}  // namespace
}  // namespace velt
