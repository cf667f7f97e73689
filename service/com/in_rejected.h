// TInRejected: the queue "InRejected" of the service storage, where an
// incoming message goes that can never be handed to its application as it
// is (a body marked compressed that does not inflate, or inflates beyond
// what a blob can describe). Left in the application's queue it would come
// first on every get and fail it for ever; set aside, the next one goes.
//
// The queue file is renamed into "InRejected" (the storage's move), which
// takes the same short time whatever the message's size; a crash leaves it
// in "InRejected" or in both queues, never in neither. A queue that cannot
// move its files gets two committed steps instead: the file copied in
// pieces into "InRejected" (so a message of any size never sits in
// memory), then the message removed from the application's queue; a crash
// between them leaves a copy in both, and the next get moves it again under
// the same identifier. Each move writes an ERR line naming the application and
// the reason. The operator lists the queue with `veltctl queues` and takes
// messages out of it with `veltqueue`.
//
// Main thread only (one per delivery object); the queue is opened on first
// use.
#ifndef VELT_SERVICE_COM_IN_REJECTED_H_
#define VELT_SERVICE_COM_IN_REJECTED_H_

#include <string>

#include "common/event_logging.h"
#include "platform/com/com_ptr.h"
#include "storage/storage_interfaces.h"

namespace velt {

class TInRejected {
 public:
  static constexpr const char* kQueueName = "InRejected";

  // `storage` (the service's) and `log` outlive the object; `temp_dir` is
  // the folder in which a copy is prepared.
  TInRejected(IQueueStorage* storage, TEventLogging& log, std::string temp_dir);

  // Moves message `id` out of `from` into "InRejected"; `owner` is the log
  // suffix " (<application>, <instance>)" and `reason` says why. Throws
  // velt::Error when it could not be moved; the message then stays where it
  // was (or, past the copy, in both queues).
  void SetAside(IMsgQueue* from, const std::string& id, const std::string& owner,
                const std::string& reason);

 private:
  IMsgQueue* Queue();
  // Renames message `id` of `from` into the queue; false when `from`
  // cannot move its files there (throws when a move fails).
  bool Move(IMsgQueue* from, const std::string& id);
  // Puts a copy of message `id` of `from` into the queue, committed.
  void Copy(IMsgQueue* from, const std::string& id);

  IQueueStorage* storage_;
  TEventLogging& log_;
  std::string temp_dir_;
  ComPtr<IMsgQueue> queue_;
};

}  // namespace velt

#endif  // VELT_SERVICE_COM_IN_REJECTED_H_
