// The ordered names list of a storage or queue object with its cursor.
//
// A storage lists queue names in directory order; a queue lists message
// identifiers by priority, then age (ListsBefore of queue_files.h). The
// cursor follows its entry when the list changes under it, so that a walk
// (MoveFirst, then MoveNext until 0x8004040D) made while other threads add
// and remove entries visits every entry that stays listed during the whole
// walk exactly once and in list order, never visits an entry twice, and
// visits an added entry only when it sorts after the cursor:
//   - an entry inserted or removed before the cursor shifts the cursor's
//     index with it;
//   - when the entry under the cursor is removed, the cursor rests in the gap
//     it left: MoveNext then yields the entry that followed it and MovePrev
//     the one that preceded it.
// The cursor is the object's one cursor: two threads walking one object at
// once share it and disturb each other; each walker that needs its own walk
// opens its own queue object.
//
// Not thread-safe: the owning object guards it with its lock.
#ifndef VELT_STORAGE_INTERNAL_QUEUE_LIST_H_
#define VELT_STORAGE_INTERNAL_QUEUE_LIST_H_

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/com/hresult.h"
#include "storage/internal/queue_files.h"

namespace velt {

class NavigatedList {
 public:
  // `sorted` lists (queues) keep ListsBefore order on Insert; unsorted
  // (storages) append.
  explicit NavigatedList(bool sorted) : sorted_(sorted) {}

  // Replaces the whole list; the cursor goes to 0.
  void Reset(std::vector<QueueEntry> entries);

  // Inserts `entry` at its place; an entry with the same identifier is
  // replaced (removed first), so an identifier is never listed twice.
  void Insert(QueueEntry entry);
  // Removes the entry named `id`; false when it is not listed.
  bool Remove(std::string_view id);

  // The entry named `id`, or null.
  const QueueEntry* Find(std::string_view id) const;

  size_t size() const { return entries_.size(); }
  const std::deque<QueueEntry>& entries() const { return entries_; }

  // Cursor moves: S_OK with the name of the new current entry in *name;
  // 0x80040405 on an empty list; 0x8004040D for MoveNext at the last entry
  // or MovePrev at the first, leaving the cursor where it was.
  HRESULT MoveFirst(std::string* name);
  HRESULT MoveNext(std::string* name);
  HRESULT MovePrev(std::string* name);
  HRESULT MoveLast(std::string* name);

 private:
  size_t IndexOf(std::string_view id) const;  // size() when absent
  void RemoveAt(size_t index);

  const bool sorted_;
  // A deque: queues are mostly taken from the front, which a vector would
  // pay for by moving every entry behind it.
  std::deque<QueueEntry> entries_;
  // Sorted lists: the order key of each listed identifier, so that an entry
  // is found by binary search instead of a walk over a long queue.
  struct OrderKey {
    int priority;
    int64_t time_ns;
  };
  std::unordered_map<std::string, OrderKey> keys_;
  // Index of the current entry; when in_gap_, the index of the entry that
  // followed the removed current one (possibly size()).
  size_t cursor_ = 0;
  bool in_gap_ = false;
};

}  // namespace velt

#endif  // VELT_STORAGE_INTERNAL_QUEUE_LIST_H_
