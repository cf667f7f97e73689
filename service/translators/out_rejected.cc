/*
 * Sets aside outgoing messages that can never be sent by renaming their files into "OutRejected",
 * opening the storage and that queue on first use. A failed move is logged once per message
 * through the bounded stuck_ set, and the message stays where it was. A successful move clears
 * that mark and logs the reason. When an envelope was given, NotifySender then puts a delivery
 * note into "InQueue"; errors while making the note are only logged.
 */
#include "service/translators/out_rejected.h"

#include "platform/error.h"
#include "platform/time_text.h"
#include "service/config/hex_code.h"
#include "service/config/service_storage.h"
#include "service/config/storage_error_text.h"
#include "service/translators/delivery_note.h"

namespace velt {

TOutRejected::TOutRejected(TLocalDSInfo& info, TEventLogging& log, IMsgQueue* in_queue)
    : info_(info), log_(log), in_queue_(in_queue) {}

IQueueStorage* TOutRejected::Storage() {
  // Cached after a success; a failed open resets storage_, so the next call tries again.
  if (storage_) return storage_.get();
  HRESULT hr = OpenServiceStorage(info_, &storage_);
  if (hr != S_OK) {
    log_.Write(kLogErr, StorageErrorText("OpenStorage " + info_.DSName(), hr));
    storage_ = nullptr;
  }
  return storage_.get();
}

IMsgQueue* TOutRejected::Queue() {
  if (!queue_ && Storage() != nullptr) OpenOrCreateQueue(storage_.get(), kQueueName, log_, &queue_);
  return queue_.get();
}

void TOutRejected::SayOnce(const std::string& name, const std::string& text) {
  // Bounded: a storage that refuses every move must not grow the set.
  constexpr size_t kMaxRemembered = 1000;
  if (stuck_.count(name) != 0) return;
  // At the bound the set is emptied: the 1001st distinct name clears it and becomes the only one
  // remembered, so earlier names can be logged again.
  if (stuck_.size() >= kMaxRemembered) stuck_.clear();
  stuck_.insert(name);
  log_.Write(kLogErr, text);
}

bool TOutRejected::SetAside(IMsgQueue* source, const std::string& name, IVELTMessageAttr* attr,
                            int code, const std::string& reason) {
  const std::string cannot = "Сообщение " + name + " не может быть отправлено (" + reason +
                             ") и не перемещено в очередь " + kQueueName + ": ";
  IMsgQueue* queue = Queue();
  if (queue == nullptr) {
    SayOnce(name, cannot + "очередь не открыта");
    return false;
  }
  ComPtr<IMessageMoves> moves;
  HRESULT hr = source->QueryInterface(IMessageMoves::kIid, moves.PutVoid());
  // Without IMessageMoves hr stays failed, and the message is reported as not moved.
  if (hr == S_OK && moves) hr = moves->MoveMessageTo(name, queue);
  if (hr != S_OK) {
    SayOnce(name, cannot + StorageErrorText("MoveMessageTo", hr));
    return false;
  }
  // Dropped after a move, so a later failure under the same name is logged again.
  stuck_.erase(name);
  info_.ForgetRefusals(name);
  log_.Write(kLogErr, "Сообщение " + name + " не может быть отправлено, перемещено в очередь " +
                          kQueueName + ": " + reason);
  if (attr != nullptr) NotifySender(attr, code, reason);
  return true;
}

void TOutRejected::NotifySender(IVELTMessageAttr* attr, int code, const std::string& reason) {
  try {
    uint8_t notify = 0;
    attr->GetMsgNotify(&notify);
    // Notes go only to senders who asked for notice (2 or 3) and who name an application.
    if (notify != 2 && notify != 3) return;
    TParticipantInfo sender;
    if (attr->GetMsgSender(&sender) != S_OK || sender.Application.empty()) return;
    std::string id;
    if (attr->GetMsgUUID(&id) != S_OK) return;
    TDeliveryNote note;
    note.refer_id = id;
    note.datetime = LocalTimeText();
    note.result = 0;
    note.error_code = std::to_string(code);
    note.error_text = reason;
    // Without a queue from the constructor, "InQueue" is opened from the storage once and kept.
    IMsgQueue* in_queue = in_queue_;
    if (in_queue == nullptr) {
      if (!own_in_queue_ && Storage() != nullptr)
        OpenOrCreateQueue(storage_.get(), "InQueue", log_, &own_in_queue_);
      in_queue = own_in_queue_.get();
    }
    if (in_queue == nullptr) throw Error(E_POINTER, "InQueue is not open");
    ComPtr<IVELTMessage> built =
        BuildDeliveryNote(in_queue, attr, DeliveryNoteText(note), info_.DSName(), {});
    std::string transaction;
    // A failed commit is rolled back; every failure is thrown to the catch below, which only logs
    // it.
    HRESULT hr = in_queue->PutMessage(built.get(), &transaction);
    if (hr == S_OK) {
      hr = in_queue->Commit(transaction);
      if (hr != S_OK) in_queue->Rollback(transaction);
    }
    if (hr != S_OK) throw Error(hr, StorageErrorText("AddMessage InQueue", hr));
  } catch (const std::exception& e) {
    log_.Write(kLogErr,
               std::string(" Ошибка при формирование подтверждения на сообщение ") + e.what());
  }
}

}  // namespace velt
