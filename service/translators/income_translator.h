// TIncomeTranslator: distributes the transport queue "InQueue" into the
// applications' incoming queues "i<application>_<instance>" and answers a
// message whose sender asked for delivery notice (2 or 3) with a delivery
// confirmation ("velt-note") in "OutQueue".
//
// The node delivers at least once, so the same identifier can arrive again
// after its application took the first copy. The delivered record
// ("<home>/Delivered", delivered_record.h) makes the hand-over exactly
// once: the message is linked into its application's queue under a hidden
// staging name, recorded "staged" (fsynced), then published under its own
// name; "delivered" or "complete" follows, then the note, then the message
// leaves "InQueue". After a crash a "staged" message is delivered again
// only while its staging name is still there (it was never visible). A
// recorded identifier that arrives again is dropped, and its note is not
// made again. The order and every crash window: storage/FORMAT.md,
// "Order of one delivery".
//
// A round walks "InQueue" once from its first entry (as many entries as it
// held at the start), then handles what it found: a message that cannot be
// loaded, addressed or stored is logged at ERR and left in place, and the
// others go on, so one bad message never holds up the ones behind it.
// Consecutive messages for one application queue are put as a batch of up
// to kDeliveryBatch (a group commit, IMessageMoves::LinkMessagesStaged):
// one flush of that queue's directory and one fsync of the record for
// all of them. The translator is the only walker of the "InQueue" object
// it is given.
//
// The registry of application queues (AddAppQueue, RemoveAppQueue,
// FindAppQueue) is shared by the bus calls of the main thread and the
// translator thread: each use takes an in-process mutex and then the
// inter-process lock "InQueueList" lent by the owner.
//
// The constructor registers the translator's listener on "InQueue" and
// starts the thread; the destructor stops and joins it, then unregisters.
#ifndef VELT_SERVICE_TRANSLATORS_INCOME_TRANSLATOR_H_
#define VELT_SERVICE_TRANSLATORS_INCOME_TRANSLATOR_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/event_logging.h"
#include "platform/com/com_ptr.h"
#include "service/config/local_ds_info.h"
#include "service/translators/delivered_record.h"
#include "service/translators/delivery_note.h"
#include "service/translators/translator.h"
#include "storage/message_interfaces.h"
#include "storage/storage_interfaces.h"

namespace velt {

// An application's incoming queue as the registry keeps it.
struct TInMsgQueueInfo {
  ComPtr<IMsgQueue> queue;
  std::string name;  // the queue's GetQueueName
};

class TIncomeTranslator final : public TTranslator {
 public:
  static constexpr const char* kLogName = "transin";
  static constexpr const char* kNoteDocType = kDeliveryNoteDocType;
  // Most messages put into one application queue with one flush.
  static constexpr size_t kDeliveryBatch = 64;

  // REQUIRES: the three objects are not null; `in_queue_list` outlives the
  // translator and is used by no one else while the translator lives.
  // `signer`, when set, signs the confirmations. Throws velt::Error when an
  // object is missing or the log or the delivered record cannot be made.
  TIncomeTranslator(TLocalDSInfo& info, IMsgQueue* in_queue, IMsgQueue* out_queue,
                    IQueueStorage* storage, TInterProcLock& in_queue_list, TNoteSigner signer = {},
                    TTranslatorLimits limits = {});
  ~TIncomeTranslator() override;

  // Adds `queue` under its own name. Throws velt::Error when the name
  // cannot be read or the lock cannot be taken.
  void AddAppQueue(IMsgQueue* queue);
  // Removes every entry named exactly `name`. Throws like AddAppQueue.
  void RemoveAppQueue(const std::string& name);
  // Removes the entries that hold `queue` itself, so that an owner going
  // away leaves a newer queue of the same name in place. Throws when the
  // lock cannot be taken.
  void RemoveAppQueue(IMsgQueue* queue);
  // The first entry whose name equals `name` regardless of letter case, or
  // null. Throws when the lock cannot be taken.
  ComPtr<IMsgQueue> FindAppQueue(const std::string& name);

 private:
  class RegistryLock;

  // One message of "InQueue" on its way.
  struct Delivery {
    std::string id;
    ComPtr<IVELTMessage> message;  // only where its envelope could not be read alone
    ComPtr<IVELTMessageAttr> attr;
    TDeliveredRecord::State seen = TDeliveredRecord::State::kNone;
    bool wants_note = false;
    ComPtr<IMsgQueue> target;  // the application's queue, when it is to be put
  };
  // What Examine made of a message.
  enum class Step {
    kLeft,      // stays in "InQueue" for a retry (logged)
    kFinished,  // delivered before: noted and removed as needed
    kPut,       // to be put into its application's queue
  };

  bool Round() override;
  void EndRound() override;
  // Reads message `id` and decides what it needs; one delivered before is
  // finished here.
  Step Examine(const std::string& id, Delivery* delivery);
  // Puts `batch` (messages for one application queue) with one staged link
  // of them all, then finishes each; false when one stays in "InQueue".
  bool PutBatch(const std::vector<Delivery>& batch);
  // The delivery note where it is asked for, then the removal from
  // "InQueue" (a message that reached its target but could not be removed
  // is not retried: that would only add a copy).
  void Finish(const Delivery& d);
  // The registered queue `name`, or the storage's, created when missing;
  // null (logged) when it cannot be had.
  ComPtr<IMsgQueue> ObtainAppQueue(const std::string& name);
  // Whether `message`'s notification asks for a delivery confirmation.
  static bool WantsNote(IVELTMessageAttr* message);
  // The delivery confirmation for `message`.
  void Confirm(const std::string& id, IVELTMessageAttr* message);
  // Puts `d` alone into its target with a staged commit that records it
  // as staged in between, then records it delivered; false (logged) when it
  // could not be put.
  bool PutIntoAppQueue(const Delivery& d);
  // The envelope of InQueue's message `id` read from its file alone;
  // E_NOINTERFACE when the queue cannot read one without the message.
  HRESULT ReadEnvelope(const std::string& id, ComPtr<IVELTMessageAttr>* attr);
  // Whether `id` of `priority` is still staged in target_; nullopt (logged)
  // when the queue cannot tell.
  std::optional<bool> IsStaged(const std::string& id, uint8_t priority);
  // Records `state` for `id`; a failure is logged (the message is
  // delivered all the same).
  void Record(const std::string& id, TDeliveredRecord::State state, bool sync);
  // Removes the handled message `id` from "InQueue".
  void RemoveFromInQueue(const std::string& id);

  ComPtr<IMsgQueue> in_queue_;
  ComPtr<IMsgQueue> out_queue_;
  ComPtr<IQueueStorage> storage_;
  TInterProcLock& in_queue_list_;
  const TNoteSigner signer_;
  TDeliveredRecord delivered_;  // Translator thread only.

  std::mutex registry_mu_;
  std::vector<TInMsgQueueInfo> registry_;  // Guarded by registry_mu_ and in_queue_list_.

  // Translator thread only: the target of the previous message of the round.
  ComPtr<IMsgQueue> target_;
  std::string target_name_;
};

// Equality of two UTF-8 names without regard to the case of Latin and
// Cyrillic letters.
bool NamesEqualIgnoringCase(std::string_view a, std::string_view b);

}  // namespace velt

#endif  // VELT_SERVICE_TRANSLATORS_INCOME_TRANSLATOR_H_
