#include "testing/directory.h"

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/wait.h"

namespace velt::testing {

std::string ReadAllFiles(const std::string& dir) {
  std::string all;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    all += s.str();
  }
  return all;
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool WaitForText(const std::string& dir, const std::string& text,
                 std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return ReadAllFiles(dir).find(text) != std::string::npos; }, timeout);
}

int FilesIn(const std::string& dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

}  // namespace velt::testing
