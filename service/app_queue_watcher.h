// Wakes the outgoing translator when a message is committed into an
// application's outgoing queue by another process (an application writing
// the storage directly, veltqueue): inotify on the storage directory and on
// each "o<application>_<instance>" queue directory, served by the main
// thread's loop. Queue objects of this process signal through their own
// listeners; this covers the rest without polling.
#ifndef VELT_SERVICE_APP_QUEUE_WATCHER_H_
#define VELT_SERVICE_APP_QUEUE_WATCHER_H_

#include <functional>
#include <map>
#include <string>

#include "platform/message_loop.h"
#include "platform/unique_fd.h"

namespace velt {

class AppQueueWatcher {
 public:
  // Watches `storage_directory` ("<home>/<DSName>") and its outgoing
  // application queues; `on_commit` runs on the loop's thread whenever a
  // file is renamed into one of them (the last step of a commit). Throws
  // velt::Error when inotify is not available.
  AppQueueWatcher(MessageLoop& loop, const std::string& storage_directory,
                  std::function<void()> on_commit);
  ~AppQueueWatcher();
  AppQueueWatcher(const AppQueueWatcher&) = delete;
  AppQueueWatcher& operator=(const AppQueueWatcher&) = delete;

  // True for the names of outgoing application queues.
  static bool IsOutgoingAppQueue(const std::string& name);

 private:
  void WatchQueue(const std::string& name);
  void OnEvents();

  MessageLoop& loop_;
  std::string directory_;
  std::function<void()> on_commit_;
  UniqueFd fd_;
  int storage_watch_;
  std::map<int, std::string> queue_watches_;  // watch descriptor -> queue name
};

}  // namespace velt

#endif  // VELT_SERVICE_APP_QUEUE_WATCHER_H_
