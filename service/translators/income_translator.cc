#include "service/translators/income_translator.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include "common/blob_trailer.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/time_text.h"
#include "platform/unique_fd.h"
#include "service/config/app_names.h"
#include "service/config/service_storage.h"
#include "storage/message_files.h"
#include "storage/storage_codes.h"

namespace velt {
namespace {

// The next code point of `s` at `*pos` with Latin and Cyrillic capitals made
// small; a byte that does not start a valid sequence stands for itself.
uint32_t NextFolded(std::string_view s, size_t* pos) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint32_t c = byte(*pos);
  if ((c & 0xE0) == 0xC0 && *pos + 1 < s.size() && (byte(*pos + 1) & 0xC0) == 0x80) {
    c = ((c & 0x1F) << 6) | (byte(*pos + 1) & 0x3F);
    *pos += 2;
  } else {
    // Longer sequences hold no letters that change case here: compared byte by byte.
    *pos += 1;
    return c >= 'A' && c <= 'Z' ? c + 32 : c;
  }
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;  // А..Я
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;  // Ѐ..Џ (Ё, Є, І, Ї, Ў, ...)
  if (c == 0x490) return 0x491;                   // Ґ
  return c;
}

}  // namespace

bool NamesEqualIgnoringCase(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (NextFolded(a, &i) != NextFolded(b, &j)) return false;
  }
  return i == a.size() && j == b.size();
}

// Holds the registry: the in-process mutex first (one lock object must not
// be used by two threads at once), then the inter-process lock.
class TIncomeTranslator::RegistryLock {
 public:
  explicit RegistryLock(TIncomeTranslator& t) : guard_(t.registry_mu_), lock_(t.in_queue_list_) {
    lock_.Acquire();
  }
  ~RegistryLock() { lock_.Release(); }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;

 private:
  std::lock_guard<std::mutex> guard_;
  TInterProcLock& lock_;
};

TIncomeTranslator::TIncomeTranslator(TLocalDSInfo& info, IMsgQueue* in_queue, IMsgQueue* out_queue,
                                     IQueueStorage* storage, TInterProcLock& in_queue_list,
                                     TNoteSigner signer, TTranslatorLimits limits)
    : TTranslator(info, kLogName, limits),
      in_queue_(in_queue),
      out_queue_(out_queue),
      storage_(storage),
      in_queue_list_(in_queue_list),
      signer_(std::move(signer)),
      delivered_(JoinPath(info.home(), "Delivered"), limits.delivered_window) {
  if (!in_queue_ || !out_queue_ || !storage_)
    throw Error(E_POINTER, "TIncomeTranslator: a queue or the storage is missing");
  CheckStorage(in_queue_->Advise(handler()), "Advise");
  Start();
}

TIncomeTranslator::~TIncomeTranslator() {
  Stop();
  in_queue_->Unadvise(handler());
}

void TIncomeTranslator::AddAppQueue(IMsgQueue* queue) {
  if (queue == nullptr) throw Error(E_POINTER, "AddAppQueue: no queue");
  TInMsgQueueInfo entry{ComPtr<IMsgQueue>(queue), {}};
  CheckStorage(queue->GetQueueName(&entry.name), "GetQueueName");
  RegistryLock lock(*this);
  registry_.push_back(std::move(entry));
}

void TIncomeTranslator::RemoveAppQueue(const std::string& name) {
  std::vector<TInMsgQueueInfo> removed;  // released after the lock
  RegistryLock lock(*this);
  auto it = std::stable_partition(registry_.begin(), registry_.end(),
                                  [&](const TInMsgQueueInfo& e) { return e.name != name; });
  std::move(it, registry_.end(), std::back_inserter(removed));
  registry_.erase(it, registry_.end());
}

void TIncomeTranslator::RemoveAppQueue(IMsgQueue* queue) {
  std::vector<TInMsgQueueInfo> removed;  // released after the lock
  RegistryLock lock(*this);
  auto it = std::stable_partition(registry_.begin(), registry_.end(),
                                  [&](const TInMsgQueueInfo& e) { return e.queue.get() != queue; });
  std::move(it, registry_.end(), std::back_inserter(removed));
  registry_.erase(it, registry_.end());
}

ComPtr<IMsgQueue> TIncomeTranslator::FindAppQueue(const std::string& name) {
  RegistryLock lock(*this);
  for (const TInMsgQueueInfo& e : registry_) {
    if (NamesEqualIgnoringCase(e.name, name)) return e.queue;
  }
  return nullptr;
}

