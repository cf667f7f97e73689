#include "service/service_install.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/ascii.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/ini_file.h"
#include "platform/registry.h"
#include "service/coclasses.h"

namespace velt {
namespace {

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// Refuses text that would change the meaning of the unit or policy file it
// is written into.
void CheckUnitText(const std::string& what, const std::string& text) {
  if (text.empty()) throw Error(EINVAL, what + " is empty");
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' ||
        c == '%' || c == '$')
      throw Error(EINVAL, what + " \"" + text + "\" contains a character that cannot be " +
                              "written into the service unit");
}

// The unit's account; LocalSystem and an absent User= mean root.
std::string NormalizeAccount(const std::string& user) {
  if (user.empty() || EqualsNoCase(user, "LocalSystem")) return "root";
  return user;
}

// ProtectHome=yes would hide a home or a program kept in these.
bool UnderUserHomes(const std::string& path) {
  for (const char* top : {"/home", "/root", "/run/user"}) {
    const size_t n = std::strlen(top);
    if (path.compare(0, n, top) == 0 && (path.size() == n || path[n] == '/')) return true;
  }
  return false;
}

}  // namespace

std::string ServiceUnitPath() {
  return JoinPath(EnvOr(bus::kUnitDirVariable, bus::kDefaultUnitDir), bus::kUnitFileName);
}

std::string BusPolicyPath() {
  return JoinPath(EnvOr("VELT_DBUS_POLICY_DIR", "/etc/dbus-1/system.d"),
                  std::string(kBusName) + ".conf");
}

std::string CurrentUserName() {
  struct passwd pw, *result = nullptr;
  char buf[4096];
  if (getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr)
    return pw.pw_name;
  return std::to_string(::geteuid());
}

