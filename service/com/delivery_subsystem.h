// DeliverySubSystem3: the object through which one running copy of an
// application works with the service. It registers the application under a
// name and an instance identifier, which gives it an incoming queue
// "i<App>_<Inst>" and an outgoing queue "o<App>_<Inst>" in the service's
// storage (names holding "_" get a suffix, service/config/app_names.h); while
// it is registered, only objects of the same user may take its names. It
// converts between message objects and stored envelopes
// (compression, the crypto check), offers transactions over several gets
// and puts, and raises OnNewMessage, OnConnection and OnChangeStatus to its
// client's sink.
//
// Every member runs on the service's main thread; the queue's notification
// thread only posts message 1034 to the global module, and the worker of a
// large get or put touches only its own job (the files it reads and writes).
#ifndef VELT_SERVICE_COM_DELIVERY_SUBSYSTEM_H_
#define VELT_SERVICE_COM_DELIVERY_SUBSYSTEM_H_

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/event_logging.h"
#include "platform/com/com_ptr.h"
#include "platform/unique_fd.h"
#include "service/com/automation_object.h"
#include "service/com/in_rejected.h"
#include "service/com/velt_message.h"
#include "service/config/local_ds_info.h"
#include "service/crypto_worker_slot.h"
#include "service/global_events.h"
#include "service/global_module.h"
#include "storage/storage_interfaces.h"

namespace velt {

class TDeliverySubSystem3 final : public AutomationObject, public IClientEvents {
 public:
  // What the object works with; all of it outlives the object.
  struct Context {
    TLocalDSInfo& info;
    TdtDSGlobal& global;
    TEventLogging& client_log;
    TEventLogging& system_log;
    MessageLoop& loop;
  };

  // Opens the storage; throws (after logging) when it cannot.
  explicit TDeliverySubSystem3(const Context& context);
  // Forgets its transactions, removes its own registry and translator
  // entries and stops watching its queues.
  ~TDeliverySubSystem3() override;
  TDeliverySubSystem3(const TDeliverySubSystem3&) = delete;
  TDeliverySubSystem3& operator=(const TDeliverySubSystem3&) = delete;

  void AppRegistration(const std::string& app_name, const std::string& instance_id);
  DSInfoRecord GetDSInfo();
  void InitConnection();
  void DeInitConnection(int32_t mode);
  std::shared_ptr<TVeltMessage> GetMessageBin();
  std::shared_ptr<TVeltMessage> GetMessageBinEx();  // the body in a temporary file
  void PutMessageBin(TVeltMessage& message);
  int32_t InBoxMessages();
  int32_t OutBoxMessages();
  std::string StartTransaction();
  void CommitTransaction(const std::string& transaction_id);
  void RollBackTransaction(const std::string& transaction_id);
  bool InTransaction(const std::string& transaction_id);
  void PutMessageBinTrans(const std::string& transaction_id, TVeltMessage& message);
  std::shared_ptr<TVeltMessage> GetMessageBinTrans(const std::string& transaction_id);
  std::shared_ptr<TVeltMessage> GetMessageBinTransEx(const std::string& transaction_id);
  TParticipantInfo GetCryptoSrvName();
  int32_t GetOutCountFilter(const std::string& dname, const std::string& app_name,
                            const std::string& instance);

  // AutomationObject.
  const InterfaceInfo& Interface() const override;
  const InterfaceInfo* Events() const override;
  AutoValue Invoke(int dispid, InvokeKind kind, const std::vector<AutoValue>& in,
                   std::vector<AutoValue>& out) override;
  void SetEventSink(EventSink* sink) override;
  // Opening and closing the connection steer the whole service, as the
  // options control's Connect and Disconnect do.
  bool NeedsAdmin(int dispid, InvokeKind kind) const override;
  // InitConnection answers when the connection is open or the attempt has failed,
  // with the failure; the attempt itself runs off the main thread.
  // The gets (GetMessageBin, GetMessageBinTrans and their Ex forms) of a
  // compressed or large body answer when the body is whole: the check of
  // the queue file and the inflate or copy run on a worker (into the
  // temporary file, read back for the in-memory forms), and the object
  // refuses every other call meanwhile ("busy").
  // The puts (PutMessageBin, PutMessageBinTrans) of a body the mapping
  // members left in a file answer when its blob is stored: the copy and the
  // CRC run on a worker, the object refuses every other call meanwhile, and
  // the message object refuses its own methods while its file is read.
  // The descriptor extension (PutMessageBinFd, PutMessageBinTransFd,
  // GetMessageBinFd, GetMessageBinTransFd) works the same way, with the
  // client's regular file or memfd in the place of the service's file.
  bool FinishesLater(int dispid, InvokeKind kind) const override;
  void InvokeLater(int dispid, InvokeKind kind, const std::vector<AutoValue>& in,
                   MemberDone done) override;

