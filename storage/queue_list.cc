#include "storage/queue_list.h"

#include <algorithm>
#include <utility>

#include "storage/storage_codes.h"

namespace velt {

void NavigatedList::Reset(std::vector<QueueEntry> entries) {
  entries_ = std::move(entries);
  cursor_ = 0;
  in_gap_ = false;
}

size_t NavigatedList::IndexOf(std::string_view id) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].id == id) return i;
  }
  return entries_.size();
}

const QueueEntry* NavigatedList::Find(std::string_view id) const {
  size_t i = IndexOf(id);
  return i < entries_.size() ? &entries_[i] : nullptr;
}

void NavigatedList::RemoveAt(size_t index) {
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
  size_t old = IndexOf(entry.id);
  if (old < entries_.size()) RemoveAt(old);
  size_t at = entries_.size();
  if (sorted_) {
    at = static_cast<size_t>(
        std::upper_bound(entries_.begin(), entries_.end(), entry, ListsBefore) -
        entries_.begin());
  }
  bool was_empty = entries_.empty();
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
