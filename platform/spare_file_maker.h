// SpareFileMaker: makes empty files ahead of need, on a thread of its own.
// Whoever needs a new file then renames a spare into place instead of
// making one on its own path: on a file system that churns through files,
// making one can take a millisecond and holds up other writers meanwhile.
//
// A spare is empty and not synced: one lost in a crash is made again, and
// one taken gets its data synced with whatever it becomes. Thread-safe.
#ifndef VELT_PLATFORM_SPARE_FILE_MAKER_H_
#define VELT_PLATFORM_SPARE_FILE_MAKER_H_

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/file_system.h"

namespace velt {

class SpareFileMaker {
 public:
  // Files are made through `fs`, which must outlive the object. A failure
  // is handed to `on_error` (on the maker's thread) as text; the one who
  // would have taken the spare then makes its own file.
  explicit SpareFileMaker(FileSystem& fs, std::function<void(const std::string&)> on_error = {});
  // Waits for the file being made; files asked for and not made yet are not.
  ~SpareFileMaker();
  SpareFileMaker(const SpareFileMaker&) = delete;
  SpareFileMaker& operator=(const SpareFileMaker&) = delete;

  // Asks for an empty file at `path` with `mode` (one already there is
  // kept). The thread starts with the first ask.
  void Ask(const std::string& path, unsigned mode);

 private:
  void Run();

  FileSystem& fs_;
  const std::function<void(const std::string&)> on_error_;
  std::mutex mu_;
  std::condition_variable asked_;
  std::map<std::string, unsigned> wanted_;  // path -> mode; guarded by mu_
  bool stopping_ = false;                   // Guarded by mu_.
  std::thread thread_;                      // Started under mu_.
};

}  // namespace velt

#endif  // VELT_PLATFORM_SPARE_FILE_MAKER_H_
