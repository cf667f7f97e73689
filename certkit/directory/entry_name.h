// Entry names of the file-backed directory and the files that hold them.
//
// A name has at most three parts "key=value" separated by ',' or ';', with
// the keys c, o and cn only (blanks and case of keys do not matter): C, then
// C and O, then C, O and CN. Its file is "<base>.<C>.<O>.<CN>" (as many
// values as parts) in the store's root folder; the empty name is the file
// "<base>". Every byte of a value outside 0-9, A-Z, a-z is written as '#'
// and two upper-case hexadecimal digits, so a file name holds only those
// characters, '#' and the dots between the parts: no separator, no "..", no
// NUL or control character can reach the file system, and the number of dots
// is the depth of the entry. Stateless functions; thread-safe.
#ifndef VELT_CERTKIT_DIRECTORY_ENTRY_NAME_H_
#define VELT_CERTKIT_DIRECTORY_ENTRY_NAME_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velt::certkit::ldap {

// Longest entry name text and longest file name.
inline constexpr size_t kMaxEntryName = 3076;
inline constexpr size_t kMaxFileName = 255;

struct EntryPath {
  std::vector<std::string> values;  // C, O, CN as far as the name goes
  std::string file_name;            // "<base>.<C>..." escaped
  size_t depth() const { return values.size(); }
};

// True when `base` can name a store: 1 to 64 characters of 0-9, A-Z, a-z,
// '-' and '_', not starting with 'x' or 'X' (a deleted entry keeps its file
// with the first character turned into 'x', which must not be a name of the
// store itself).
bool IsValidBaseName(std::string_view base);

// The values of `name` (C, O, CN as far as it goes; empty for the empty
// name), or nullopt when the name is not one the directory accepts.
std::optional<std::vector<std::string>> EntryNameValues(std::string_view name);

// The file of `name` under `base`, or nullopt when the name is not one the
// directory accepts (invalidDNSyntax).
std::optional<EntryPath> MapEntryName(std::string_view base, std::string_view name);

// The parts of a file name below `base` ("<base>.KZ.Bank" -> {"KZ", "Bank"}),
// unescaped, or nullopt when the file is not an entry file of the store
// (another base, more than three parts, a character escaping never writes,
// or a temporary file of a write in progress).
std::optional<std::vector<std::string>> EntryValuesOfFile(std::string_view base,
                                                          std::string_view file_name);

// "C=KZ;O=Bank;CN=Desk 1" from the values.
std::string EntryNameText(const std::vector<std::string>& values);

}  // namespace velt::certkit::ldap

#endif  // VELT_CERTKIT_DIRECTORY_ENTRY_NAME_H_
