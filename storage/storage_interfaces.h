// The interfaces of the queue storage library's storages, queues, listeners
// and factory, as clients know them: by identifier and slot order (the
// order of declaration). Every method returns an HRESULT (codes in
// storage/storage_codes.h) and never throws; a failure also sets the
// thread's error info with its text. Text is UTF-8.
//
// Storages and queues are safe to call from several threads at once (see
// storage/queue_list.h for how a walk behaves meanwhile). Listeners
// (IQueueNotify) are called on the queue's notify thread only.
#ifndef VELT_STORAGE_STORAGE_INTERFACES_H_
#define VELT_STORAGE_STORAGE_INTERFACES_H_

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/com/iunknown.h"

namespace velt {

class IVELTMessage;  // storage/message*.h
class IMsgQueue;

// Transactions of a storage (create or delete a queue) or a queue (put or
// remove a message), named by a GUID text; lookup ignores letter case.
class ITransactSupport : public IUnknown {
 public:
  static constexpr GUID kIid = GuidLiteral("{5112FE46-1A57-45AA-90CD-E704175BB342}");
  using BaseInterface = IUnknown;

  // Applies the transaction and ends it. 0x80040406 for an unknown (or
  // already ended) one. When applying fails, what it did is undone, the
  // transaction ends as by Rollback (a later Commit or Rollback of it gives
  // 0x80040406), and the failure's code is returned with a text naming the
  // file and the system's reason.
  virtual HRESULT Commit(const std::string& transaction_id) = 0;
  // Ends the transaction without changing anything. 0x80040406 when unknown.
  virtual HRESULT Rollback(const std::string& transaction_id) = 0;

 protected:
  ~ITransactSupport() = default;
};

class IQueueStorage : public ITransactSupport {
 public:
  static constexpr GUID kIid = GuidLiteral("{1101B2D9-7016-4590-90DF-40C1446CF923}");
  using BaseInterface = ITransactSupport;

  virtual HRESULT CreateQueue(const std::string& name, std::string* transaction_id) = 0;
  virtual HRESULT OpenQueue(const std::string& name, IMsgQueue** queue) = 0;
  virtual HRESULT DeleteQueue(const std::string& name, std::string* transaction_id) = 0;
  virtual HRESULT GetStorageName(std::string* name) = 0;
  virtual HRESULT GetStorageType(uint8_t* type) = 0;

 protected:
  ~IQueueStorage() = default;
};

// Listener of a queue, implemented by the library's clients.
class IQueueNotify : public IUnknown {
 public:
  static constexpr GUID kIid = GuidLiteral("{33203382-7B65-4C17-A391-EB7D7DF196EA}");
  using BaseInterface = IUnknown;

  // A message was committed into the queue. A failed result (or an
  // exception) unregisters the listener from that queue.
  virtual HRESULT MessageArrived(const std::string& message_id) = 0;

 protected:
  ~IQueueNotify() = default;
};

class IMsgQueue : public ITransactSupport {
 public:
  static constexpr GUID kIid = GuidLiteral("{DF46B999-49D3-4E72-B08F-8B622B9BC604}");
  using BaseInterface = ITransactSupport;

  virtual HRESULT PutMessage(IVELTMessage* message, std::string* transaction_id) = 0;
  virtual HRESULT GetMessage(const std::string& message_id, IVELTMessage** message) = 0;
  virtual HRESULT RemoveMessage(const std::string& message_id, std::string* transaction_id) = 0;
  virtual HRESULT CreateMessage(IVELTMessage** message) = 0;
  virtual HRESULT GetQueueName(std::string* name) = 0;
  virtual HRESULT Advise(IQueueNotify* sink) = 0;
  // Returns when no call to `sink` is in progress any more (unless called
  // from inside that call), so its owner may free it right after.
  virtual HRESULT Unadvise(IQueueNotify* sink) = 0;

 protected:
  ~IMsgQueue() = default;
};

// The walk over a storage's queue names or a queue's message identifiers,
// obtained by QueryInterface from a storage or a queue.
class IQueueNavigator : public IUnknown {
 public:
  static constexpr GUID kIid = GuidLiteral("{FDC694DB-AABF-492B-97EF-019A72338111}");
  using BaseInterface = IUnknown;

  virtual HRESULT MoveFirst(std::string* name) = 0;
  virtual HRESULT MoveNext(std::string* name) = 0;
  virtual HRESULT MovePrev(std::string* name) = 0;
  virtual HRESULT MoveLast(std::string* name) = 0;
  virtual HRESULT GetCount(int32_t* count) = 0;

 protected:
  ~IQueueNavigator() = default;
};

// A commit in two steps, obtained by QueryInterface from a queue, for a
// writer that must record durably, between the two, that the message is on
// its way (the incoming translator's delivered record). The message is
// first written durably under a hidden staging name that nothing lists and
// no cleanup removes; `staged` runs; only then is the message published
// under its own name (a rename and a directory flush) and listed. So once
// `staged` has run, either the staged file is still there (the message
// never reached a reader) or the message was published: HasStaged tells
// which after a crash.
class IStagedCommit : public IUnknown {
 public:
  static constexpr GUID kIid = GuidLiteral("{6A0C1E52-3F4D-4B8A-9C27-5D1E8B0F7A43}");
  using BaseInterface = IUnknown;

