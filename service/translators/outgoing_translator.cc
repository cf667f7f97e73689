/*
 * Moves messages from the applications' outgoing queues into OutQueue. Round opens the storage
 * through the factory, walks its queue names and hands each application queue to DrainQueue.
 * DrainQueue collects the ids present at the start, filters them through Sendable (CheckOutgoing,
 * with refused files set aside by rejected_) and moves them in chunks of kMoveBatch. MoveMessages
 * tries one batched file move, then moves the leftovers one by one, and falls back to
 * CopyMessage's two commits when the queue cannot move files. Each level reports whether it took
 * everything it saw, so Round returns true when something stayed for a retry.
 */
#include "service/translators/outgoing_translator.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"
#include "service/config/service_storage.h"
#include "service/translators/outgoing_check.h"
#include "storage/message_files.h"
#include "storage/message_interfaces.h"
#include "storage/storage_codes.h"

namespace velt {
namespace {

// Names of the queues the translator empties: the applications' outgoing
// queues, never the transport queue or a bare "o".
bool IsApplicationOutQueue(const std::string& name) {
  // "oShop_1" and "ox" pass; "o", "OutQueue" and "Oapp" do not, since only a lower-case 'o'
  // counts.
  return name != "OutQueue" && name.size() > 1 && name[0] == 'o';
}

}  // namespace

TOutgoingTranslator::TOutgoingTranslator(TLocalDSInfo& info, IMsgQueue* out_queue,
                                         IQueueStorageFactory* storage_factory,
                                         TTranslatorLimits limits)
    : TTranslator(info, kLogName, limits),
      out_queue_(out_queue),
      factory_(storage_factory),
      rejected_(info, log()) {
  // Checked before Start, so the thread never runs with a null queue or factory.
  if (!out_queue_ || !factory_)
    throw Error(E_POINTER, "TOutgoingTranslator: the out queue or the storage factory is missing");
  Start();
}

TOutgoingTranslator::~TOutgoingTranslator() { Stop(); }

void TOutgoingTranslator::OnStart() {
  Log(kLogInf, " Запущен обработчик входящих очередей приложения");
}

void TOutgoingTranslator::OpenStorage() {
  const std::string name = info_.DSName();
  // An unknown storage type is refused before the factory is asked.
  if (!StorageTypeCode(info_.StorageType()))
    throw Error(kStorageInvalidType, "Хранилище " + name + " не открыто: StorageType = " +
                                         std::to_string(info_.StorageType()));
  HRESULT hr = OpenServiceStorage(info_, &storage_, factory_.get());
  if (hr != S_OK) {
    Log(kLogErr, " Ошибка при запросе  хранилища " + name + " Код ошибки  = " + HexCode(hr) + " ");
    storage_ = nullptr;
    throw Error(hr, "Хранилище " + name + " не открыто");
  }
}

bool TOutgoingTranslator::Round() {
  // Opened every round, so queues created since the last round are seen; EndRound drops it again.
  OpenStorage();
  ComPtr<IQueueNavigator> nav;
  HRESULT hr = storage_.As(&nav);
  if (hr != S_OK) throw Error(hr, StorageErrorText("QueryInterface(IQueueNavigator)", hr));
  int32_t count = 0;
  hr = nav->GetCount(&count);
  if (hr != S_OK) throw Error(hr, StorageErrorText("GetCount", hr));
  Log(kLogInf, " Количество входящих очередей приложений " + std::to_string(count));
  bool left_behind = false;
  std::string name;
  // The walk stops at the first navigator result that is not S_OK, or on termination; a queue that
  // leaves something behind does not stop the walk, it only makes Round return true.
  for (hr = nav->MoveFirst(&name); hr == S_OK && !terminated(); hr = nav->MoveNext(&name)) {
    if (IsApplicationOutQueue(name) && !DrainQueue(name)) left_behind = true;
  }
  return left_behind;
}

bool TOutgoingTranslator::DrainQueue(const std::string& name) {
  Log(kLogDbg, " Запрос очереди " + name);
  ComPtr<IMsgQueue> queue;
  HRESULT hr = storage_->OpenQueue(name, queue.Put());
  if (hr != S_OK) {
    Log(kLogErr, " Ошибка при запросе очереди " + name + " Код ошибки = " + HexCode(hr) + " ");
    return false;
  }
  ComPtr<IQueueNavigator> nav;
  hr = queue.As(&nav);
  int32_t count = 0;
  if (hr == S_OK) hr = nav->GetCount(&count);
  if (hr != S_OK) throw Error(hr, StorageErrorText("GetCount", hr));
  Log(kLogDbg, " Обработка  очереди " + name + " количество сообщени " + std::to_string(count));
  // A count of zero, or a first entry already gone (kStorageNotFound), leaves nothing behind.
  if (count <= 0) return true;

  std::string id;
  hr = nav->MoveFirst(&id);
  if (hr == kStorageNotFound) return true;
  if (hr != S_OK) {
    Log(kLogErr, "Ошибка GetFirstChild: КОД = " + HexCode(hr));
    return false;
  }
  std::vector<std::string> ids;
  // Takes at most the count read above, so messages committed during the walk wait for the next
  // round. With count 3: id1 is pushed and count becomes 2; MoveNext gives id2, pushed, count 1;
  // MoveNext gives id3, pushed, count 0, and the loop breaks with hr at S_OK.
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
  // Only a navigator error counts as left behind; the end of entries or a vanished entry means the
  // walk took all it saw.
  bool all_moved = hr == S_OK || hr == kStorageNoMoreEntries || hr == kStorageNotFound;
  ids = Sendable(queue.get(), ids, &all_moved);
  // Chunks of kMoveBatch: 150 ids go as 0–63, 64–127 and 128–149.
  for (size_t at = 0; at < ids.size() && !terminated(); at += kMoveBatch) {
    const auto end = ids.begin() + static_cast<ptrdiff_t>(std::min(ids.size(), at + kMoveBatch));
    if (!MoveMessages(queue.get(), std::vector<std::string>(ids.begin() + at, end)))
      all_moved = false;
  }
  return all_moved;
}

std::vector<std::string> TOutgoingTranslator::Sendable(IMsgQueue* queue,
                                                       const std::vector<std::string>& ids,
                                                       bool* all_taken) {
  // A queue of another kind loads its messages whole to copy them, which
  // checks them.
  if (ComPtr<IMessageFiles> files;
      queue->QueryInterface(IMessageFiles::kIid, files.PutVoid()) != S_OK || !files)
    return ids;
  std::vector<std::string> sendable;
  for (const std::string& id : ids) {
    if (terminated()) break;
    OutgoingCheck check = CheckOutgoing(queue, id);
    switch (check.verdict) {
      case OutgoingCheck::Verdict::kSendable:
        sendable.push_back(id);
        break;
      case OutgoingCheck::Verdict::kRefused:
        // A refused message leaves the queue through the dead-letter move; only when that move
        // fails does it stay and count as left behind.
        if (!rejected_.SetAside(queue, id, check.attr.get(), check.code, check.reason))
          *all_taken = false;
        break;
      case OutgoingCheck::Verdict::kUnreadable:
        Log(kLogErr, "Ошибка GetMessage " + id + ": " + check.reason);
        *all_taken = false;
        break;
    }
  }
  return sendable;
}

bool TOutgoingTranslator::MoveMessages(IMsgQueue* queue, const std::vector<std::string>& ids) {
  // Handed on unchanged: the files change queue, their bytes stay where
  // they are, and one flush of "OutQueue" covers the batch.
  if (ComPtr<IMessageMoves> moves;
      queue->QueryInterface(IMessageMoves::kIid, moves.PutVoid()) == S_OK) {
    std::vector<HRESULT> results;
    // The batch call gives one result per id. If it fails with E_NOINTERFACE, the code falls
    // through to copying; any other failure leaves the whole batch for a retry.
    HRESULT hr = moves->MoveMessagesTo(ids, out_queue_.get(), &results);
    if (hr == S_OK) {
      bool all_moved = true;
      for (size_t i = 0; i < ids.size(); ++i) {
        // A message the batch left (a file system without hard links, say)
        // is moved alone, by a rename.
        if (results[i] != S_OK) results[i] = moves->MoveMessageTo(ids[i], out_queue_.get());
        if (results[i] != S_OK) {
          Log(kLogErr, "Ошибка AddMessage : КОД = " + HexCode(results[i]));
          all_moved = false;
          continue;
        }
        Log(kLogDbg, " Взято из очереди приложения сообщение " + ids[i]);
        Log(kLogDbg, " Добавлена в исходящую очередь сообщение " + ids[i]);
        Log(kLogDbg, " Удалена из очереди приложения сообщение " + ids[i]);
      }
      return all_moved;
    }
    if (hr != E_NOINTERFACE) {
      Log(kLogErr, "Ошибка AddMessage : КОД = " + HexCode(hr));
      return false;
    }
  }
  // Also reached when the queue offers no IMessageMoves at all.
  bool all_moved = true;
  for (const std::string& id : ids) {
    // On termination the rest of the batch counts as left behind.
    if (terminated()) return false;
    if (!CopyMessage(queue, id)) all_moved = false;
  }
  return all_moved;
}

bool TOutgoingTranslator::CopyMessage(IMsgQueue* queue, const std::string& id) {
  ComPtr<IVELTMessage> message;
  HRESULT hr = queue->GetMessage(id, message.Put());
  if (hr != S_OK) {
    Log(kLogErr, "Ошибка GetMessage " + id + ": КОД = " + HexCode(hr));
    return false;
  }
  Log(kLogDbg, " Взято из очереди приложения сообщение " + id);
  std::string transaction;
  // The copy is committed into OutQueue before the source is touched; a failed put or commit
  // leaves the message in its queue for the next round.
  hr = out_queue_->PutMessage(message.get(), &transaction);
  if (hr != S_OK) {
    Log(kLogErr, "Ошибка AddMessage : КОД = " + HexCode(hr));
    return false;
  }
  hr = out_queue_->Commit(transaction);
  if (hr != S_OK) {
    Log(kLogErr, "Ошибка Commit on AddMessage: КОД = " + HexCode(hr));
    out_queue_->Rollback(transaction);
    return false;
  }
  Log(kLogDbg, " Добавлена в исходящую очередь сообщение " + id);
  // transaction is reused to hold the removal's own transaction.
  hr = queue->RemoveMessage(id, &transaction);
  if (hr == S_OK) {
    hr = queue->Commit(transaction);
    if (hr != S_OK) queue->Rollback(transaction);
  }
  if (hr != S_OK) {
    // The message is on its way; a retry would only send a copy.
    Log(kLogDbg,
        " Ошибка удаления из очереди приложения сообщение " + id + " КОД = " + HexCode(hr) + " ");
    return true;
  }
  Log(kLogDbg, " Удалена из очереди приложения сообщение " + id);
  return true;
}

}  // namespace velt