void TIncomeTranslator::EndRound() {
  target_ = nullptr;
  target_name_.clear();
}

bool TIncomeTranslator::Round() {
  ComPtr<IQueueNavigator> nav;
  CheckStorage(in_queue_.As(&nav), "QueryInterface(IQueueNavigator)");
  int32_t count = 0;
  CheckStorage(nav->GetCount(&count), "GetCount");
  if (count <= 0) return false;
  std::string id;
  HRESULT hr = nav->MoveFirst(&id);
  if (hr == kStorageNotFound) return false;
  if (hr != S_OK) {
    Log(kLogErr, "Ошибка GetFirstChild: КОД = " + HexCode(hr));
    return true;
  }
  // The walk first: messages leave "InQueue" only after it, in batches.
  std::vector<std::string> ids;
  while (!terminated()) {
    ids.push_back(id);
    if (--count <= 0) break;
    hr = nav->MoveNext(&id);
    if (hr == kStorageNoMoreEntries || hr == kStorageNotFound) break;
    if (hr != S_OK) {
      Log(kLogErr, "Ошибка GetFirstChild: КОД = " + HexCode(hr));
      break;
    }
  }
  bool left_behind = !(hr == S_OK || hr == kStorageNoMoreEntries || hr == kStorageNotFound);
  // Consecutive messages for one application queue are put together.
  std::vector<Delivery> batch;
  auto put_batch = [&] {
    if (!batch.empty() && !PutBatch(batch)) left_behind = true;
    batch.clear();
  };
  for (const std::string& next : ids) {
    if (terminated()) break;
    Delivery delivery;
    switch (Examine(next, &delivery)) {
      case Step::kLeft:
        left_behind = true;
        break;
      case Step::kFinished:
        break;
      case Step::kPut:
        if (!batch.empty() && batch.front().target.get() != delivery.target.get()) put_batch();
        batch.push_back(std::move(delivery));
        if (batch.size() >= kDeliveryBatch) put_batch();
        break;
    }
  }
  put_batch();
  return left_behind;
}

TIncomeTranslator::Step TIncomeTranslator::Examine(const std::string& id, Delivery* delivery) {
  // The envelope alone where the queue can read it from the file: the body
  // stays on disk (the message goes on by a link), however large it is.
  Delivery& d = *delivery;
  d.id = id;
  HRESULT hr = ReadEnvelope(id, &d.attr);
  if (hr == E_NOINTERFACE) {
    hr = in_queue_->GetMessage(id, d.message.Put());
    if (hr == S_OK) hr = d.message->GetMessageAttr(d.attr.Put());
  }
  if (hr != S_OK) {
    Log(kLogErr, "Ошибка GetMessage " + id + ": КОД = " + HexCode(hr));
    return Step::kLeft;
  }
  Log(kLogInf, " Чтение сообщения " + id);
  TParticipantInfo recipient;
  hr = d.attr->GetMsgRecipient(&recipient);
  if (hr != S_OK) {
    Log(kLogErr, "Ошибка GetMsgRecipient " + id + ": КОД = " + HexCode(hr));
    return Step::kLeft;
  }
  using State = TDeliveredRecord::State;
  d.seen = delivered_.Find(id);
  d.wants_note = WantsNote(d.attr.get());
  bool delivered_before = d.seen == State::kDelivered || d.seen == State::kComplete;
  if (!delivered_before) {
    std::string name = AppQueueName('i', recipient.Application, recipient.AppInstance);
    if (!target_ || name != target_name_) {
      target_ = ObtainAppQueue(name);
      target_name_ = name;
    }
    if (!target_) return Step::kLeft;
    d.target = target_;
    uint8_t priority = kDefaultPriority;
    d.attr->GetMsgPriority(&priority);
    if (d.seen == State::kStaged) {
      // Staged before a crash: published unless the staged file is still
      // there, and once published its application may have taken it.
      std::optional<bool> still_staged = IsStaged(id, priority);
      if (!still_staged) return Step::kLeft;
      delivered_before = !*still_staged;
    }
    if (!delivered_before) return Step::kPut;
    Record(id, d.wants_note ? State::kDelivered : State::kComplete, false);
  }
  Log(kLogInf, " Повторно получено доставленное сообщение " + id);
  Finish(d);
  return Step::kFinished;
}

