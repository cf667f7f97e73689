// The common part of storage and queue objects: the names list with its
// cursor (IQueueNavigator) and the table of open transactions
// (ITransactSupport), as the class TNavigatedTransactedObject.
//
// Thread safety: every method may be called from several threads at once.
// mu_ guards the list, the cursor and the transaction table and is never
// held across file-system work or calls into other objects. Commits of one
// object are applied one at a time (commit_mu_), so the files on disk and
// the list always agree; while a commit writes its file, navigation and
// reads of other messages go on. A transaction being applied is invisible to
// a second Commit or a Rollback of it (0x80040406). A commit that fails ends
// its transaction as a rollback would (what it held, such as the message,
// is released), returns the failure's code with its text, and writes that
// text to the library log at ERR.
#ifndef VELT_STORAGE_INTERNAL_QUEUE_BASE_H_
#define VELT_STORAGE_INTERNAL_QUEUE_BASE_H_

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/ascii.h"
#include "platform/com/com_guard.h"
#include "platform/com/com_object.h"
#include "platform/com/com_ptr.h"
#include "platform/com/guid.h"
#include "platform/error.h"
#include "storage/internal/queue_list.h"
#include "storage/internal/storage_log.h"
#include "storage/message_interfaces.h"
#include "storage/storage_codes.h"
#include "storage/storage_interfaces.h"

namespace velt {

// An open change of a storage (create or delete a queue) or a queue (put or
// remove a message).
struct TTransactRecord {
  enum Kind : uint8_t { kAdd = 0, kDelete = 1 };
  Kind kind = kAdd;
  std::string name;                 // queue name or message identifier
  int priority = kDefaultPriority;  // message priority (add of a message)
  std::string file_name;            // the message file (delete of a message)
  ComPtr<IVELTMessage> message;     // the message to write (add of a message)
  bool applying = false;            // a Commit is writing it now
  // Set only while a staged commit applies it (IStagedCommit).
  const std::function<void()>* staged = nullptr;
};

// The mapping of storage, queue and factory methods, which run in
// ComGuard(kStorageMapping, ...): a velt::Error with a failure HRESULT keeps
// its code, any other failure becomes E_UNEXPECTED (E_OUTOFMEMORY for lack
// of memory), with the text in the thread's error info.
inline HRESULT StorageErrorResult(int64_t code) noexcept {
  if (code < 0 || (code >= 0x80000000LL && code <= 0xFFFFFFFFLL)) return FailureHResult(code);
  return E_UNEXPECTED;
}

inline constexpr HResultMapping kStorageMapping = {E_OUTOFMEMORY, StorageErrorResult, E_UNEXPECTED,
                                                   E_UNEXPECTED};

// REQUIRES: called inside a catch handler. The text of the exception being
// handled.
inline std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The last component of a directory path.
inline std::string LastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

template <ComInterface Main, ComInterface... More>
class TNavigatedTransactedObject : public ComObject<Main, IQueueNavigator, More...> {
 public:
  // IQueueNavigator.
  HRESULT MoveFirst(std::string* name) override { return Move(&NavigatedList::MoveFirst, name); }
  HRESULT MoveNext(std::string* name) override { return Move(&NavigatedList::MoveNext, name); }
  HRESULT MovePrev(std::string* name) override { return Move(&NavigatedList::MovePrev, name); }
  HRESULT MoveLast(std::string* name) override { return Move(&NavigatedList::MoveLast, name); }
  HRESULT GetCount(int32_t* count) override {
    if (count == nullptr) return E_POINTER;
    std::lock_guard lock(mu_);
    *count = static_cast<int32_t>(list_.size());
    return S_OK;
  }

  // ITransactSupport.
  HRESULT Commit(const std::string& transaction_id) override {
    return CommitWith(transaction_id, nullptr);
  }
  HRESULT Rollback(const std::string& transaction_id) override {
    return ComGuard(kStorageMapping, source_, [&] {
      ComPtr<IVELTMessage> dropped;  // released outside the lock
      std::lock_guard lock(mu_);
      auto it = transactions_.find(Key(transaction_id));
      if (it == transactions_.end() || it->second.applying) ThrowNoTransaction();
      dropped = std::move(it->second.message);
      transactions_.erase(it);
    });
  }

 protected:
  TNavigatedTransactedObject(std::string source, bool sorted)
      : source_(std::move(source)), list_(sorted) {}

  // Commit, with `staged` (when not null) run between the durable write of
  // an added message and its publication (IStagedCommit).
  HRESULT CommitWith(const std::string& transaction_id, const std::function<void()>* staged) {
    return ComGuard(kStorageMapping, source_, [&] {
      std::lock_guard commit(commit_mu_);
      const std::string key = Key(transaction_id);
      TTransactRecord record;
      {
        std::lock_guard lock(mu_);
        auto it = transactions_.find(key);
        if (it == transactions_.end() || it->second.applying) ThrowNoTransaction();
        it->second.applying = true;
        record = it->second;
      }
      record.staged = staged;
      try {
        Apply(record);
      } catch (...) {
        // Ended, not left open: a caller that tries again opens a new
        // transaction, and each one left open would keep a message copy.
        ComPtr<IVELTMessage> dropped;  // released outside the lock
        {
          std::lock_guard lock(mu_);
          auto it = transactions_.find(key);
          if (it != transactions_.end()) {
            dropped = std::move(it->second.message);
            transactions_.erase(it);
          }
        }
        record.message = nullptr;
        StorageLog(kLogErr, "Commit of [" + record.name + "] failed: " + CurrentExceptionText());
        throw;
      }
      {
        std::lock_guard lock(mu_);
        ApplyToListLocked(record);
        transactions_.erase(key);
      }
      AfterCommit(record);
    });
  }

  // Writes the transaction's change to disk. Runs with commit_mu_ held and
  // mu_ free; throws on failure, after undoing what it did on disk (the
  // transaction then ends).
  virtual void Apply(const TTransactRecord& record) = 0;
  // Brings the list in line with the applied change. mu_ is held.
  virtual void ApplyToListLocked(const TTransactRecord& record) = 0;
  // After the transaction ended; no lock is held.
  virtual void AfterCommit(const TTransactRecord& /*record*/) {}

  // Records `record` as a new transaction and returns its identifier.
  std::string OpenTransaction(TTransactRecord record) {
    std::string id = GuidToString(NewGuid());
    std::lock_guard lock(mu_);
    transactions_.emplace(Key(id), std::move(record));
    return id;
  }

  const std::string source_;
  std::mutex commit_mu_;  // held while a commit is applied
  mutable std::mutex mu_;
  NavigatedList list_;                                   // Guarded by mu_.
  std::map<std::string, TTransactRecord> transactions_;  // Guarded by mu_.

 private:
  [[noreturn]] static void ThrowNoTransaction() {
    throw Error(kStorageNoSuchTransaction, "No such transaction currently opened");
  }
  static std::string Key(std::string_view id) { return AsciiStrToUpper(id); }
  HRESULT Move(HRESULT (NavigatedList::*move)(std::string*), std::string* name) {
    if (name == nullptr) return E_POINTER;
    std::lock_guard lock(mu_);
    return (list_.*move)(name);
  }
};

}  // namespace velt

#endif  // VELT_STORAGE_INTERNAL_QUEUE_BASE_H_
