/*
 * Creates a unique directory under the system temporary folder and removes it with all its
 * contents on destruction. TestHome adds a DS3.ini whose sections follow the first appearance of
 * each section in the keys. NodeConnectionKeys points a client at a node on 127.0.0.1.
 */
#include "testing/temp_dir.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "platform/files.h"

namespace velt::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velt-test-XXXXXX").string();
  // mkdtemp overwrites the trailing XXXXXX in place, so tmpl holds the created path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

TestHome::TestHome(const std::vector<IniKey>& ds3) {
  if (!ds3.empty()) WriteDs3(ds3);
}

void TestHome::WriteDs3(const std::vector<IniKey>& keys) const {
  std::vector<std::string> sections;
  for (const IniKey& k : keys) {
    if (std::find(sections.begin(), sections.end(), k.section) == sections.end())
      sections.push_back(k.section);
  }
  std::string text;
  for (const std::string& section : sections) {
    text += "[" + section + "]\n";
    for (const IniKey& k : keys) {
      if (k.section == section) text += k.key + "=" + k.value + "\n";
    }
  }
  WriteFileAtomically(*this / "DS3.ini", text);
}

std::vector<IniKey> NodeConnectionKeys(const std::string& ds_name, int port) {
  return {{"Connection", "DSName", ds_name},
          {"Connection", "NodeDNSName", ""},
          {"Connection", "NodeAddr", "127.0.0.1"},
          {"Connection", "NodePort", std::to_string(port)},
          {"Connection", "AutoConnect", "1"}};
}

}  // namespace velt::testing
