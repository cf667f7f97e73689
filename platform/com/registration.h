// Registration of the classes of an in-process server in the registry
// (platform/registry.h, root HKEY_CLASSES_ROOT), in the usual layout:
//
//   CLSID\{clsid}                            (default) = description
//   CLSID\{clsid}\InprocServer32             (default) = library, ThreadingModel
//   CLSID\{clsid}\ProgID                     (default) = prog_id
//   CLSID\{clsid}\VersionIndependentProgID   (default) = version-independent id
//   <prog_id>                                (default) = description
//   <prog_id>\CLSID                          (default) = {clsid}
//   <version-independent id>\CLSID, \CurVer  (default) = {clsid}, prog_id
//
// A server's DllRegisterServer calls RegisterInprocServer with its own path
// (InprocServerLibraryPath). Failures throw velt::Error; wrap the calls in
// ComGuard at the export.
#ifndef VELT_PLATFORM_COM_REGISTRATION_H_
#define VELT_PLATFORM_COM_REGISTRATION_H_

#include <string>

#include "platform/com/guid.h"

namespace velt {

struct InprocServerRegistration {
  GUID clsid = {};
  std::string description = {};
  // Absolute path, or a name resolved beside the executable at activation.
  std::string library = {};
  std::string threading_model = "Apartment";
  std::string prog_id = {};                      // optional, "msgstore.VELTMessage"
  std::string version_independent_prog_id = {};  // optional
};

void RegisterInprocServer(const InprocServerRegistration& registration);

// Removes CLSID\{clsid} with everything below it, and the ProgID keys it
// names when they still point back to this class. Absent entries are fine.
void UnregisterInprocServer(const GUID& clsid);

// Full path of the loaded library (or executable) that contains `address`,
// such as the address of a server's own DllRegisterServer. Throws
// velt::Error when the address belongs to no loaded file.
std::string InprocServerLibraryPath(const void* address);

}  // namespace velt

#endif  // VELT_PLATFORM_COM_REGISTRATION_H_
