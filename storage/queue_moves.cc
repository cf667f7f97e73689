// Moves and links of message files between queue objects of one storage
// (IMessageMoves): the file changes directory, its bytes are not copied.
#include <mutex>

#include "platform/com/com_guard.h"
#include "storage/internal/queue_object.h"
#include "storage/internal/storage_log.h"

namespace velt {
namespace {

constexpr std::string_view kSource = "msgstore.FSQueue";

// The file-system queue behind `queue`: E_NOINTERFACE for other kinds,
// E_INVALIDARG for `self`.
TFSQueue& FileQueueOf(IMsgQueue* queue, const TFSQueue* self) {
  auto* file_queue = dynamic_cast<TFSQueue*>(queue);
  if (file_queue == nullptr) {
    throw Error(E_NOINTERFACE, "the target queue does not keep its messages in files");
  }
  if (file_queue == self) throw Error(E_INVALIDARG, "a message cannot move into its own queue");
  return *file_queue;
}

}  // namespace

HRESULT TFSQueue::MoveMessageTo(const std::string& message_id, IMsgQueue* target) {
  return ComGuard(kStorageMapping, kSource, [&]() -> HRESULT {
    if (target == nullptr) return E_POINTER;
    MoveInto(message_id, FileQueueOf(target, this));
    return S_OK;
  });
}

HRESULT TFSQueue::LinkMessageStaged(const std::string& message_id, IMsgQueue* target,
                                    const std::function<void()>& staged) {
  return ComGuard(kStorageMapping, kSource, [&]() -> HRESULT {
    if (target == nullptr) return E_POINTER;
    // A batch of one: the step sees the one identifier linked.
    const std::function<void(const std::vector<std::string>&)> step =
        [&](const std::vector<std::string>&) { staged(); };
    std::vector<HRESULT> results;
    TakeAllInto({message_id}, FileQueueOf(target, this), &step, results);
    return results.front();
  });
}

HRESULT TFSQueue::DropMessage(const std::string& message_id) {
  return ComGuard(kStorageMapping, kSource, [&]() -> HRESULT {
    CheckMessageId(message_id);
    std::lock_guard commit(commit_mu_);
    const std::optional<QueueEntry> listed = Listed(message_id);
    if (!listed) throw Error(kStorageNotFound, "Message with ID [" + message_id + "] not found");
    dir_.Remove(listed->file_name);
    std::lock_guard lock(mu_);
    list_.Remove(message_id);
    return S_OK;
  });
}

HRESULT TFSQueue::MoveMessagesTo(const std::vector<std::string>& message_ids, IMsgQueue* target,
                                 std::vector<HRESULT>* results) {
  return ComGuard(kStorageMapping, kSource, [&]() -> HRESULT {
    if (target == nullptr || results == nullptr) return E_POINTER;
    TakeAllInto(message_ids, FileQueueOf(target, this), nullptr, *results);
    return S_OK;
  });
}

HRESULT TFSQueue::LinkMessagesStaged(
    const std::vector<std::string>& message_ids, IMsgQueue* target,
    const std::function<void(const std::vector<std::string>&)>& staged,
    std::vector<HRESULT>* results) {
  return ComGuard(kStorageMapping, kSource, [&]() -> HRESULT {
    if (target == nullptr || results == nullptr) return E_POINTER;
    TakeAllInto(message_ids, FileQueueOf(target, this), &staged, *results);
    return S_OK;
  });
}

void TFSQueue::TakeAllInto(const std::vector<std::string>& ids, TFSQueue& target,
                           const std::function<void(const std::vector<std::string>&)>* staged,
                           std::vector<HRESULT>& results) {
  results.assign(ids.size(), S_OK);
  // One message of the batch: where its file was and where it is linked.
  struct Taken {
    size_t index;
    std::string source_file;
    QueueEntry entry;  // as the target will list it
    std::string linked_as;
    std::string superseded;
  };
  std::vector<Taken> taken;
  std::scoped_lock commits(commit_mu_, target.commit_mu_);
  if (!target.stale_.empty()) {
    target.dir_.RemoveStale(target.stale_);
    target.stale_.clear();
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    results[i] = ComGuard(kStorageMapping, kSource, [&] {
      CheckMessageId(ids[i]);
      const std::optional<QueueEntry> listed = Listed(ids[i]);
      if (!listed) throw Error(kStorageNotFound, "Message with ID [" + ids[i] + "] not found");
      Taken t{i, listed->file_name, *listed, {}, {}};
      if (std::optional<QueueEntry> there = target.Listed(ids[i])) t.superseded = there->file_name;
      t.entry.file_name = MessageFileName(ids[i], listed->priority);
      t.linked_as = staged ? StagedFileName(ids[i], listed->priority) : t.entry.file_name;
      t.entry.time_ns = target.dir_.TakeFrom(dir_, t.source_file, t.linked_as, t.superseded,
                                             /*link=*/true, /*flush=*/false);
      taken.push_back(std::move(t));
    });
  }
  if (taken.empty()) return;

  // Staged names are never listed: after a failure they go. A moved
  // message keeps both names and both listings: it is moved again later and
  // sent twice at worst.
  auto remove_staged = [&] {
    if (staged == nullptr) return;
    try {
      for (const Taken& t : taken) target.dir_.Remove(t.linked_as);
      target.dir_.Sync();
    } catch (const Error& e) {
      StorageLog(kLogErr, e.what());
    }
  };
  // A plain move is listed and announced before the flush, so that the
  // target's listener (the session, for the out queue) starts on it while
  // the flush runs. The sources go only after the flush: a crash before it
  // leaves every message in its old queue at least, and a message sent
  // meanwhile is sent again, which the receiving service's delivered record
  // absorbs.
  if (staged == nullptr) {
    {
      std::lock_guard lock(target.mu_);
      for (const Taken& t : taken) target.list_.Insert(t.entry);
    }
    for (const Taken& t : taken) target.notify_.Enqueue(ids[t.index]);
    target.notify_.Signal();
  }
  try {
    target.dir_.Sync();
    if (staged != nullptr) {
      std::vector<std::string> linked;
      linked.reserve(taken.size());
      for (const Taken& t : taken) linked.push_back(ids[t.index]);
      (*staged)(linked);
    }
  } catch (...) {
    remove_staged();
    throw;
  }

  for (const Taken& t : taken) {
    if (staged != nullptr) {
      results[t.index] = ComGuard(kStorageMapping, kSource,
                                  [&] { target.dir_.Publish(t.linked_as, t.entry.file_name); });
      if (results[t.index] != S_OK) continue;  // stays staged: published on a retry
    } else {
      try {
        // Not flushed, as a single move leaves its source.
        dir_.Remove(t.source_file);
      } catch (const Error& e) {
        StorageLog(kLogErr, e.what());  // listed again at the next load: sent twice at worst
      }
    }
    if (!t.superseded.empty() && t.superseded != t.entry.file_name) {
      try {
        target.dir_.RemoveDurably(t.superseded);
      } catch (const Error& e) {
        StorageLog(kLogErr, e.what());  // stale now: a load lists the newer file
      }
    }
    if (staged == nullptr) {
      std::lock_guard lock(mu_);
      list_.Remove(ids[t.index]);
      continue;  // listed and announced before the flush
    }
    {
      std::lock_guard lock(target.mu_);
      target.list_.Insert(t.entry);
    }
    target.notify_.Enqueue(ids[t.index]);
  }
  if (staged != nullptr) target.notify_.Signal();
}

void TFSQueue::MoveInto(const std::string& id, TFSQueue& target) {
  CheckMessageId(id);
  // Both queues' files and lists stay in step: no commit of either runs
  // meanwhile (scoped_lock takes the two without an order to deadlock on).
  std::scoped_lock commits(commit_mu_, target.commit_mu_);
  std::optional<QueueEntry> listed = Listed(id);
  if (!listed) throw Error(kStorageNotFound, "Message with ID [" + id + "] not found");
  QueueEntry entry = *listed;
  std::string superseded;
  if (std::optional<QueueEntry> there = target.Listed(id)) superseded = there->file_name;
  if (!target.stale_.empty()) {
    target.dir_.RemoveStale(target.stale_);
    target.stale_.clear();
  }
  const std::string source_file = entry.file_name;
  entry.file_name = MessageFileName(id, entry.priority);
  entry.time_ns =
      target.dir_.TakeFrom(dir_, source_file, entry.file_name, superseded, /*link=*/false);
  {
    // This directory is not flushed: a crash that brings the old name back
    // leaves the message in both queues, which the receiving service's
    // delivered record absorbs; a later flush makes the move whole.
    std::lock_guard lock(mu_);
    list_.Remove(id);
  }
  if (!superseded.empty() && superseded != entry.file_name) {
    try {
      target.dir_.RemoveDurably(superseded);
    } catch (const Error& e) {
      StorageLog(kLogErr, e.what());  // stale now: a load lists the newer file
    }
  }
  {
    std::lock_guard lock(target.mu_);
    target.list_.Insert(entry);
  }
  target.notify_.Enqueue(id);
  target.notify_.Signal();
}

}  // namespace velt