void TIncomeTranslator::Finish(const Delivery& d) {
  using State = TDeliveredRecord::State;
  if (d.wants_note && d.seen != State::kComplete) {
    Confirm(d.id, d.attr.get());
    // Unsynced: a crash that loses it repeats the note, never the message.
    Record(d.id, State::kComplete, false);
  }
  RemoveFromInQueue(d.id);
}

bool TIncomeTranslator::PutBatch(const std::vector<Delivery>& batch) {
  using State = TDeliveredRecord::State;
  HRESULT hr = E_NOINTERFACE;
  std::vector<HRESULT> results;
  if (ComPtr<IMessageMoves> moves; in_queue_.As(&moves) == S_OK) {
    std::vector<std::string> ids;
    ids.reserve(batch.size());
    for (const Delivery& d : batch) ids.push_back(d.id);
    // The same files, given second names in the application's queue: one
    // flush of its directory and one fsync of the record for the batch.
    // The record says "staged" before any of them can be seen, so that a
    // crash at any point leaves either the staged file or a message the
    // application may already have taken: never a reason to put it twice.
    hr = moves->LinkMessagesStaged(
        ids, batch.front().target.get(),
        [&](const std::vector<std::string>& linked) {
          for (size_t i = 0; i < linked.size(); ++i)
            Record(linked[i], State::kStaged, i + 1 == linked.size());
        },
        &results);
  }
  bool all_put = true;
  if (hr == E_NOINTERFACE) {
    for (const Delivery& d : batch) {
      if (terminated()) return false;
      if (PutIntoAppQueue(d)) {
        Finish(d);
      } else {
        all_put = false;
      }
    }
    return all_put;
  }
  if (hr != S_OK) {
    Log(kLogErr, "Ошибка Commit on AddMessage: КОД = " + HexCode(hr));
    return false;
  }
  for (size_t i = 0; i < batch.size(); ++i) {
    const Delivery& d = batch[i];
    if (results[i] != S_OK) {
      Log(kLogErr, "Ошибка Commit on AddMessage: КОД = " + HexCode(results[i]));
      all_put = false;
      continue;
    }
    Log(kLogInf, " Добавление в очередь приложения сообщения " + d.id);
    // Unsynced: a crash that loses it leaves "staged" and no staged file,
    // which reads the same.
    Record(d.id, d.wants_note ? State::kDelivered : State::kComplete, false);
    Finish(d);
  }
  return all_put;
}

bool TIncomeTranslator::PutIntoAppQueue(const Delivery& d) {
  using State = TDeliveredRecord::State;
  const std::string& id = d.id;
  const State done = d.wants_note ? State::kDelivered : State::kComplete;
  auto record_staged = [&] { Record(id, State::kStaged, true); };
  bool staged = true;
  HRESULT hr = E_NOINTERFACE;
  // The same file, given a second name in the application's queue.
  if (ComPtr<IMessageMoves> moves; in_queue_.As(&moves) == S_OK)
    hr = moves->LinkMessageStaged(id, d.target.get(), record_staged);
  if (hr == E_NOINTERFACE) {
    // A queue of another kind: a copy.
    ComPtr<IVELTMessage> loaded(d.message);
    if (!loaded) {
      hr = in_queue_->GetMessage(id, loaded.Put());
      if (hr != S_OK) {
        Log(kLogErr, "Ошибка GetMessage " + id + ": КОД = " + HexCode(hr));
        return false;
      }
    }
    std::string transaction;
    hr = d.target->PutMessage(loaded.get(), &transaction);
    if (hr != S_OK) {
      Log(kLogErr, "Ошибка AddMessage: КОД = " + HexCode(hr));
      return false;
    }
    ComPtr<IStagedCommit> staging;
    staged = d.target.As(&staging) == S_OK;
    hr = staged ? staging->CommitStaged(transaction, record_staged) : d.target->Commit(transaction);
    if (hr != S_OK) d.target->Rollback(transaction);
  }
  if (hr != S_OK) {
    Log(kLogErr, "Ошибка Commit on AddMessage: КОД = " + HexCode(hr));
    return false;
  }
  Log(kLogInf, " Добавление в очередь приложения сообщения " + id);
  // After a staged commit this need not be synced: a crash that loses it
  // leaves "staged" and no staged file, which reads the same.
  Record(id, done, !staged);
  return true;
}

