// Temporary directories of a test: a fresh directory removed with
// everything in it when the object goes away, and a home directory whose
// DS3.ini holds the keys a test names.
#ifndef VELT_TESTING_TEMP_DIR_H_
#define VELT_TESTING_TEMP_DIR_H_

#include <string>
#include <vector>

namespace velt::testing {

class TempDir {
 public:
  // Throws std::runtime_error when no directory can be made.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// One key of an INI file.
struct IniKey {
  std::string section;
  std::string key;
  std::string value;
};

// A home directory (VELT_HOME of a service, the home of a client) whose
// DS3.ini holds the given keys.
class TestHome : public TempDir {
 public:
  // Without keys there is no DS3.ini (yet).
  explicit TestHome(const std::vector<IniKey>& ds3 = {});

  // Writes DS3.ini anew: the keys grouped by section, sections and keys in
  // the order given.
  void WriteDs3(const std::vector<IniKey>& keys) const;
};

// The [Connection] keys of a client named `ds_name` whose node listens on
// 127.0.0.1:`port`, and which connects by itself.
std::vector<IniKey> NodeConnectionKeys(const std::string& ds_name, int port);

}  // namespace velt::testing

#endif  // VELT_TESTING_TEMP_DIR_H_
