/*
 * Keeps queue entries in a vector with a cursor for MoveFirst/MoveLast/MoveNext/MovePrev walks
 * that stays on the same entry across inserts and removals. When sorted_, entries stay in
 * ListsBefore order and keys_ maps each id to its priority and time so IndexOf can binary-search.
 * Otherwise IndexOf scans the vector. Removing the current entry sets in_gap_: cursor_ then names
 * the successor, which the next MoveNext yields instead of skipping.
 */
#include "storage/internal/queue_list.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "storage/storage_codes.h"

namespace velt {

void NavigatedList::Reset(std::vector<QueueEntry> entries) {
  entries_.assign(std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  cursor_ = 0;
  in_gap_ = false;
  keys_.clear();
  if (sorted_) {
    keys_.reserve(entries_.size());
    for (const QueueEntry& e : entries_) keys_.emplace(e.id, OrderKey{e.priority, e.time_ns});
  }
}

// Returns entries_.size() for an unlisted id; Find, Remove and Insert all treat that value as "not
// found".
size_t NavigatedList::IndexOf(std::string_view id) const {
  if (sorted_) {
    auto key = keys_.find(std::string(id));
    if (key == keys_.end()) return entries_.size();
    // Entries of one priority and time sit together; the identifier picks
    // among them.
    QueueEntry probe;
    probe.priority = key->second.priority;
    probe.time_ns = key->second.time_ns;
    auto [first, last] = std::equal_range(entries_.begin(), entries_.end(), probe, ListsBefore);
    for (auto it = first; it != last; ++it)
      if (it->id == id) return static_cast<size_t>(it - entries_.begin());
    return entries_.size();
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].id == id) return i;
  }
  return entries_.size();
}

const QueueEntry* NavigatedList::Find(std::string_view id) const {
  size_t i = IndexOf(id);
  return i < entries_.size() ? &entries_[i] : nullptr;
}

// Example: [a,b,c] with the cursor on b (1); removing a leaves it at 0, still on b, and removing b
// leaves it at 1 in the gap, so MoveNext yields c.
void NavigatedList::RemoveAt(size_t index) {
  if (sorted_) keys_.erase(entries_[index].id);
  entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(index));
  if (index < cursor_) {
    --cursor_;
  } else if (index == cursor_) {
    in_gap_ = true;  // the successor now sits at cursor_
  }
}

bool NavigatedList::Remove(std::string_view id) {
  size_t i = IndexOf(id);
  if (i == entries_.size()) return false;
  RemoveAt(i);
  return true;
}

void NavigatedList::Insert(QueueEntry entry) {
  // An id already listed is removed first, so each id appears once and a new priority or time
  // moves it.
  size_t old = IndexOf(entry.id);
  if (old < entries_.size()) RemoveAt(old);
  size_t at = entries_.size();
  if (sorted_) {
    // upper_bound places the entry after those ListsBefore ranks equal to it; unsorted lists
    // append.
    at = static_cast<size_t>(
        std::upper_bound(entries_.begin(), entries_.end(), entry, ListsBefore) - entries_.begin());
  }
  bool was_empty = entries_.empty();
  if (sorted_) keys_.insert_or_assign(entry.id, OrderKey{entry.priority, entry.time_ns});
  entries_.insert(entries_.begin() + static_cast<ptrdiff_t>(at), std::move(entry));
  if (was_empty && !in_gap_) {
    cursor_ = 0;  // the cursor of an empty list already names index 0
  } else if (at < cursor_ || (at == cursor_ && !in_gap_)) {
    ++cursor_;  // inserted before the current entry: follow it
  }
  // Inserted into the gap (at == cursor_ while in_gap_): MoveNext yields it.
}

HRESULT NavigatedList::MoveFirst(std::string* name) {
  if (entries_.empty()) return kStorageNotFound;
  cursor_ = 0;
  in_gap_ = false;
  *name = entries_[cursor_].id;
  return S_OK;
}

HRESULT NavigatedList::MoveLast(std::string* name) {
  if (entries_.empty()) return kStorageNotFound;
  cursor_ = entries_.size() - 1;
  in_gap_ = false;
  *name = entries_[cursor_].id;
  return S_OK;
}

HRESULT NavigatedList::MoveNext(std::string* name) {
  if (entries_.empty()) return kStorageNotFound;
  if (in_gap_) {
    // A gap past the end means the last entry was removed while current.
    if (cursor_ >= entries_.size()) return kStorageNoMoreEntries;
    in_gap_ = false;
  } else {
    if (cursor_ + 1 >= entries_.size()) return kStorageNoMoreEntries;
    ++cursor_;
  }
  *name = entries_[cursor_].id;
  return S_OK;
}

HRESULT NavigatedList::MovePrev(std::string* name) {
  if (entries_.empty()) return kStorageNotFound;
  if (cursor_ == 0) return kStorageNoMoreEntries;
  // In the gap the previous entry is the one just before the successor.
  --cursor_;
  in_gap_ = false;
  *name = entries_[cursor_].id;
  return S_OK;
}

}  // namespace velt
