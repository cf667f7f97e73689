// TOutRejected: the dead-letter queue "OutRejected" of the service storage.
// The session sets aside there an outgoing message that will never be sent:
// one that names no recipient, or one the node keeps refusing. The message
// moves with two committed transactions (put into "OutRejected", then
// removed from "OutQueue"), so a crash between them leaves a copy in both,
// never none. The move is logged at ERR with the reason, and a sender that
// asked for notification gets a "velt-note" saying the message was not
// delivered, with the service error code and text; the note goes into
// "InQueue", from where the incoming translator hands it to the sender's
// application like any other.
//
// Session thread only. The storage is opened on first use.
#ifndef VELT_SERVICE_PROTOCOL_OUT_REJECTED_H_
#define VELT_SERVICE_PROTOCOL_OUT_REJECTED_H_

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

  TOutRejected(TLocalDSInfo& info, TEventLogging& log, IMsgQueue* in_queue, IMsgQueue* out_queue);

  // Moves `message`, listed as `name` in the out queue, into the dead-letter
  // queue; `code` (a service error number) and `reason` say why. False
  // (logged) when it could not be moved: it then stays where it was.
  bool SetAside(const std::string& name, IVELTMessage* message, int code,
                const std::string& reason);

 private:
  IMsgQueue* Queue();
  // Gives an envelope-less message one, so the dead-letter queue can list it.
  bool EnsureEnvelope(IVELTMessage* message);
  void NotifySender(IVELTMessage* message, int code, const std::string& reason);

  TLocalDSInfo& info_;
  TEventLogging& log_;
  IMsgQueue* in_queue_;
  IMsgQueue* out_queue_;
  ComPtr<IQueueStorage> storage_;
  ComPtr<IMsgQueue> queue_;
};

}  // namespace velt

#endif  // VELT_SERVICE_PROTOCOL_OUT_REJECTED_H_
