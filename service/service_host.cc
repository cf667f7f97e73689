#include "service/service_host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "common/event_logging.h"
#include "platform/ascii.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/home.h"
#include "platform/message_loop.h"
#include "platform/single_instance.h"
#include "platform/unique_fd.h"
#include "service/com/bus_server.h"
#include "service/com/service_objects.h"
#include "service/com/type_library.h"
#include "service/config/local_ds_info.h"
#include "service/global_module.h"
#include "service/service_install.h"
#include "service/systemd_notify.h"

namespace velt {
namespace {

// The main target: message 1036 ends the run the same way a signal does.
class MainWindowTarget : public MessageTarget {
 public:
  explicit MainWindowTarget(MessageLoop& loop) : loop_(loop) {}
  void HandleMessage(uint32_t message, intptr_t, intptr_t) override {
    if (message == kMsgStopService) loop_.Quit();
  }

 private:
  MessageLoop& loop_;
};

// Turns SIGTERM and SIGINT into the orderly end of the loop.
class StopSignals {
 public:
  StopSignals(MessageLoop& loop, TEventLogging& log) : loop_(loop) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    fd_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!fd_) ThrowErrno("cannot create signalfd");
    loop_.WatchFd(fd_.get(), POLLIN, [this, &log](short) {
      signalfd_siginfo info;
      if (::read(fd_.get(), &info, sizeof info) != sizeof info) return;
      log.Write(kLogInf, "Получен сигнал остановки " + std::to_string(info.ssi_signo));
      loop_.Quit();
    });
  }
  ~StopSignals() { loop_.UnwatchFd(fd_.get()); }

 private:
  MessageLoop& loop_;
  UniqueFd fd_;
};

int Install(const std::string& home, TEventLogging& log) {
  try {
    InstallService(home, ExecutablePath(), CurrentUserName());
    log.Write(kLogInf, "Служба установлена: " + ServiceUnitPath());
    std::printf("%s installed: %s\n", kServiceName, ServiceUnitPath().c_str());
    return 0;
  } catch (const std::exception& e) {
    log.Write(kLogErr, std::string("Ошибка установки службы: ") + e.what());
    std::fprintf(stderr, "deliverysvc: cannot install: %s\n", e.what());
    return 1;
  }
}

int Uninstall(TEventLogging& log) {
  try {
    UninstallService();
    log.Write(kLogInf, "Служба удалена");
    std::printf("%s uninstalled\n", kServiceName);
    return 0;
  } catch (const std::exception& e) {
    log.Write(kLogErr, std::string("Ошибка удаления службы: ") + e.what());
    std::fprintf(stderr, "deliverysvc: cannot uninstall: %s\n", e.what());
    return 1;
  }
}

// An argument as it may be shown on a terminal.
std::string Printable(std::string_view arg) {
  std::string out;
  for (char c : arg) {
    const auto b = static_cast<uint8_t>(c);
    if (b < 0x20 || b == 0x7F)
      AppendHexEscape(out, b);
    else
      out += c;
  }
  return out;
}

// The holder of the single-instance lock keeps its pid in the lock file: the
// lock itself (an open-file-description lock) does not tell who holds it.
std::string RunLockPath(const std::string& lock_dir) {
  return JoinPath(lock_dir, "VELT3_Run_Mutex.lock");
}

