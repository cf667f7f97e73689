// Fuzz harness of the registry hive reader: the input is written as the hive
// file of HKEY_CURRENT_USER in a registry directory of our own, then read
// through the public RegistryKey calls.
//
// Invariants for any file:
//   - the reader either refuses the hive with velt::Error EBADMSG naming the
//     line, or every key can be walked: subkey names non-empty, without "\"
//     and distinct ignoring case, value names distinct ignoring case, every
//     listed value readable;
//   - a change that is undone (a probe value set, then deleted) rewrites the
//     hive without changing what it holds, and the rewritten file is a fixed
//     point: doing it again writes the same bytes.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "testing/fuzz_check.h"
#include "testing/temp_dir.h"

namespace {

using velt::RegistryKey;
using velt::RegistryRoot;
using velt::RegistryValue;

constexpr char kProbe[] = "velt-fuzz-probe";

const std::string& HivePath() {
  static const velt::testing::TempDir dir;  // removed at exit
  static const std::string path = [] {
    ::setenv("VELT_REGISTRY", dir.path().c_str(), 1);
    return velt::RegistryHivePath(RegistryRoot::kCurrentUser);
  }();
  return path;
}

std::string Fold(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Full path of every key -> its values in order.
using Snapshot = std::map<std::string, std::vector<std::pair<std::string, RegistryValue>>>;

void Walk(const RegistryKey& key, Snapshot& out) {
  auto& values = out[key.path()];
  std::map<std::string, int> seen;
  for (const std::string& name : key.ValueNames()) {
    VELT_FUZZ_CHECK(seen[Fold(name)]++ == 0);
    std::optional<RegistryValue> value = key.GetValue(name);
    VELT_FUZZ_CHECK(value.has_value());
    values.emplace_back(name, *value);
  }
  seen.clear();
  for (const std::string& name : key.SubKeyNames()) {
    VELT_FUZZ_CHECK(!name.empty() && name.find('\\') == std::string::npos);
    VELT_FUZZ_CHECK(seen[Fold(name)]++ == 0);
    Walk(key.SubKey(name), out);
  }
}

Snapshot Take() {
  Snapshot s;
  Walk(RegistryKey(RegistryRoot::kCurrentUser, ""), s);
  return s;
}

// Sets and deletes the probe value on the root key: two rewrites of the hive.
void SetAndUndo() {
  RegistryKey root(RegistryRoot::kCurrentUser, "");
  root.SetDword(kProbe, 0x01020304);
  VELT_FUZZ_CHECK(root.GetDword(kProbe) == 0x01020304u);
  VELT_FUZZ_CHECK(root.DeleteValue(kProbe));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = HivePath();
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    VELT_FUZZ_CHECK(f != nullptr);
    VELT_FUZZ_CHECK(std::fwrite(data, 1, size, f) == size);
    VELT_FUZZ_CHECK(std::fclose(f) == 0);
  }
  Snapshot before;
  try {
    before = Take();
  } catch (const velt::Error& e) {
    VELT_FUZZ_CHECK(e.code() == EBADMSG);
    VELT_FUZZ_CHECK(std::string(e.what()).find(" line ") != std::string::npos);
    return 0;
  }
  // The probe must be new for the undo to restore the hive.
  for (const auto& [name, value] : before[""]) {
    if (Fold(name) == kProbe) return 0;
  }
  SetAndUndo();
  VELT_FUZZ_CHECK(Take() == before);
  const std::string canonical = velt::ReadFile(path);
  SetAndUndo();
  VELT_FUZZ_CHECK(velt::ReadFile(path) == canonical);
  return 0;
}
