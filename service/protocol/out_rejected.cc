/*
 * Sets aside an outgoing message that cannot be sent by copying it into its own queue in the
 * service storage, removing it from the out queue and, when its envelope asks, putting a delivery
 * note into the in queue. Queue opens the storage and that queue on first use and caches both;
 * SetAside calls it before EnsureEnvelope, which relies on the cached queue. Failures are logged
 * and reported as false.
 */
#include "service/protocol/out_rejected.h"

#include "platform/error.h"
#include "platform/time_text.h"
#include "service/config/hex_code.h"
#include "service/config/service_storage.h"
#include "service/config/storage_error_text.h"
#include "service/translators/delivery_note.h"

namespace velt {

TOutRejected::TOutRejected(TLocalDSInfo& info, TEventLogging& log, IMsgQueue* in_queue,
                           IMsgQueue* out_queue)
    : info_(info), log_(log), in_queue_(in_queue), out_queue_(out_queue) {}

IMsgQueue* TOutRejected::Queue() {
  // After a success the cached queue is reused; a null queue_ makes the next call try to open it
  // again.
  if (queue_) return queue_.get();
  if (!storage_) {
    HRESULT hr = OpenServiceStorage(info_, &storage_);
    if (hr != S_OK) {
      log_.Write(kLogErr, StorageErrorText("OpenStorage " + info_.DSName(), hr));
      // Cleared so that the next call retries opening the storage.
      storage_ = nullptr;
      return nullptr;
    }
  }
  OpenOrCreateQueue(storage_.get(), kQueueName, log_, &queue_);
  return queue_.get();
}

bool TOutRejected::EnsureEnvelope(IVELTMessage* message) {
  uint32_t size = 0;
  // An envelope of zero size, or one whose size cannot be read, is replaced by the empty envelope
  // of a fresh message from the set-aside queue.
  if (message->GetMessageAttrSize(&size) == S_OK && size > 0) return true;
  ComPtr<IVELTMessage> fresh;
  ComPtr<IVELTMessageAttr> attr;
  HRESULT hr = queue_->CreateMessage(fresh.Put());
  if (hr == S_OK) hr = fresh->GetMessageAttr(attr.Put());
  if (hr == S_OK) hr = message->SetMessageAttr(attr.get());
  if (hr != S_OK) log_.Write(kLogErr, StorageErrorText("SetMessageAttr", hr));
  return hr == S_OK;
}

bool TOutRejected::SetAside(const std::string& name, IVELTMessage* message, int code,
                            const std::string& reason) {
  IMsgQueue* queue = Queue();
  if (queue == nullptr || !EnsureEnvelope(message)) return false;
  std::string transaction;
  HRESULT hr = queue->PutMessage(message, &transaction);
  if (hr == S_OK) {
    hr = queue->Commit(transaction);
    if (hr != S_OK) queue->Rollback(transaction);
  }
  if (hr != S_OK) {
    log_.Write(kLogErr, StorageErrorText(std::string("AddMessage ") + kQueueName, hr));
    return false;
  }
  // Removed only after the copy is committed, so a failure leaves the message in both queues
  // rather than in neither.
  hr = out_queue_->RemoveMessage(name, &transaction);
  if (hr == S_OK) {
    hr = out_queue_->Commit(transaction);
    if (hr != S_OK) out_queue_->Rollback(transaction);
  }
  if (hr != S_OK) {
    // Both queues hold it now; the next try moves it again under the same name.
    log_.Write(kLogErr, StorageErrorText("DelMessage " + name, hr));
    return false;
  }
  info_.ForgetRefusals(name);
  log_.Write(kLogErr, "Сообщение " + name + " не может быть отправлено, перемещено в очередь " +
                          kQueueName + ": " + reason);
  NotifySender(message, code, reason);
  return true;
}

void TOutRejected::NotifySender(IVELTMessage* message, int code, const std::string& reason) {
  try {
    ComPtr<IVELTMessageAttr> attr;
    if (message->GetMessageAttr(attr.Put()) != S_OK) return;
    uint8_t notify = 0;
    attr->GetMsgNotify(&notify);
    // Only notify values 2 and 3 lead to a note; any other value, or a sender without an
    // application, ends quietly.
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
    ComPtr<IVELTMessage> built =
        BuildDeliveryNote(in_queue_, attr.get(), DeliveryNoteText(note), info_.DSName(), {});
    std::string transaction;
    HRESULT hr = in_queue_->PutMessage(built.get(), &transaction);
    if (hr == S_OK) {
      hr = in_queue_->Commit(transaction);
      if (hr != S_OK) in_queue_->Rollback(transaction);
    }
    // Thrown into the handler below, which logs it; the message stays set aside either way.
    if (hr != S_OK) throw Error(hr, StorageErrorText("AddMessage InQueue", hr));
  } catch (const std::exception& e) {
    log_.Write(kLogErr,
               std::string(" Ошибка при формирование подтверждения на сообщение ") + e.what());
  }
}

}  // namespace velt
