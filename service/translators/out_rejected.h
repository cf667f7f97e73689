// TOutRejected: the dead-letter queue "OutRejected" of the service storage.
// An outgoing message that will never be sent is set aside there: by the
// outgoing translator when an application's queue holds a file that does
// not check (damaged, no envelope, no recipient), by the session when
// "OutQueue" holds one or when the node keeps refusing one. The file is
// renamed into "OutRejected" (IMessageMoves), never loaded: a crash leaves
// it in one queue or, at worst, in both. The move is logged at ERR with the
// reason, and a sender that asked for notification gets a "velt-note"
// saying the message was not delivered, with the service error code and
// text; the note goes into "InQueue", from where the incoming translator
// hands it to the sender's application like any other.
//
// One thread per object. The storage and the queues are opened on first use.
#ifndef VELT_SERVICE_TRANSLATORS_OUT_REJECTED_H_
#define VELT_SERVICE_TRANSLATORS_OUT_REJECTED_H_

#include <set>
#include <string>

#include "common/event_logging.h"
#include "platform/com/com_ptr.h"
#include "service/config/local_ds_info.h"
#include "storage/message_interfaces.h"
#include "storage/storage_interfaces.h"

namespace velt {

class TOutRejected {
 public:
  static constexpr const char* kQueueName = "OutRejected";

  // `in_queue` receives the notes to senders; when null, "InQueue" of the
  // storage is opened for them.
  TOutRejected(TLocalDSInfo& info, TEventLogging& log, IMsgQueue* in_queue = nullptr);

  // Moves message `name` of `source` into the dead-letter queue; `attr` is
  // its envelope (null when it has none that reads), `code` (a service
  // error number) and `reason` say why. False when it could not be moved:
  // it then stays where it was, and the reason is logged once per message.
  bool SetAside(IMsgQueue* source, const std::string& name, IVELTMessageAttr* attr, int code,
                const std::string& reason);

 private:
  IQueueStorage* Storage();
  IMsgQueue* Queue();
  void NotifySender(IVELTMessageAttr* attr, int code, const std::string& reason);
  // Logs `text` at ERR the first time it is said of `name`.
  void SayOnce(const std::string& name, const std::string& text);

  TLocalDSInfo& info_;
  TEventLogging& log_;
  IMsgQueue* in_queue_;
  ComPtr<IQueueStorage> storage_;
  ComPtr<IMsgQueue> queue_;
  ComPtr<IMsgQueue> own_in_queue_;
  std::set<std::string> stuck_;  // messages whose move failed and was said
};

}  // namespace velt

#endif  // VELT_SERVICE_TRANSLATORS_OUT_REJECTED_H_