void InstallService(const std::string& home, const std::string& executable,
                    const std::string& user) {
  CheckUnitText("home directory", home);
  CheckUnitText("program path", executable);
  CheckUnitText("account", user);

  std::ostringstream unit;
  unit << "[Unit]\n"
       << "Description=" << kServiceDisplayName << "\n"
       << "After=network-online.target dbus.service\n"
       << "Wants=network-online.target\n\n"
       << "[Service]\n"
       << "Type=notify\n"
       << "WatchdogSec=30s\n"  // the main loop pets it; a hung main thread gets a restart
       << "User=" << user << "\n"
       << "Environment=\"VELT_HOME=" << home << "\"\n"
       << "ExecStart=\"" << executable << "\"\n"
       << "UMask=0027\n"  // logs, queues and keys are no business of other accounts
       << "NoNewPrivileges=yes\n"
       << "PrivateTmp=yes\n"
       // The system is read-only to the service but for its home.
       << "ProtectSystem=strict\n"
       << "ReadWritePaths=\"" << home << "\"\n"
       << "ProtectHome="
       << (UnderUserHomes(home) || UnderUserHomes(executable) ? "read-only" : "yes") << "\n"
       << "KillSignal=SIGTERM\n"
       << "TimeoutStopSec=60\n"
       << "Restart=on-failure\n\n"
       << "[Install]\n"
       << "WantedBy=multi-user.target\n";
  std::string unit_path = ServiceUnitPath();
  MakeDirectories(DirName(unit_path));
  WriteFileAtomically(unit_path, unit.str());

  // Only the service's account may own the name; only root and the groups
  // "velt" and "velt-admin" may call it, and the members that steer the
  // service (the options control's, and the delivery object's opening and
  // closing of the connection), read its logs, use its private key or
  // change its trust (the crypto object's) are for root and
  // "velt-admin" alone. dbus-daemon applies the default context, then the groups, then
  // the users, the later matching rule winning. The two groups come in an
  // order of the bus's choosing, so an administrator is in "velt-admin"
  // only. Property puts and calls through Invoke pass the bus; the service
  // refuses those itself.
  const std::string dest = std::string("send_destination=\"") + kBusName + "\"";
  auto admin_members = [&](const char* rule) {
    std::string out;
    struct Member {
      const char* interface;
      const char* name;
    };
    for (const Member& member :
         {Member{"IDSOptControl", "Connect"}, Member{"IDSOptControl", "Disconnect"},
          Member{"IDSOptControl", "ForceExit"}, Member{"IDSOptControl", "GetLog"},
          Member{"IDSOptControl", "GetLogFrom"}, Member{"IDSOptControl", "SetCryptoSRVName"},
          Member{"IDSOptControl", "SetCryptoSRVAppName"},
          Member{"IDSOptControl", "SetCryptoSRVSession"},
          Member{"IDeliverySubSystem3", "InitConnection"},
          Member{"IDeliverySubSystem3", "DeInitConnection"},
          // The crypto object's members that use the private key or
          // change what the service trusts.
          Member{"IExCryptoUsage", "SignDataBin"}, Member{"IExCryptoUsage", "SignDataFd"},
          Member{"IExCryptoUsage", "decryptDataBin"}, Member{"IExCryptoUsage", "decryptDataFd"},
          Member{"IExCryptoUsage", "setAuthentic"}, Member{"IExCryptoUsage", "DoneAuthentic"},
          Member{"IExCryptoUsage", "AddCRLOffline"}, Member{"IExCryptoUsage", "AddCertOffline"},
          Member{"IExCryptoUsage", "doneResponce"}, Member{"IExCryptoUsage", "createCertRequest"},
          Member{"IExCryptoUsage", "createCRLRequest"}, Member{"IExCryptoUsage", "makeChangeCert"}})
      out += std::string("    <") + rule + " " + dest + " send_interface=\"org.velt." +
             member.interface + "\" send_member=\"" + member.name + "\"/>\n";
    return out;
  };
  std::ostringstream policy;
  policy << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
         << " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         << "<busconfig>\n"
         << "  <policy user=\"" << user << "\">\n"
         << "    <allow own=\"" << kBusName << "\"/>\n"
         << "    <allow " << dest << "/>\n"
         << "  </policy>\n"
         << "  <policy user=\"root\">\n"
         << "    <allow " << dest << "/>\n"
         << admin_members("allow") << "  </policy>\n"
         << "  <policy group=\"velt\">\n"
         << "    <allow " << dest << "/>\n"
         << admin_members("deny") << "  </policy>\n"
         << "  <policy group=\"velt-admin\">\n"
         << "    <allow " << dest << "/>\n"
         << admin_members("allow") << "  </policy>\n"
         << "  <policy context=\"default\">\n"
         << "    <deny " << dest << "/>\n"
         << admin_members("deny") << "  </policy>\n"
         << "</busconfig>\n";
  std::string policy_path = BusPolicyPath();
  MakeDirectories(DirName(policy_path));
  WriteFileAtomically(policy_path, policy.str());

  for (const Coclass& c : kServiceCoclasses) {
    RegistryKey(RegistryRoot::kClassesRoot, std::string("AppID\\") + c.clsid)
        .SetString("LocalService", kServiceName);
    RegistryKey clsid(RegistryRoot::kClassesRoot, std::string("CLSID\\") + c.clsid);
    clsid.SetString("", c.name);
    clsid.SetString("AppID", c.clsid);
    clsid.SubKey("LocalServer32").SetString("", executable);
  }
}

void UninstallService() {
  for (const Coclass& c : kServiceCoclasses) {
    RegistryKey(RegistryRoot::kClassesRoot, std::string("AppID\\") + c.clsid).Delete();
    RegistryKey(RegistryRoot::kClassesRoot, std::string("CLSID\\") + c.clsid).Delete();
  }
  // Containers left empty by the removal go too, so that install and
  // uninstall leave the registry as it was.
  for (const char* parent : {"AppID", "CLSID"}) {
    RegistryKey key(RegistryRoot::kClassesRoot, parent);
    if (key.Exists() && key.SubKeyNames().empty() && key.ValueNames().empty()) key.Delete();
  }
  for (const std::string& path : {ServiceUnitPath(), BusPolicyPath()}) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) ThrowErrno("cannot remove", path);
  }
}

bool IsServiceMode() {
  std::string unit = ServiceUnitPath();
  if (!FileExists(unit)) return false;
  try {
    IniFile file(unit);
    std::string user = NormalizeAccount(file.ReadString("Service", "User", ""));
    return EqualsNoCase(user, CurrentUserName());
  } catch (const Error&) {
    return false;  // an unreadable unit means application mode
  }
}

}  // namespace velt