HRESULT TIncomeTranslator::ReadEnvelope(const std::string& id, ComPtr<IVELTMessageAttr>* attr) {
  ComPtr<IMessageFiles> files;
  if (in_queue_.As(&files) != S_OK) return E_NOINTERFACE;
  int raw_fd = -1;
  uint64_t size = 0;
  HRESULT hr = files->OpenMessageFile(id, &raw_fd, &size);
  UniqueFd fd(raw_fd);
  if (hr != S_OK) return hr;
  // Checked in pieces as a load would check it: a damaged file stays in
  // InQueue instead of reaching its application.
  try {
    if (!FileEndsWithItsCrc(fd, size, id)) return kStorageCrcMismatch;
  } catch (const Error&) {
    return E_UNEXPECTED;
  }
  return files->ReadMessageAttr(fd.get(), size, attr->Put());
}

std::optional<bool> TIncomeTranslator::IsStaged(const std::string& id, uint8_t priority) {
  ComPtr<IStagedCommit> staged;
  if (target_.As(&staged) != S_OK) return false;
  HRESULT hr = staged->HasStaged(id, priority);
  if (hr == S_OK || hr == S_FALSE) return hr == S_OK;
  Log(kLogErr, "Ошибка HasStaged " + id + ": КОД = " + HexCode(hr));
  return std::nullopt;
}

void TIncomeTranslator::Record(const std::string& id, TDeliveredRecord::State state, bool sync) {
  try {
    delivered_.Add(id, state, sync);
  } catch (const std::exception& e) {
    Log(kLogErr, std::string(" Ошибка записи списка доставленных сообщений: ") + e.what());
  }
}

void TIncomeTranslator::RemoveFromInQueue(const std::string& id) {
  HRESULT hr = E_NOINTERFACE;
  // Once the record knows the message, a copy that a power cut brings back
  // into InQueue is only dropped again: the removal need not be flushed.
  if (ComPtr<IMessageMoves> moves;
      delivered_.Find(id) != TDeliveredRecord::State::kNone && in_queue_.As(&moves) == S_OK)
    hr = moves->DropMessage(id);
  if (hr == E_NOINTERFACE) {
    std::string transaction;
    hr = in_queue_->RemoveMessage(id, &transaction);
    if (hr == S_OK) {
      hr = in_queue_->Commit(transaction);
      if (hr != S_OK) in_queue_->Rollback(transaction);
    }
  }
  if (hr != S_OK) {
    // The message reached its application; a retry would only add a copy.
    Log(kLogErr, "Ошибка DelMessage: КОД = " + HexCode(hr));
    return;
  }
  Log(kLogInf, " Удалено сообщение " + id + " из общей входящей очереди  ");
}

ComPtr<IMsgQueue> TIncomeTranslator::ObtainAppQueue(const std::string& name) {
  if (ComPtr<IMsgQueue> registered = FindAppQueue(name)) return registered;
  ComPtr<IMsgQueue> queue;
  OpenOrCreateQueue(storage_.get(), name, log(), &queue);
  return queue;
}

bool TIncomeTranslator::WantsNote(IVELTMessageAttr* message) {
  uint8_t notify = 0;
  message->GetMsgNotify(&notify);
  return notify == 2 || notify == 3;
}

void TIncomeTranslator::Confirm(const std::string& id, IVELTMessageAttr* message) {
  Log(kLogInf, " Формирование подтверждения на сообщение :" + id);
  try {
    // One identifier for every note of `id`: a note made again after a crash
    // replaces or duplicates the first only in name, and its copy is dropped
    // where the first was delivered.
    ComPtr<IVELTMessage> note =
        BuildDeliveryNote(out_queue_.get(), message, DeliveryNoteText(id, LocalTimeText()),
                          info_.DSName(), signer_, NoteIdentifier(id));
    std::string transaction;
    CheckStorage(out_queue_->PutMessage(note.get(), &transaction), "PutMessage");
    HRESULT hr = out_queue_->Commit(transaction);
    if (hr != S_OK) {
      out_queue_->Rollback(transaction);
      CheckStorage(hr, "Commit");
    }
  } catch (const std::exception& e) {
    Log(kLogErr, std::string(" Ошибка при формирование подтверждения на сообщение ") + e.what());
  }
}

}  // namespace velt
