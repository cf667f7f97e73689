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
    TakeInto(message_id, FileQueueOf(target, this), nullptr, /*link=*/false);
    return S_OK;
  });
}

HRESULT TFSQueue::LinkMessageStaged(const std::string& message_id, IMsgQueue* target,
                                    const std::function<void()>& staged) {
  return ComGuard(kStorageMapping, kSource, [&]() -> HRESULT {
    if (target == nullptr) return E_POINTER;
    TakeInto(message_id, FileQueueOf(target, this), &staged, /*link=*/true);
    return S_OK;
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

void TFSQueue::TakeInto(const std::string& id, TFSQueue& target,
                        const std::function<void()>* staged, bool link) {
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
  if (staged == nullptr) {
    entry.time_ns = target.dir_.TakeFrom(dir_, source_file, entry.file_name, superseded, link);
  } else {
    const std::string staged_file = StagedFileName(id, entry.priority);
    entry.time_ns = target.dir_.TakeFrom(dir_, source_file, staged_file, superseded, link);
    try {
      (*staged)();
    } catch (...) {
      try {
        target.dir_.RemoveDurably(staged_file);
      } catch (const Error& e) {
        StorageLog(kLogErr, e.what());
      }
      throw;
    }
    target.dir_.Publish(staged_file, entry.file_name);
  }
  if (!link) {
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
