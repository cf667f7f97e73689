// Fuzz harness of the INI reader (DS3.ini and its kind are edited by hand):
// the input is written as the file, then read through every IniFile call.
//
// Invariants for any file:
//   - reading never throws (a malformed line is ignored, not an error);
//   - every section ReadSections lists exists, once ignoring case, and every
//     key ReadSection lists is present, once ignoring case, and reads the
//     same whatever default is given;
//   - writing a new key into a listed section makes it read back as written
//     and changes nothing else; deleting it again restores every read.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/ini_file.h"
#include "testing/fuzz_check.h"
#include "testing/temp_dir.h"

namespace {

constexpr char kProbe[] = "velt-fuzz-probe";
constexpr char kProbeValue[] = "probe value";

std::string Fold(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

const std::string& IniPath() {
  static const velt::testing::TempDir dir;  // removed at exit
  static const std::string path = dir / "fuzz.ini";
  return path;
}

// Section -> (key, value) in file order.
using Snapshot =
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>;

Snapshot Take(const velt::IniFile& ini) {
  Snapshot out;
  std::map<std::string, int> sections;
  for (const std::string& section : ini.ReadSections()) {
    VELT_FUZZ_CHECK(sections[Fold(section)]++ == 0);
    VELT_FUZZ_CHECK(ini.SectionExists(section));
    auto& keys =
        out.emplace_back(section, std::vector<std::pair<std::string, std::string>>{}).second;
    std::map<std::string, int> seen;
    for (const std::string& key : ini.ReadSection(section)) {
      VELT_FUZZ_CHECK(seen[Fold(key)]++ == 0);
      VELT_FUZZ_CHECK(ini.ValueExists(section, key));
      const std::string value = ini.ReadString(section, key, "\x01 default");
      VELT_FUZZ_CHECK(ini.ReadString(section, key, "") == value);
      (void)ini.ReadInteger(section, key, -7);
      (void)ini.ReadBool(section, key, true);
      keys.emplace_back(key, value);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = IniPath();
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    VELT_FUZZ_CHECK(f != nullptr);
    VELT_FUZZ_CHECK(std::fwrite(data, 1, size, f) == size);
    VELT_FUZZ_CHECK(std::fclose(f) == 0);
  }
  velt::IniFile ini(path);
  const Snapshot before = Take(ini);
  if (before.empty()) return 0;
  const std::string section = before.front().first;
  if (ini.ValueExists(section, kProbe)) return 0;
  try {
    ini.WriteString(section, kProbe, kProbeValue);
  } catch (const velt::Error& e) {
    VELT_FUZZ_CHECK(e.code() == EINVAL);  // a section name that cannot be written back
    return 0;
  }
  VELT_FUZZ_CHECK(ini.ReadString(section, kProbe, "") == kProbeValue);
  Snapshot with_probe = Take(ini);
  auto& keys = with_probe.front().second;
  for (auto it = keys.begin(); it != keys.end(); ++it) {
    if (it->first == kProbe) {
      keys.erase(it);
      break;
    }
  }
  VELT_FUZZ_CHECK(with_probe == before);
  ini.DeleteKey(section, kProbe);
  VELT_FUZZ_CHECK(Take(ini) == before);
  return 0;
}
