// TFSQueue: an open queue, a directory of message files "<id>.<priority>"
// (storage/queue_files.h), with its list of messages by priority and age,
// its cursor, its transactions and its notify thread.
//
// The list is the object's own: it is read from the directory when the
// object is created and changes only through this object's commits, so
// files that other queue objects on the same directory commit are seen
// after opening the queue again. Committing an add writes the file durably,
// replaces an entry already listed under that identifier, and, once the
// message is listed, notifies the listeners advised at that moment;
// committing a delete removes the file and notifies nobody. A staged commit
// (IStagedCommit) writes the file under its staging name first and renames
// it once the caller's step has run. Opening and
// reading a queue change nothing on disk: leftovers of a crash (stale
// duplicates, temporary files of dead writers) are removed by the object's
// first commit.
//
// Thread-safe (see storage/queue_base.h); listeners are called on the
// queue's notify thread (storage/notify_thread.h), which lives exactly as
// long as the object.
#ifndef VELT_STORAGE_INTERNAL_QUEUE_OBJECT_H_
#define VELT_STORAGE_INTERNAL_QUEUE_OBJECT_H_

#include <optional>
#include <string>
#include <vector>

#include "storage/internal/notify_thread.h"
#include "storage/internal/queue_base.h"
#include "storage/internal/queue_files.h"
#include "storage/message_files.h"

namespace velt {

class TFSQueue final
    : public TNavigatedTransactedObject<IMsgQueue, IStagedCommit, IMessageMoves, IMessageFiles> {
 public:
  // Loads the queue directory `path`, whose files are written through `fs`
  // (it must outlive the object). Throws velt::Error (E_UNEXPECTED with the
  // path) when it cannot be opened or listed.
  explicit TFSQueue(const std::string& path, FileSystem& fs = FileSystem::Default());

  HRESULT PutMessage(IVELTMessage* message, std::string* transaction_id) override;
  HRESULT GetMessage(const std::string& message_id, IVELTMessage** message) override;
  HRESULT RemoveMessage(const std::string& message_id, std::string* transaction_id) override;
  HRESULT CreateMessage(IVELTMessage** message) override;
  HRESULT GetQueueName(std::string* name) override;
  HRESULT Advise(IQueueNotify* sink) override;
  HRESULT Unadvise(IQueueNotify* sink) override;

  HRESULT GetCount(int32_t* count) override;

  HRESULT CommitStaged(const std::string& transaction_id,
                       const std::function<void()>& staged) override;
  HRESULT HasStaged(const std::string& message_id, uint8_t priority) override;

  // storage/queue_moves.cc
  HRESULT MoveMessageTo(const std::string& message_id, IMsgQueue* target) override;
  HRESULT LinkMessageStaged(const std::string& message_id, IMsgQueue* target,
                            const std::function<void()>& staged) override;
  HRESULT DropMessage(const std::string& message_id) override;
  HRESULT MoveMessagesTo(const std::vector<std::string>& message_ids, IMsgQueue* target,
                         std::vector<HRESULT>* results) override;
  HRESULT LinkMessagesStaged(const std::vector<std::string>& message_ids, IMsgQueue* target,
                             const std::function<void(const std::vector<std::string>&)>& staged,
                             std::vector<HRESULT>* results) override;

  // IMessageFiles, in storage/queue_message_files.cc.
  HRESULT OpenMessageFile(const std::string& message_id, int* fd, uint64_t* size) override;
  HRESULT ReadMessageAttr(int fd, uint64_t size, IVELTMessageAttr** attr) override;
  HRESULT AdoptFile(const std::string& path, std::string* message_id) override;

 private:
  // The entry listed under `id`, if any.
  std::optional<QueueEntry> Listed(const std::string& id) const;

  void Apply(const TTransactRecord& record) override;
  void ApplyToListLocked(const TTransactRecord& record) override;
  void AfterCommit(const TTransactRecord& record) override;
  // Moves message `id` into `target` by a rename.
  void MoveInto(const std::string& id, TFSQueue& target);
  // The batch forms of IMessageMoves: links every message of `ids` into
  // `target` (under its staging name when `staged` is set) with one flush,
  // runs `staged`, then publishes them (staged) or removes them here.
  void TakeAllInto(const std::vector<std::string>& ids, TFSQueue& target,
                   const std::function<void(const std::vector<std::string>&)>* staged,
                   std::vector<HRESULT>& results);

  QueueDirectory dir_;
  // Set by Apply for ApplyToListLocked: the written file's entry.
  QueueEntry written_;  // Guarded by commit_mu_.
  // What a crash left in the directory, found when it was loaded; the first
  // commit removes it.
  std::vector<StaleFile> stale_;  // Guarded by commit_mu_.
  TNotifyThread notify_;
};

}  // namespace velt

#endif  // VELT_STORAGE_INTERNAL_QUEUE_OBJECT_H_
