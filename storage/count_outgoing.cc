/*
 * Counts the messages of one sender in a storage's outgoing transport queue. Count first walks the
 * storage's queue names to find the queue, then walks that queue's message identifiers, loading
 * each message and reading the sender from its attributes. CountOutgoingFor wraps Count: on any
 * exception it writes one error line to the optional log and rethrows the same exception. Walk is
 * shared by both passes and stops early when the visitor returns false.
 */
#include "storage/internal/count_outgoing.h"

#include "platform/ascii.h"
#include "platform/com/com_guard.h"
#include "platform/com/com_ptr.h"
#include "platform/error.h"
#include "storage/message_interfaces.h"
#include "storage/storage_codes.h"

namespace velt {
namespace {

// Walks `navigator` from its first entry, calling `visit` for each name.
template <typename Visit>
void Walk(IQueueNavigator* navigator, Visit&& visit) {
  std::string name;
  // Both codes checked below end the walk normally; any other result that is not S_OK throws
  // through CheckHResult.
  HRESULT hr = navigator->MoveFirst(&name);
  while (hr == S_OK) {
    if (!visit(name)) return;
    hr = navigator->MoveNext(&name);
  }
  if (hr != kStorageNotFound && hr != kStorageNoMoreEntries) CheckHResult(hr, "MoveNext");
}

int Count(IQueueStorage* storage, const std::string& name, const std::string& application,
          const std::string& instance) {
  if (storage == nullptr) throw Error(E_POINTER, "No storage");
  ComPtr<IQueueNavigator> queues;
  CheckHResult(storage->QueryInterface(IQueueNavigator::kIid, queues.PutVoid()),
               "QueryInterface(IQueueNavigator)");
  std::string out_queue;
  Walk(queues.get(), [&](const std::string& queue) {
    // Case-insensitive: "OutQueue" or "outqueue" match, and the first match stops the walk.
    if (!EqualsNoCase(queue, "OUTQUEUE")) return true;
    out_queue = queue;
    return false;
  });
  // A storage without the queue counts as 0, not as an error.
  if (out_queue.empty()) return 0;

  ComPtr<IMsgQueue> queue;
  CheckHResult(storage->OpenQueue(out_queue, queue.Put()), "OpenQueue");
  ComPtr<IQueueNavigator> messages;
  CheckHResult(queue.As(&messages), "QueryInterface(IQueueNavigator)");
  int count = 0;
  Walk(messages.get(), [&](const std::string& id) {
    ComPtr<IVELTMessage> message;
    CheckHResult(queue->GetMessage(id, message.Put()), "GetMessage");
    ComPtr<IVELTMessageAttr> attr;
    HRESULT hr = message->GetMessageAttr(attr.Put());
    // Any result other than S_OK, not only a failure code, ends the whole count with an error.
    if (hr != S_OK) throw Error(FailureHResult(hr), "Error on GetMessageAttr");
    TParticipantInfo sender;
    hr = attr->GetMsgSender(&sender);
    if (hr != S_OK) throw Error(FailureHResult(hr), "Error on GetMsgSender");
    // The comparison is exact and case-sensitive on all three fields.
    if (sender.Name == name && sender.Application == application &&
        sender.AppInstance == instance) {
      ++count;
    }
    return true;
  });
  return count;
}

}  // namespace

int CountOutgoingFor(IQueueStorage* storage, const std::string& name,
                     const std::string& application, const std::string& instance,
                     TEventLogging* system_log) {
  try {
    return Count(storage, name, application, instance);
  } catch (...) {
    if (system_log != nullptr) {
      try {
        system_log->Write(kLogErr, "Ошибка при запросе количества сообщений");
      } catch (...) {
        // The log line is lost; the failure itself still reaches the caller.
      }
    }
    // The original exception goes out unchanged, whether or not the log line was written.
    throw;
  }
}

}  // namespace velt