  // Commits the add transaction `transaction_id` as above. When `staged`
  // throws, the staged file is removed and the commit fails with that
  // error; when publishing fails, the staged file stays. Either way the
  // transaction ends, as a failed Commit ends it.
  virtual HRESULT CommitStaged(const std::string& transaction_id,
                               const std::function<void()>& staged) = 0;
  // S_OK when message `message_id` of `priority` is staged and not
  // published, S_FALSE when it is not staged.
  virtual HRESULT HasStaged(const std::string& message_id, uint8_t priority) = 0;

 protected:
  ~IStagedCommit() = default;
};

// Moves of messages between queues of one storage without copying their
// files, obtained by QueryInterface from a queue.
class IMessageMoves : public IUnknown {
 public:
  static constexpr GUID kIid = GuidLiteral("{C3A5D0F1-8B62-4E47-9A1D-2F6E0B7C9D58}");
  using BaseInterface = IUnknown;

  // Moves message `message_id` into `target`, another queue of the
  // storage: its file is renamed into the target's directory, which is
  // flushed; this queue's is not, so a crash leaves the message in the
  // target or, at worst, in both queues (never in neither), until a later
  // flush of this directory. The target lists it and notifies its
  // listeners as after a commit; this queue no longer lists it.
  // E_NOINTERFACE when `target` is not a queue of this kind (copy the
  // message instead), 0x80040405 when the message is not listed here.
  virtual HRESULT MoveMessageTo(const std::string& message_id, IMsgQueue* target) = 0;
  // Gives message `message_id` a second name in `target` as a staged add
  // (IStagedCommit) of the same bytes would: linked under the staging name,
  // the target's directory flushed, `staged` run, then published and
  // listed there. The message stays listed here, for the caller to remove.
  virtual HRESULT LinkMessageStaged(const std::string& message_id, IMsgQueue* target,
                                    const std::function<void()>& staged) = 0;
  // Removes message `message_id` without flushing the directory: for a
  // caller whose own durable record makes the removal safe to repeat, since
  // after a power cut the message may be listed again (a later flush of the
  // directory, by any commit, makes the removal durable).
  virtual HRESULT DropMessage(const std::string& message_id) = 0;

  // The batch forms: one flush of the target's directory for all of
  // `message_ids` (a group commit), one code per identifier in `results`
  // (S_OK, or why that message was left as it was), and a failure of the
  // call itself when the shared flush or step fails, which leaves every
  // message where it was.
  //
  // MoveMessageTo for each: every message is first linked into `target`,
  // listed there and announced to its listeners, the target's directory is
  // flushed once, and only then are the names here removed (unflushed, as
  // MoveMessageTo leaves them). A listener may thus take a message before
  // it is durable in `target`; when the flush fails, such a message stays
  // listed in both queues.
  virtual HRESULT MoveMessagesTo(const std::vector<std::string>& message_ids, IMsgQueue* target,
                                 std::vector<HRESULT>* results) = 0;
  // LinkMessageStaged for each: every message is linked under its staging
  // name, the directory flushed once, `staged` run once with the
  // identifiers that were linked, then each is published and listed.
  virtual HRESULT LinkMessagesStaged(
      const std::vector<std::string>& message_ids, IMsgQueue* target,
      const std::function<void(const std::vector<std::string>&)>& staged,
      std::vector<HRESULT>* results) = 0;

 protected:
  ~IMessageMoves() = default;
};

// One value of the factory's parameter list; the list must hold exactly one
// value, the base directory, as text.
using StorageParam = std::variant<int64_t, double, bool, std::string>;

class IQueueStorageFactory : public IUnknown {
 public:
  static constexpr GUID kIid = GuidLiteral("{4F648F03-900B-443C-9EC3-A296B750FC5E}");
  using BaseInterface = IUnknown;

  virtual HRESULT CreateStorage(uint8_t storage_type, const std::string& storage_name,
                                std::span<const StorageParam> params) = 0;
  virtual HRESULT DeleteStorage(uint8_t storage_type, const std::string& storage_name,
                                std::span<const StorageParam> params) = 0;
  virtual HRESULT OpenStorage(uint8_t storage_type, const std::string& storage_name,
                              std::span<const StorageParam> params, IQueueStorage** storage) = 0;

 protected:
  ~IQueueStorageFactory() = default;
};

// The class of the factory, "msgstore.QueueStorageFactory".
inline constexpr GUID kClsidQueueStorageFactory =
    GuidLiteral("{0E6FD616-00B8-463C-99E5-765FE71109FA}");

}  // namespace velt

#endif  // VELT_STORAGE_STORAGE_INTERFACES_H_
