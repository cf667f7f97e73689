// TNodeSpool: the node's durable store, one directory tree under the spool
// root:
//
//   inbox/<participant>/<255-priority, 3 digits>-<arrival, 16 digits>-<id>
//                          messages waiting for their recipient; the names
//                          sort in delivery order (higher priority first,
//                          then arrival)
//   partial/<participant>/<id>   uploads of that sender, as far as they came
//   partial/<participant>/.spare an empty file for that sender's next upload
//   done/<participant>.log       that sender's routed uploads, one
//                                identifier a line (the last
//                                kDoneWindow of them are kept)
//   done/<participant>/<id>      the same as empty marker files, as older
//                                spools hold them (read, never written)
//   undeliverable/<...>-<id>     whole messages whose envelope names nobody
//
// <participant> is ParticipantKey of the name. A whole upload is routed by
// syncing its data, appending its identifier to the sender's done log and
// then renaming the partial file into the recipient's inbox, whose
// directory is synced before the sender hears of it: two syncs per message,
// and no file made but the upload itself. A crash between the log and the
// rename is finished at the next start (a partial file of a routed upload
// is routed again), and a partial file whose message is already in its
// recipient's inbox is removed then. Neither the log nor an acknowledged
// message's removal is synced: after a power cut a message may reach its
// recipient twice, whose service drops the identifier it delivered, but
// none is lost. The done identifiers live in memory, read at start.
// The order of the inbox lives in memory as an index rebuilt from the file
// names at start. Every change to the tree, the uploads' data included, goes
// through the spool's FileSystem (platform/file_system.h).
//
// Thread-safe: one mutex guards the index, the done identifiers and the
// wake-up lists; file work runs outside it, but for the appends to the
// done logs. Failures of the file system throw velt::Error.
#ifndef VELT_TOOLS_VELTNODE_NODE_SPOOL_H_
#define VELT_TOOLS_VELTNODE_NODE_SPOOL_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/event_logging.h"
#include "platform/file_system.h"
#include "platform/spare_file_maker.h"
#include "platform/unique_fd.h"

namespace velt {

// The directory name of a participant: the name with the blanks around
// ";" and "=" removed (so "C=KZ; O=X; CN=Y" and "C=KZ;O=X;CN=Y" are one
// participant), letters, digits, "-" and "_" kept and every other byte
// written "%XX". Names longer than 200 such characters are cut and end in
// "~" and the CRC-32 of the whole name.
std::string ParticipantKey(std::string_view name);

struct TSpoolEntry {
  std::string id;
  uint8_t priority = 0;
  uint64_t sequence = 0;  // arrival order across the whole node
  uint64_t size = 0;
  std::string path;
};

class TNodeSpool {
 public:
  // Routed uploads remembered per sender: a retry comes for a recent one.
  static constexpr size_t kDoneWindow = 100'000;

  // Creates the tree under `root` when missing, rebuilds the index and
  // finishes routings a crash interrupted. `fs` must outlive the spool.
  TNodeSpool(std::string root, TEventLogging& log, FileSystem& fs = FileSystem::Default(),
             size_t done_window = kDoneWindow);
  TNodeSpool(const TNodeSpool&) = delete;
  TNodeSpool& operator=(const TNodeSpool&) = delete;

  const std::string& root() const { return root_; }
  // Where the spool's files are written, the uploads' too.
  FileSystem& file_system() const { return fs_; }