  // IClientEvents (the global module, main thread).
  bool SinkConnected() const override { return sink_ != nullptr; }
  void OnConnection(int event, const std::string& text) override;
  void OnChangeStatus(int status, const std::string& text) override;
  void OnNewMessage(int count) override;

 private:
  class NewMessageHandler;
  struct LargeGet;
  struct LargePut;
  struct Transaction {
    std::string id;
    // "0"/"1" + the storage transaction, or "2" + a blob file to adopt.
    std::vector<std::string> entries;
    std::vector<ComPtr<IMsgQueue>> queues;  // the queue of each entry
    std::set<std::string> taken;            // messages removed in it
  };
  // A message read from the incoming queue, its removal not yet committed.
  struct Taken {
    std::shared_ptr<TVeltMessage> message;
    std::string id;
    std::string transaction;
  };

  // " (<application>, <instance>)", the suffix of the log lines.
  std::string Suffix() const;
  void Log(int level, const std::string& text);
  void CheckNotClosing() const;
  void CheckRegistered(const char* text) const;
  Transaction* FindTransaction(const std::string& id);
  // Releases the queues of the current registration and its entries in the
  // translators; keeps the registry entry.
  void ReleaseQueues();
  ComPtr<IMsgQueue> OpenAppQueue(const std::string& name);
  // Takes a fresh object of the incoming queue when this one looks empty
  // and the fresh one does not.
  void CatchUpInQueue();
  // Puts `fresh`, an object of the same incoming queue, in the place of the
  // current one: in the translator, the handler and this object.
  void ReplaceInQueue(ComPtr<IMsgQueue> fresh);
  void Validate(const TVeltMessage& message);
  // Writes `message` into the outgoing queue; returns the put transaction.
  std::string WriteOutgoing(TVeltMessage& message);
  // A new message of the out queue with the envelope of `message`, no body.
  ComPtr<IVELTMessage> OutgoingEnvelope(const TVeltMessage& message);
  // The auto-transaction put of a body SetMsgDataEx left in its file: the
  // blob is written beside it in pieces and adopted into the out queue, so
  // the body is never held in memory. False when the body is in memory (or
  // the queue cannot adopt files): the in-memory put applies.
  bool CommitOutgoingFromBodyFile(TVeltMessage& message);
  // The blob of such a put, written in pieces into a file of "Temp": its
  // path, the body taken from the message; empty when the body is in
  // memory or the queue cannot adopt files.
  std::string WriteBlobFile(TVeltMessage& message);
  // Takes blob file `path` into the outgoing queue, committed.
  void AdoptOutgoing(const std::string& path);
  // The put of `message`'s body from the file SetMsgDataEx left it in,
  // ready for its worker: the file opened and checked, the envelope laid
  // out; null when the body is in memory (or the queue cannot adopt files).
  std::shared_ptr<LargePut> PutFromBodyFile(TVeltMessage& message);
  // The same for a body of `size` bytes in `source`.
  std::shared_ptr<LargePut> PreparePut(TVeltMessage& message, Descriptor source, uint64_t size,
                                       int deflate_level);
  // The put of a body in a client's descriptor (checked here), deflated on
  // the way when the message is marked compressed.
  std::shared_ptr<LargePut> PutFromDescriptor(TVeltMessage& message, const Descriptor& body);
  // PutMessageBin (no transaction) and PutMessageBinTrans as members that
  // finish later, and their descriptor forms (`body` not null): a body in a
  // file goes to a worker, any other is put at once. Throws what fails
  // before a worker starts.
  void BeginPut(const std::optional<std::string>& transaction_id,
                const std::shared_ptr<TVeltMessage>& message, const Descriptor& body,
                MemberDone done);
  // Starts the worker of `job`, which ends with FinishPut.
  void StartPut(const std::shared_ptr<LargePut>& job);
  // The worker of `job` has ended (main thread): the blob goes into the
  // queue (or the transaction), or the failure to the caller.
  void FinishPut(const std::shared_ptr<LargePut>& job);
  // The put of a message marked crypted, ready for its worker: the body (in
  // memory, in the mapping's file or in the client's descriptor `body`) is
  // compressed when asked and encrypted for the recipient there. Refused
  // with kErrCryptoNotReady when the service has no crypto layer.
  std::shared_ptr<LargePut> PrepareSealedPut(TVeltMessage& message, const Descriptor& body);
  // The failure lines of a put, as the synchronous members write them.
  void LogPutFailure(const std::optional<std::string>& transaction_id, const std::string& what);
  // The queue file of an incoming message, checked, with its body's length.
  struct IncomingFile {
    UniqueFd fd;
    uint64_t body_size = 0;
  };
  // The body length the trailer of incoming message `id` gives, read
  // without loading the message; nullopt when the queue cannot hand out
  // files.
  std::optional<uint64_t> StoredBodySize(const std::string& id);
  // Opens incoming message `id` from its file and reads its envelope alone;
  // false when the queue cannot hand out files.
  bool OpenIncomingFile(const std::string& id, IncomingFile* file, ComPtr<IVELTMessageAttr>* attr);
  // The first message of the incoming queue that is not in `skip`, in
  // memory or in a temporary file, removed under a new transaction. A
  // message that can never be handed out is set aside on the way.
  Taken ReadIncoming(const std::set<std::string>& skip, bool to_file);
  // Incoming message `id`, read and removed under a new transaction.
  Taken ReadMessage(const std::string& id, bool to_file);
  // Moves incoming message `id` into "InRejected" and tells the sink why
  // (OnChangeStatus, ResLightError); throws when it cannot be moved.
  void SetAside(const std::string& id, const std::string& reason);
  // The first message of the incoming queue not in `passed`; throws
  // kErrNoIncomingMessage when there is none.
  std::string FirstIncoming(const std::set<std::string>& passed);
  // After a read of incoming message `id` failed with `failure`: returns
  // when the next message may be tried (this one set aside, or taken by
  // another object of the application meanwhile); else rethrows.
  void PassOver(const std::string& id, const std::exception_ptr& failure);
  // Goes on with `job` from the first message it has not passed: starts the
  // worker on a large one, or reads a small one at once and ends the job.
  // Throws what fails before a worker starts.
  void ContinueLargeGet(const std::shared_ptr<LargeGet>& job);
  // Opens message `id` for `job` and starts its worker; false when the
  // message is small (or the queue hands out no files): the caller reads it
  // at once.
  bool StartLargeGet(const std::shared_ptr<LargeGet>& job, const std::string& id);
  // The worker of `job` has ended (main thread): hands the message out or
  // goes on with the next one.
  void FinishLargeGet(const std::shared_ptr<LargeGet>& job);
  // Commits the removal of message `id` that `job` took, or keeps it in
  // the job's transaction.
  void KeepTaken(const LargeGet& job, const std::string& id,
                 const std::string& storage_transaction);
  // Throws the "busy" failure while a large get or put runs.
  void CheckNotBusy() const;
  // Every message taken in an open transaction.
  std::set<std::string> TakenInTransactions() const;
  std::shared_ptr<TVeltMessage> GetAuto(bool to_file);
  std::shared_ptr<TVeltMessage> GetTrans(const std::string& transaction_id, bool to_file);
  void EndTransaction(const std::string& transaction_id, bool commit);

  Context context_;
  std::string app_name_;
  std::string instance_id_;
  bool registered_ = false;
  EventSink* sink_ = nullptr;
  // What the notification thread may read of sink_.
  std::atomic<bool> sink_connected_{false};
  ComPtr<IQueueStorageFactory> factory_;
  ComPtr<IQueueStorage> storage_;
  ComPtr<IMsgQueue> in_queue_;
  ComPtr<IMsgQueue> out_queue_;
  ComPtr<NewMessageHandler> handler_;
  std::vector<Transaction> transactions_;
  std::unique_ptr<TInRejected> rejected_;  // made on first use
  // The per-message crypto when the service has a main crypto. Its worker
  // is made and used by the get and put workers (one at a time: the object
  // runs one job), never by the main thread of a bus call.
  std::unique_ptr<TCryptoWorkerSlot> crypto_;
  std::shared_ptr<LargeGet> large_get_;  // the get running on a worker, if any
  std::shared_ptr<LargePut> large_put_;  // the put running on a worker, if any
};

}  // namespace velt

#endif  // VELT_SERVICE_COM_DELIVERY_SUBSYSTEM_H_
