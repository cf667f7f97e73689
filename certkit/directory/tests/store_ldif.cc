/*
 * Turns every entry file of a file-backed store into an LDIF record for an LDAP server. StoreFiles
 * lists the directory and keeps the files EntryValuesOfFile recognises under base, ordered so
 * parents come before children. StoreLdif then reads each file, names it with ToServerDn, builds
 * its attributes with ServerAddAttributes and writes every value base64-encoded.
 */
#include "certkit/directory/tests/store_ldif.h"

#include <dirent.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "certkit/directory/entry_name.h"
#include "common/base64.h"
#include "platform/ascii.h"
#include "platform/files.h"

namespace velt::certkit::ldap {
namespace {

// values holds the entry's name parts, one per level, so its size is the depth used to put parents
// first; file_name is kept for reading the file.
struct StoreFile {
  std::vector<std::string> values;
  std::string file_name;
};

std::vector<StoreFile> StoreFiles(const std::string& root, const std::string& base) {
  std::vector<StoreFile> files;
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) throw std::runtime_error("cannot list " + root);
  // readdir returns names in no set order, hence the sort below.
  while (const dirent* e = ::readdir(dir)) {
    if (auto values = EntryValuesOfFile(base, e->d_name))
      files.push_back({std::move(*values), e->d_name});
  }
  ::closedir(dir);
  // Parents first: by depth, then by name.
  std::sort(files.begin(), files.end(), [](const StoreFile& a, const StoreFile& b) {
    return a.values.size() != b.values.size() ? a.values.size() < b.values.size()
                                              : a.file_name < b.file_name;
  });
  return files;
}

// Every value uses the '::' base64 form, so binary values and leading blanks or newlines need no
// LDIF escaping.
void AppendLine(std::string& out, const std::string& type, const std::string& value) {
  out += type;
  out += ":: ";
  out += Base64Encode(Bytes(value));
  out += '\n';
}

}  // namespace

std::string StoreLdif(const std::string& root, const std::string& base, const ServerForm& form) {
  std::string ldif;
  for (const auto& f : StoreFiles(root, base)) {
    const std::string bytes = ReadFile(JoinPath(root, f.file_name));
    const auto entry = DecodeEntry(Bytes(bytes));
    if (!entry) throw std::runtime_error("entry file does not read: " + f.file_name);
    const std::string name = EntryNameText(f.values);
    const auto dn = ToServerDn(form, name);
    if (!dn) throw std::runtime_error("no LDAP name for " + f.file_name);
    // The file's first timeCreate, or an empty string when it has none, is the time
    // ServerAddAttributes stamps on both times.
    const Attribute* created = FindAttribute(*entry, "timeCreate");
    std::vector<Attribute> attributes = ServerAddAttributes(
        form, name, *entry, created && !created->values.empty() ? created->values[0] : "");
    // The times the file holds, not those of the export.
    for (auto& a : attributes) {
      // Both times are then replaced by every value the file holds, so a file with no timeModify
      // keeps the stamped timeCreate value for it.
      if (EqualsNoCase(a.type, "timeCreate") || EqualsNoCase(a.type, "timeModify")) {
        if (const Attribute* kept = FindAttribute(*entry, a.type)) a.values = kept->values;
      }
    }
    AppendLine(ldif, "dn", *dn);
    for (const auto& a : attributes)
      for (const auto& v : a.values) AppendLine(ldif, a.type, v);
    // A blank line ends each LDIF record.
    ldif += '\n';
  }
  return ldif;
}

}  // namespace velt::certkit::ldap
