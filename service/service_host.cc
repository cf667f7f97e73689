#include "service/service_host.h"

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

}  // namespace

HostCommand ParseHostCommand(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-' && arg[0] != '\\')) continue;
    const std::string_view name = std::string_view(arg).substr(1);
    if (EqualsNoCase(name, "install")) return HostCommand::kInstall;
    if (EqualsNoCase(name, "uninstall")) return HostCommand::kUninstall;
  }
  return HostCommand::kRun;
}

int RunDeliveryService(const std::vector<std::string>& args) {
  const std::string home = HomeDirectory();
  MakeDirectories(home);
  const HostCommand command = ParseHostCommand(args);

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
  if (!instance && command == HostCommand::kRun) return 0;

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
    SystemdNotifier systemd(loop);  // the global module is up: ready
    systemd.Ready();
    loop.Run();
    systemd.Stopping();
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
