// TOutgoingTranslator: collects the applications' outgoing queues
// "o<application>_<instance>" (every queue of the storage whose name starts
// with a lower-case "o" and is longer than one character, "OutQueue" aside)
// into the transport queue "OutQueue". A message of a queue of files moves
// as its file (IMessageMoves: into "OutQueue" durably first, then out of its
// queue); one of another kind with two committed transactions (put into
// "OutQueue", then remove from its queue). Either way a crash in between
// leaves a duplicate, never a loss.
//
// Every round opens the storage anew through the factory (so it sees the
// queues created since) and opens each application queue anew, walking its
// own queue objects: a message that cannot be loaded or put is logged at
// ERR and left in place, and the walk goes on with the entry after it.
// A message of a queue of files is checked before it moves (CheckOutgoing:
// its CRC and envelope, read in pieces); one that can never be sent is set
// aside into "OutRejected" instead, with a note to a sender who asked.
// Between queues of files the messages a walk found move in batches of up
// to kMoveBatch with one flush of "OutQueue" each (IMessageMoves::
// MoveMessagesTo): a backlog costs one directory flush per batch, not per
// message.
// Whoever registers an application (the delivery object) advises handler()
// on its outgoing queue so that a committed message starts a round.
//
// The constructor starts the thread; the destructor stops and joins it.
#ifndef VELT_SERVICE_TRANSLATORS_OUTGOING_TRANSLATOR_H_
#define VELT_SERVICE_TRANSLATORS_OUTGOING_TRANSLATOR_H_

#include <cstddef>
#include <string>
#include <vector>

#include "platform/com/com_ptr.h"
#include "service/config/local_ds_info.h"
#include "service/translators/out_rejected.h"
#include "service/translators/translator.h"
#include "storage/storage_interfaces.h"

namespace velt {

class TOutgoingTranslator final : public TTranslator {
 public:
  static constexpr const char* kLogName = "transout";
  static constexpr size_t kMoveBatch = 64;

  // REQUIRES: both objects are not null. Throws velt::Error when one is
  // missing or the log cannot be made.
  TOutgoingTranslator(TLocalDSInfo& info, IMsgQueue* out_queue,
                      IQueueStorageFactory* storage_factory, TTranslatorLimits limits = {});
  ~TOutgoingTranslator() override;

 private:
  void OnStart() override;
  bool Round() override;
  void EndRound() override { storage_ = nullptr; }
  // Opens the storage named DSName in the home directory. Throws velt::Error
  // (logged first when the factory refused) when there is none.
  void OpenStorage();
  // Empties the queue `name`; false when something stayed for a retry.
  bool DrainQueue(const std::string& name);
  // The messages of `ids` that may move: those of a queue of files that
  // check, the others set aside (or left, when they do not read now).
  // *all_taken becomes false when one stayed for a retry.
  std::vector<std::string> Sendable(IMsgQueue* queue, const std::vector<std::string>& ids,
                                    bool* all_taken);
  // Moves the messages `ids` of `queue`; false when one stayed for a retry.
  bool MoveMessages(IMsgQueue* queue, const std::vector<std::string>& ids);
  // Copies message `id` of `queue` with two commits, for queues that cannot
  // move files; false when it stayed for a retry.
  bool CopyMessage(IMsgQueue* queue, const std::string& id);

  ComPtr<IMsgQueue> out_queue_;
  ComPtr<IQueueStorageFactory> factory_;
  ComPtr<IQueueStorage> storage_;  // during a round only; translator thread only
  TOutRejected rejected_;          // translator thread only
};

}  // namespace velt

#endif  // VELT_SERVICE_TRANSLATORS_OUTGOING_TRANSLATOR_H_