  // ---- uploads; `sender` is a participant key.
  // Path of the partial file of upload `id` (its directory is created).
  std::string PartialPath(const std::string& sender, std::string_view id);
  // Gives the new upload at `partial` (PartialPath) the sender's spare
  // file, an empty file made ahead (PrepareSpare), when there is one and
  // nothing is at `partial` yet: making a file can take a millisecond on a
  // file system that churns through files, renaming one does not.
  void TakeSpare(const std::string& sender, const std::string& partial);
  // Asks for the sender's spare file. It is made on a thread of the spool
  // (SpareFileMaker), so that neither the upload that waits for its answer
  // nor the next one waits for it.
  void PrepareSpare(const std::string& sender);
  // Bytes held of upload `id`; 0 when there is no partial file.
  uint64_t HeldBytes(const std::string& sender, std::string_view id) const;
  // The sender's partial uploads with their sizes, in name order.
  std::vector<std::pair<std::string, uint64_t>> Partials(const std::string& sender) const;
  void DeletePartial(const std::string& sender, std::string_view id);
  // True when upload `id` of `sender` was routed.
  bool IsCompleted(const std::string& sender, std::string_view id) const;
  // Routes the whole, checked partial file of `id`: done marker, then the
  // rename into the recipient's inbox; the recipient's waiters are woken
  // while the inbox is flushed, and it returns once the flush is done.
  // Returns the recipient's key, or "" when the envelope names nobody (the
  // blob then goes to undeliverable/). `data_synced`: the caller already
  // fsynced the partial file.
  std::string Route(const std::string& sender, std::string_view id, bool data_synced = false);

  // ---- downloads; `recipient` is a participant key.
  std::optional<TSpoolEntry> First(const std::string& recipient) const;
  std::optional<TSpoolEntry> Find(const std::string& recipient, std::string_view id) const;
  size_t Count(const std::string& recipient) const;
  // Deletes message `id` from the recipient's inbox (not synced). False
  // when it is not there.
  bool Acknowledge(const std::string& recipient, std::string_view id);

  // ---- wake-ups: `event_fd` (an eventfd) is written whenever a message is
  // routed to `recipient`.
  void Subscribe(const std::string& recipient, int event_fd);
  void Unsubscribe(const std::string& recipient, int event_fd);

 private:
  // (255 - priority, sequence): the delivery order.
  using Order = std::pair<int, uint64_t>;
  struct Inbox {
    std::map<Order, TSpoolEntry> entries;
    std::map<std::string, Order, std::less<>> by_id;
  };

  // The routed uploads of one sender: the last done_window_ identifiers,
  // in order, and its log file (opened on the first append).
  struct DoneIds {
    std::deque<std::string> order;
    std::unordered_set<std::string> ids;
    UniqueFd log;
    size_t logged = 0;  // lines in the log file
  };

  std::string Dir(std::string_view area, std::string_view key) const;
  std::string DoneLogPath(const std::string& sender) const;
  // Reads the done logs and the marker files of older spools.
  void LoadDone();
  void RememberDoneLocked(DoneIds& done, const std::string& id);
  // Remembers and logs that `sender`'s upload `id` is routed.
  void MarkDone(const std::string& sender, std::string_view id);
  // Creates `dir` (and syncs its parent) the first time it is needed.
  void EnsureDirectory(const std::string& dir);
  void LoadIndex();
  void RecoverInterruptedRoutes();
  // Whether the message of the partial file `partial` is in its recipient's
  // inbox; false when its envelope cannot be read.
  bool IsInInbox(const std::string& partial, std::string_view id) const;
  // The rename into the inbox and the index entry; the done marker exists.
  std::string MoveToInbox(const std::string& sender, std::string_view id, bool data_synced);
  void AddToIndexLocked(const std::string& recipient, TSpoolEntry entry);

  std::string root_;
  TEventLogging& log_;
  FileSystem& fs_;
  mutable std::mutex mu_;
  std::map<std::string, Inbox> inboxes_;               // Guarded by mu_.
  std::map<std::string, std::multiset<int>> waiters_;  // Guarded by mu_.
  std::set<std::string> known_directories_;            // Guarded by mu_.
  const size_t done_window_;
  std::map<std::string, DoneIds, std::less<>> done_;  // Guarded by mu_.
  // Last: it stops (and its thread ends) before the rest goes.
  SpareFileMaker spares_;
  uint64_t next_sequence_ = 1;  // Guarded by mu_.
};

}  // namespace velt

#endif  // VELT_TOOLS_VELTNODE_NODE_SPOOL_H_
