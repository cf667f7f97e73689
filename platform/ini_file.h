// An INI file with the semantics of the Windows private-profile routines,
// which is what DS3.ini and DSCo.ini were written for.
//
// Every call sees the file as it is now, so values written by another thread
// or process are seen at once: the parsed file is kept and used again only
// while the file is the same (device, inode, size, last-write and change
// times), which one stat tells, and read afresh otherwise. Section and key names compare
// ASCII case-insensitively; the first section and the first key of a name
// win. A value is the text after the first "=", with blanks and tabs trimmed
// at both ends and one pair of enclosing single or double quotes removed.
// Lines starting with ";" are comments; lines without "=" are ignored.
// Writes change the file in place: the changed line is rewritten, a new key
// goes after the last line of its section, a new section at the end of the
// file, and every other byte (comments, blank lines, order, the line-end
// style LF or CR LF, a UTF-8 byte-order mark) stays as it was. The new file
// replaces the old one atomically (WriteFileAtomically), and writers are
// serialised by the lock file "<file>.lock" beside it (NamedLock), so that
// threads and processes never lose each other's updates.
//
// An IniFile object is thread-safe; its copies share what it keeps. Failures to read or write
// throw velt::Error with the path in the text; a missing file reads as empty.
#ifndef VELT_PLATFORM_INI_FILE_H_
#define VELT_PLATFORM_INI_FILE_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velt {

class IniFile {
 public:
  explicit IniFile(std::string path);

  const std::string& path() const { return path_; }

  // The trimmed value, or `default_value` (with trailing blanks removed)
  // when the section or key is absent. A key present with an empty value
  // reads as "".
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view default_value) const;

  // The value read as GetPrivateProfileInt does: an optional sign, then
  // decimal digits or "0x" and hexadecimal digits, up to the first other
  // character; wraps modulo 2^32. `default_value` when the key is absent or
  // the value has no leading digit.
  int ReadInteger(std::string_view section, std::string_view key, int default_value) const;

  // ReadInteger(section, key, default_value ? 1 : 0) != 0.
  bool ReadBool(std::string_view section, std::string_view key, bool default_value) const;

  // Sets the value, creating the key, the section or the file as needed.
  // Throws velt::Error when a name or value cannot be stored on one line
  // (line breaks, a key with "=" or starting with "[" or ";", a section with
  // "]", an empty key or section) or when the file cannot be written.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int value);
  // Written as "1" or "0".
  void WriteBool(std::string_view section, std::string_view key, bool value);

  // Removes every line of the key in its section; nothing happens when the
  // key is absent.
  void DeleteKey(std::string_view section, std::string_view key);
  // Removes every section of that name with all its lines (comments
  // included, up to the next section header).
  void EraseSection(std::string_view section);

  // True when a header of the section exists, even without keys.
  bool SectionExists(std::string_view section) const;
  // True when the key is present in the section, even with an empty value.
  bool ValueExists(std::string_view section, std::string_view key) const;

  // Key names of the section in file order, each name once, as spelled in
  // the file. Empty when the section is absent.
  std::vector<std::string> ReadSection(std::string_view section) const;
  // Section names in file order, each once.
  std::vector<std::string> ReadSections() const;

 private:
  // Rewrites the file under the lock: `edit` changes the parsed lines.
  template <typename Edit>
  void Modify(Edit&& edit);

  // The parsed file of the last read and what identified it.
  class Cache;

  std::string path_;
  std::shared_ptr<Cache> cache_;
};

}  // namespace velt

#endif  // VELT_PLATFORM_INI_FILE_H_
