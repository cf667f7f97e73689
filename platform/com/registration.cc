#include "platform/com/registration.h"

#include <dlfcn.h>

#include <cerrno>
#include <optional>

#include "platform/ascii.h"
#include "platform/error.h"
#include "platform/registry.h"

namespace velt {
namespace {

RegistryKey ClassesKey(std::string_view path) {
  return RegistryKey(RegistryRoot::kClassesRoot, path);
}

void DeleteProgIdIfOurs(const std::optional<std::string>& prog_id, const std::string& clsid) {
  if (!prog_id || prog_id->empty()) return;
  RegistryKey key = ClassesKey(*prog_id);
  std::optional<std::string> points_to = key.SubKey("CLSID").GetString("");
  if (points_to && EqualsNoCase(*points_to, clsid)) key.Delete();
}

}  // namespace

void RegisterInprocServer(const InprocServerRegistration& r) {
  std::string clsid = GuidToString(r.clsid);
  RegistryKey class_key = ClassesKey("CLSID\\" + clsid);
  class_key.SetString("", r.description);
  RegistryKey server = class_key.SubKey("InprocServer32");
  server.SetString("", r.library);
  if (!r.threading_model.empty()) server.SetString("ThreadingModel", r.threading_model);
  if (!r.prog_id.empty()) {
    class_key.SubKey("ProgID").SetString("", r.prog_id);
    RegistryKey prog = ClassesKey(r.prog_id);
    prog.SetString("", r.description);
    prog.SubKey("CLSID").SetString("", clsid);
  }
  if (!r.version_independent_prog_id.empty()) {
    class_key.SubKey("VersionIndependentProgID").SetString("", r.version_independent_prog_id);
    RegistryKey prog = ClassesKey(r.version_independent_prog_id);
    prog.SetString("", r.description);
    prog.SubKey("CLSID").SetString("", clsid);
    if (!r.prog_id.empty()) prog.SubKey("CurVer").SetString("", r.prog_id);
  }
}

void UnregisterInprocServer(const GUID& clsid) {
  std::string text = GuidToString(clsid);
  RegistryKey class_key = ClassesKey("CLSID\\" + text);
  DeleteProgIdIfOurs(class_key.SubKey("ProgID").GetString(""), text);
  DeleteProgIdIfOurs(class_key.SubKey("VersionIndependentProgID").GetString(""), text);
  class_key.Delete();
}

std::string InprocServerLibraryPath(const void* address) {
  Dl_info info{};
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr || *info.dli_fname == '\0') {
    throw Error(ENOENT, "no loaded library contains the given address");
  }
  return info.dli_fname;
}

}  // namespace velt
