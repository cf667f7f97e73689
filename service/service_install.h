// Installing the service: a systemd unit "VELTService.service" in
// $VELT_UNIT_DIR (default /etc/systemd/system) that runs the program as the
// installing account, the bus policy file in $VELT_DBUS_POLICY_DIR (default
// /etc/dbus-1/system.d) and the registry entries of the six automation
// classes. Uninstalling removes exactly these. Service mode is "the unit
// exists and names the current account".
#ifndef VELT_SERVICE_SERVICE_INSTALL_H_
#define VELT_SERVICE_SERVICE_INSTALL_H_

#include <string>

#include "client/bus_names.h"

namespace velt {

inline constexpr const char* kServiceName = "VELTService";
inline constexpr const char* kServiceDisplayName = "Velt Message Service";
inline constexpr const char* kBusName = bus::kServiceName;

std::string ServiceUnitPath();
std::string BusPolicyPath();

// Name of the account the process runs as.
std::string CurrentUserName();

// Writes the unit (User= `user`, VELT_HOME=`home`, ExecStart=`executable`,
// UMask=0027 so that what the service creates is not world-readable;
// Type=notify with a watchdog; the system read-only but for `home`),
// the bus policy and the registry entries. Throws velt::Error when a path or
// name cannot be written safely into the unit (quotes, line breaks, control
// characters) or a file cannot be written.
void InstallService(const std::string& home, const std::string& executable,
                    const std::string& user);
// Removes what InstallService wrote; missing pieces are fine.
void UninstallService();

// True when the unit exists and its User= is the current account (compared
// without regard to case; no User= means root, which plays LocalSystem).
bool IsServiceMode();

}  // namespace velt

#endif  // VELT_SERVICE_SERVICE_INSTALL_H_
