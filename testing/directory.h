// What a directory of a test holds: the text of its files (logs, a
// registry), the number of its entries (a queue, an inbox), and a wait for a
// text to appear in it.
#ifndef VELT_TESTING_DIRECTORY_H_
#define VELT_TESTING_DIRECTORY_H_

#include <chrono>
#include <cstddef>
#include <string>

namespace velt::testing {

// Concatenated contents of every regular file under `dir` (recursively, in
// no particular order); "" when it does not exist.
std::string ReadAllFiles(const std::string& dir);

// How often `what` occurs in `text` (overlapping occurrences count).
size_t Occurrences(const std::string& text, const std::string& what);

// True once `text` appears in some file under `dir`, false after `timeout`.
bool WaitForText(const std::string& dir, const std::string& text,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Entries of `dir` whose names do not start with "."; 0 when it is missing.
int FilesIn(const std::string& dir);

}  // namespace velt::testing

#endif  // VELT_TESTING_DIRECTORY_H_
