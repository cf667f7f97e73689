#include "storage/internal/queue_object.h"

#include <optional>
#include <utility>
#include <vector>

#include "common/event_logging.h"
#include "platform/com/error_info.h"
#include "storage/internal/message_object.h"
#include "storage/internal/storage_log.h"

namespace velt {
namespace {

constexpr std::string_view kSource = "msgstore.FSQueue";

// `text`, then the reason the failing call (result `hr`) left in the error
// info.
std::string WithReason(HRESULT hr, const char* text) {
  std::string message = text;
  if (std::optional<ErrorInfo> info = GetErrorInfo();
      info && info->code == hr && !info->description.empty()) {
    message += ": " + info->description;
  }
  return message;
}

// Throws Error(hr, text) when `hr` is not S_OK: the message object's results
// are 0 for success and anything else (1 included) for failure.
void Check(HRESULT hr, const char* text) {
  if (hr == S_OK) return;
  throw Error(hr == kStorageFailed ? E_UNEXPECTED : hr, WithReason(hr, text));
}

// The attribute calls of PutMessage fail it with their own result, 1
// included: the callers log that code. Not thrown, since the boundary would
// make 1 into E_UNEXPECTED.
HRESULT CallFailed(HRESULT hr, const char* text) {
  SetErrorInfo(WithReason(hr, text), kSource, hr);
  return hr;
}

}  // namespace

TFSQueue::TFSQueue(const std::string& path, FileSystem& fs)
    : TNavigatedTransactedObject(std::string(kSource), /*sorted=*/true), dir_(path, fs) {
  QueueListing listing = dir_.Load();
  stale_ = std::move(listing.stale);
  std::lock_guard lock(mu_);
  list_.Reset(std::move(listing.entries));
}

HRESULT TFSQueue::PutMessage(IVELTMessage* message, std::string* transaction_id) {
  return ComGuard(kStorageMapping, kSource, [&]() -> HRESULT {
    if (message == nullptr || transaction_id == nullptr) return E_POINTER;
    ComPtr<IVELTMessageAttr> attr;
    if (HRESULT hr = message->GetMessageAttr(attr.Put()); hr != S_OK) {
      return CallFailed(hr, "Error on GetMessageAttr");
    }
    if (!attr) throw Error(E_POINTER, "Error on GetMessageAttr");
    TTransactRecord record;
    if (HRESULT hr = attr->GetMsgUUID(&record.name); hr != S_OK) {
      return CallFailed(hr, "Error on GetMsgUUID");
    }
    uint8_t priority = 0;
    if (HRESULT hr = attr->GetMsgPriority(&priority); hr != S_OK) {
      return CallFailed(hr, "Error on GetMsgPriority");
    }
    CheckMessageId(record.name);
    record.kind = TTransactRecord::kAdd;
    record.priority = priority;
    record.message = ComPtr<IVELTMessage>(message);
    *transaction_id = OpenTransaction(std::move(record));
    return S_OK;
  });
}

HRESULT TFSQueue::GetMessage(const std::string& message_id, IVELTMessage** message) {
  return ComGuard(kStorageMapping, kSource, [&]() -> HRESULT {
    if (message == nullptr) return E_POINTER;
    *message = nullptr;
    CheckMessageId(message_id);
    const std::optional<QueueEntry> entry = Listed(message_id);
    if (!entry) throw Error(kStorageNotFound, "File " + message_id + " not exists inside.");
    const std::string& file_name = entry->file_name;
    std::vector<uint8_t> blob;
    if (!dir_.Read(file_name, blob)) {
      throw Error(kStorageNotFound, "File " + message_id + " not exists.");
    }
    ComPtr<TVELTMessage> object = MakeComObject<TVELTMessage>();
    Check(object->AdoptBlob(std::move(blob)), "Error on SetMessageBlob");
    *message = object.Detach();
    return S_OK;
  });
}

HRESULT TFSQueue::RemoveMessage(const std::string& message_id, std::string* transaction_id) {
  return ComGuard(kStorageMapping, kSource, [&]() -> HRESULT {
    if (transaction_id == nullptr) return E_POINTER;
    CheckMessageId(message_id);
    const std::optional<QueueEntry> entry = Listed(message_id);
    if (!entry) throw Error(kStorageNotFound, "Message with ID [" + message_id + "] not found");
    TTransactRecord record;
    record.priority = entry->priority;
    record.file_name = entry->file_name;
    record.kind = TTransactRecord::kDelete;
    record.name = message_id;
    *transaction_id = OpenTransaction(std::move(record));
    return S_OK;
  });
}

HRESULT TFSQueue::CreateMessage(IVELTMessage** message) {
  return ComGuard(kStorageMapping, kSource, [&]() -> HRESULT {
    if (message == nullptr) return E_POINTER;
    *message = MakeComObject<TVELTMessage>().Detach();
    return S_OK;
  });
}

HRESULT TFSQueue::GetQueueName(std::string* name) {
  return ComGuard(kStorageMapping, kSource, [&]() -> HRESULT {
    if (name == nullptr) return E_POINTER;
    *name = LastPathComponent(dir_.path());
    return S_OK;
  });
}

HRESULT TFSQueue::Advise(IQueueNotify* sink) {
  return ComGuard(kStorageMapping, kSource, [&] { return notify_.Advise(sink); });
}

HRESULT TFSQueue::Unadvise(IQueueNotify* sink) {
  return ComGuard(kStorageMapping, kSource, [&] { return notify_.Unadvise(sink); });
}

HRESULT TFSQueue::GetCount(int32_t* count) {
  HRESULT hr = ComGuard(kStorageMapping, kSource,
                        [&] { return TNavigatedTransactedObject::GetCount(count); });
  if (FAILED(hr) && hr != E_POINTER) {
    if (auto info = PeekErrorInfo()) StorageLog(kLogInf, info->description);
  }
  return hr;
}

HRESULT TFSQueue::CommitStaged(const std::string& transaction_id,
                               const std::function<void()>& staged) {
  return CommitWith(transaction_id, &staged);
}

HRESULT TFSQueue::HasStaged(const std::string& message_id, uint8_t priority) {
  return ComGuard(kStorageMapping, kSource, [&]() -> HRESULT {
    CheckMessageId(message_id);
    return dir_.Exists(StagedFileName(message_id, priority)) ? S_OK : S_FALSE;
  });
}

std::optional<QueueEntry> TFSQueue::Listed(const std::string& id) const {
  std::lock_guard lock(mu_);
  const QueueEntry* entry = list_.Find(id);
  if (entry == nullptr) return std::nullopt;
  return *entry;
}

void TFSQueue::Apply(const TTransactRecord& record) {
  // The first commit cleans up after a crash; readers never delete.
  if (!stale_.empty()) {
    dir_.RemoveStale(stale_);
    stale_.clear();
  }
  // The entry listed now under this identifier, if any: a replaced file of
  // another priority must go, a deleted message may have been replaced.
  std::string listed_file;
  {
    std::lock_guard lock(mu_);
    if (const QueueEntry* entry = list_.Find(record.name)) listed_file = entry->file_name;
  }
  if (record.kind == TTransactRecord::kDelete) {
    dir_.RemoveDurably(listed_file.empty() ? record.file_name : listed_file);
    return;
  }
  // A message object of this library is written from its own bytes; any
  // other implementation of the interface is asked for a copy.
  std::vector<uint8_t> copy;
  std::span<const uint8_t> blob;
  if (auto* own = dynamic_cast<TVELTMessage*>(record.message.get());
      own != nullptr && own->blob().trailer_valid()) {
    blob = own->blob().bytes();
  } else {
    uint32_t size = 0;
    Check(record.message->GetMessageBlobSize(&size), "Error on GetMessageBlobSize");
    copy.resize(size);
    uint32_t length = size;
    Check(record.message->GetMessageBlob(copy.data(), &length), "Error on GetMessageBlob");
    copy.resize(length);
    blob = copy;
  }
  written_.id = record.name;
  written_.priority = record.priority;
  written_.file_name = MessageFileName(record.name, record.priority);
  if (record.staged == nullptr) {
    written_.time_ns = dir_.WriteDurably(written_.file_name, blob, listed_file);
  } else {
    const std::string staged = StagedFileName(record.name, record.priority);
    written_.time_ns = dir_.WriteDurably(staged, blob, listed_file);
    try {
      (*record.staged)();
    } catch (...) {
      try {
        dir_.RemoveDurably(staged);
      } catch (const Error& e) {
        StorageLog(kLogErr, e.what());
      }
      throw;
    }
    // The rename keeps the staged file's last-write time, which was already
    // made later than the superseded file's.
    dir_.Publish(staged, written_.file_name);
  }
  if (!listed_file.empty() && listed_file != written_.file_name) {
    // The new file is in place and later than the old one, so the commit
    // stands even when the old one cannot go now: it is stale, and a load
    // lists the new one.
    try {
      dir_.RemoveDurably(listed_file);
    } catch (const Error& e) {
      StorageLog(kLogErr, e.what());
    }
  }
}

void TFSQueue::ApplyToListLocked(const TTransactRecord& record) {
  if (record.kind == TTransactRecord::kDelete) {
    list_.Remove(record.name);
  } else {
    list_.Insert(written_);
  }
}

void TFSQueue::AfterCommit(const TTransactRecord& record) {
  // Queued only now that the message is listed: a listener that looks it up
  // finds it.
  if (record.kind == TTransactRecord::kAdd) {
    notify_.Enqueue(record.name);
    notify_.Signal();
  }
}

}  // namespace velt
