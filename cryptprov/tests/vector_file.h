// Reader of the test-vector files in tests/data: `[Section]` lines open a
// section, `Name = value` lines fill a case, a blank line ends the case, `#`
// starts a comment. Values are hex unless written in double quotes (ASCII
// text). Every case must have all its keys read: CheckAllUsed() lists the
// ones nobody asked for, so a misspelt key cannot silently skip a check.
#ifndef VELT_CRYPTPROV_TESTS_VECTOR_FILE_H_
#define VELT_CRYPTPROV_TESTS_VECTOR_FILE_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace velt::cryptprov::testing {

class VectorCase {
 public:
  std::string section;
  int line = 0;  // Line of the case's first key, for messages.

  bool Has(const std::string& key) const { return values_.count(key) != 0; }
  // The bytes of `key`; fails the test (and returns empty) when missing.
  std::vector<uint8_t> Bytes(const std::string& key) const;
  // A decimal number.
  uint64_t Number(const std::string& key) const;
  // Keys present but never read.
  std::vector<std::string> Unused() const;
  std::string Where() const { return section + " at line " + std::to_string(line); }

  void Set(const std::string& key, std::vector<uint8_t> value) { values_[key] = std::move(value); }

 private:
  std::map<std::string, std::vector<uint8_t>> values_;
  mutable std::set<std::string> used_;
};

// Reads `name` from the data folder; fails the test on syntax errors.
std::vector<VectorCase> ReadVectorFile(const std::string& name);

std::vector<uint8_t> FromHex(const std::string& hex);

}  // namespace velt::cryptprov::testing

#endif  // VELT_CRYPTPROV_TESTS_VECTOR_FILE_H_