void WriteOwnPid(const std::string& lock_dir) {
  // In place: a renamed new file would be a lock nobody holds.
  UniqueFd fd(::open(RunLockPath(lock_dir).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd) return;  // only the second instance's message loses the pid
  const std::string text = std::to_string(::getpid()) + "\n";
  [[maybe_unused]] ssize_t written = ::write(fd.get(), text.data(), text.size());
}

// "process N" from the lock file, or "another process" when it holds no pid
// (yet).
std::string LockHolder(const std::string& lock_dir) {
  std::string text;
  try {
    text = ReadFileIfExists(RunLockPath(lock_dir)).value_or("");
  } catch (const std::exception&) {
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const bool pid = !text.empty() && text.size() <= 10 &&
                   text.find_first_not_of("0123456789") == std::string::npos && text != "0";
  return pid ? "process " + text : "another process";
}

// The first lines of a run: which configuration it works with.
void LogConfiguration(const TLocalDSInfo& info, TEventLogging& log) try {
  const std::string ini = info.IniPath();
  if (!info.IniExists()) {
    log.Write(kLogInf, "Файл настроек " + ini + " не найден, действуют значения по умолчанию");
  } else {
    log.Write(kLogInf, "Файл настроек: " + ini);
    if (!info.HasConnectionSection())
      log.Write(kLogInf,
                "В файле настроек нет раздела [Connection], действуют значения по умолчанию");
  }
  log.Write(kLogInf, "Имя клиента (DSName): " + info.DSName());
  if (!info.DSNameSet())
    log.Write(kLogInf,
              "Имя клиента (DSName) не задано в файле настроек, действует имя по умолчанию");
  log.Write(kLogInf, "Узел: " + info.NodeHost() + ", порт " + std::to_string(info.NodePort()));
  for (const TLocalDSInfo::BadValue& bad : info.CheckValues()) {
    log.Write(kLogErr, "Некорректное значение в файле настроек: [" + bad.section + "] " + bad.key +
                           "=\"" + bad.value + "\", используется " + bad.used);
  }
} catch (const std::exception& e) {
  // An unreadable file fails again, and is reported, where it is used.
  log.Write(kLogErr, std::string("Ошибка чтения файла настроек: ") + e.what());
}

}  // namespace

const char kHostUsage[] =
    "Usage: deliverysvc [/INSTALL | /UNINSTALL | --typelib | --help]\n"
    "  (none)      run the delivery service on the home $VELT_HOME\n"
    "              (the program's folder when VELT_HOME is not set)\n"
    "  /INSTALL    install the system service VELTService for this home\n"
    "  /UNINSTALL  remove the system service\n"
    "  --typelib   print the type library of the automation objects (XML)\n"
    "  -h, --help  print this text\n"
    "The switches may start with /, - or \\ and ignore letter case.\n";

HostCommand ParseHostCommand(const std::vector<std::string>& args) {
  if (args.empty()) return HostCommand::kRun;
  if (args.size() > 1) return HostCommand::kBadUsage;
  const std::string& arg = args[0];
  if (arg == "--help" || arg == "-h") return HostCommand::kHelp;
  if (arg == "--typelib") return HostCommand::kTypeLibrary;
  if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-' && arg[0] != '\\'))
    return HostCommand::kBadUsage;
  const std::string_view name = std::string_view(arg).substr(1);
  if (EqualsNoCase(name, "install")) return HostCommand::kInstall;
  if (EqualsNoCase(name, "uninstall")) return HostCommand::kUninstall;
  return HostCommand::kBadUsage;
}

int RunDeliveryService(const std::vector<std::string>& args) {
  // Nothing is made or started before the command line is understood.
  const HostCommand command = ParseHostCommand(args);
  if (command == HostCommand::kHelp) {
    std::fputs(kHostUsage, stdout);
    return 0;
  }
  if (command == HostCommand::kTypeLibrary) {
    std::fputs(TypeLibraryXml().c_str(), stdout);
    return 0;
  }
  if (command == HostCommand::kBadUsage) {
    std::string reason = "one switch at most";
    if (args.size() == 1) reason = "unknown argument \"" + Printable(args[0]) + "\"";
    std::fprintf(stderr, "deliverysvc: %s\n%s", reason.c_str(), kHostUsage);
    return 2;
  }
  const std::string home = HomeDirectory();
  MakeDirectories(home);

  // Process-wide objects, in start order; destroyed in reverse.
  auto info = std::make_unique<TLocalDSInfo>(home);
  const std::string lock_dir = JoinPath(home, "Locks");
  auto system_log = std::make_unique<TEventLogging>(JoinPath(info->LogRoot(), "system/"), "system",
                                                    TEventLogging::Clock{}, lock_dir);
  system_log->EnableDebug();
  auto client_log = std::make_unique<TEventLogging>(JoinPath(info->LogRoot(), "client/"), "client",
                                                    TEventLogging::Clock{}, lock_dir);
  client_log->EnableDebug();
  auto in_queue_list_lock = std::make_unique<TInterProcLock>(lock_dir, "InQueueList");

  if (::chdir(home.c_str()) != 0) ThrowErrno("cannot enter home directory", home);
  info->ClosingFlag = false;

  // One service per home: the lock is taken before anything touches the
  // storage, the Temp folder or the node. An install run while the service
  // runs still writes its files, without a global module of its own.
  auto instance = SingleInstance::TryAcquire(lock_dir, "VELT3_Run_Mutex");
  if (!instance && command == HostCommand::kRun) {
    std::fprintf(stderr, "deliverysvc: the home %s is in use by %s\n", Printable(home).c_str(),
                 LockHolder(lock_dir).c_str());
    return 1;
  }
  if (instance) WriteOwnPid(lock_dir);
  LogConfiguration(*info, *system_log);

  MessageLoop loop;
  MainWindowTarget main_window(loop);
  info->loop = &loop;
  info->MainWindow = &main_window;

  std::unique_ptr<TdtDSGlobal> global;
  if (instance)
    global = std::make_unique<TdtDSGlobal>(*info, *system_log, loop, *in_queue_list_lock);

  int exit_code = 0;
  if (command == HostCommand::kInstall) {
    exit_code = Install(home, *system_log);
  } else if (command == HostCommand::kUninstall) {
    exit_code = Uninstall(*system_log);
  } else {
    system_log->Write(kLogInf, IsServiceMode() ? "Режим службы" : "Режим приложения");
    StopSignals signals(loop, *system_log);
    // Without a bus the service still delivers; applications then reach
    // it through their queue files only.
    std::unique_ptr<BusServer> bus;
    try {
      bus = std::make_unique<BusServer>(loop, ChooseBus(IsServiceMode()), *system_log);
      bus->HideFromClients(info->home());
      ServeAutomationClasses(*bus, {*info, *global, *client_log, *system_log, loop});
    } catch (const std::exception& e) {
      system_log->Write(kLogErr,
                        std::string("Объекты службы недоступны на шине D-Bus: ") + e.what());
    }
    SystemdNotifier systemd(loop);  // the global module is up: ready
    systemd.Ready();
    loop.Run();
    systemd.Stopping();
    // Clients hear of the closing while the bus still serves them; their
    // objects go before the module they use.
    global->Shutdown();
    bus.reset();
  }

  global.reset();
  loop.RemoveTarget(&main_window);
  info->MainWindow = nullptr;
  info->loop = nullptr;
  instance.reset();
  in_queue_list_lock.reset();
  info.reset();
  client_log.reset();
  system_log.reset();
  return exit_code;
}

}  // namespace velt
