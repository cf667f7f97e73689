/*
 * Turns inotify events into one commit callback. A single nonblocking inotify descriptor holds a
 * watch on the storage directory, which reports new subdirectories, and a watch on each outgoing
 * queue directory, which reports files renamed into it. The constructor sets both kinds of watch
 * and registers the descriptor with the loop. OnEvents drains the descriptor and calls on_commit_
 * at most once per wakeup. queue_watches_ maps each queue watch to its queue name.
 */
#include "service/app_queue_watcher.h"

#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>

#include "platform/error.h"
#include "platform/files.h"

namespace velt {

bool AppQueueWatcher::IsOutgoingAppQueue(const std::string& name) {
  // Needs at least two characters, so "o" alone is not a queue. "." and ".." never match because
  // they do not start with 'o'.
  return name.size() > 1 && name[0] == 'o' && name != "OutQueue";
}

AppQueueWatcher::AppQueueWatcher(MessageLoop& loop, const std::string& storage_directory,
                                 std::function<void()> on_commit)
    : loop_(loop), directory_(storage_directory), on_commit_(std::move(on_commit)) {
  fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd_) ThrowErrno("cannot start inotify");
  storage_watch_ =
      ::inotify_add_watch(fd_.get(), directory_.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
  if (storage_watch_ < 0) ThrowErrno("cannot watch", directory_);
  // Queues that exist already; later ones are added as they appear.
  if (DIR* dir = ::opendir(directory_.c_str())) {
    while (dirent* e = ::readdir(dir))
      if (IsOutgoingAppQueue(e->d_name)) WatchQueue(e->d_name);
    ::closedir(dir);
  }
  loop_.WatchFd(fd_.get(), POLLIN, [this](short) { OnEvents(); });
}

AppQueueWatcher::~AppQueueWatcher() { loop_.UnwatchFd(fd_.get()); }

void AppQueueWatcher::WatchQueue(const std::string& name) {
  std::string path = JoinPath(directory_, name);
  int wd = ::inotify_add_watch(fd_.get(), path.c_str(), IN_MOVED_TO | IN_ONLYDIR);
  if (wd >= 0) queue_watches_[wd] = name;
}

void AppQueueWatcher::OnEvents() {
  alignas(inotify_event) char buf[16384];
  bool committed = false;
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    // The descriptor is nonblocking, so once it is drained read returns -1 and the loop ends
    // instead of blocking the loop's thread.
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      std::string name = ev->len > 0 ? std::string(ev->name) : std::string();
      if (ev->wd == storage_watch_) {
        if ((ev->mask & IN_ISDIR) && IsOutgoingAppQueue(name)) {
          WatchQueue(name);
          committed = true;  // a new queue may already hold messages
        }
      } else if (ev->mask & IN_IGNORED) {
        queue_watches_.erase(ev->wd);  // the queue was deleted
      } else if ((ev->mask & IN_MOVED_TO) && !name.empty() && name[0] != '.') {
        committed = true;
      }
      // Each record is the fixed header followed by len bytes of NUL-padded name, so the next
      // record starts there.
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  // A batch of many renames yields a single callback.
  if (committed) on_commit_();
}

}  // namespace velt
