// TTranslator: the common part of the two queue translators, a worker
// thread that moves messages between the applications' queues and the
// transport queues in rounds. A round runs at start, after every signal of
// the translator's manual-reset event and, when the previous round left
// something behind or failed, after a retry delay that doubles up to a
// limit while rounds keep failing. A failure inside a round is logged
// (" Ошибка: " and its text, at ERR) and never ends the thread; a message
// that cannot be moved stays where it is.
//
// The event is set by Signal(), which the translator's queue listener
// (handler()) calls on a queue's notify thread, and by Terminate(), so that
// a waiting translator sees the terminate flag at once; every wait is
// bounded anyway. The owner stops and joins the thread (Stop(), or the
// destructor); a translator never frees itself. After destruction the
// listener stays a valid COM object that does nothing, so a queue that
// still holds it is harmless.
//
// Writing the log never interrupts a move: a failed log write is dropped.
#ifndef VELT_SERVICE_TRANSLATORS_TRANSLATOR_H_
#define VELT_SERVICE_TRANSLATORS_TRANSLATOR_H_

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "common/event_logging.h"
#include "platform/com/com_object.h"
#include "platform/com/com_ptr.h"
#include "platform/event.h"
#include "platform/worker_thread.h"
#include "service/config/hex_code.h"
#include "service/config/local_ds_info.h"
#include "service/config/storage_error_text.h"
#include "storage/storage_interfaces.h"

namespace velt {

// Timing of a translator's waits (tests shorten them).
struct TTranslatorLimits {
  // The bound of one wait for the event.
  std::chrono::milliseconds wait_slice{1000};
  // The first retry after a round that left something behind or failed.
  std::chrono::milliseconds retry_delay{5000};
  // The retry delay doubles per failing round up to this.
  std::chrono::milliseconds max_retry_delay{300000};
  // How many delivered identifiers the incoming translator remembers at
  // least (service/translators/delivered_record.h).
  size_t delivered_window = 1'000'000;
};

class TTranslator;

// The queue listener of a translator: MessageArrived sets the translator's
// event. Detach() cuts it from the translator and returns only when no call
// is in progress. Thread-safe.
class TNotifyHandler final : public ComObject<IQueueNotify> {
 public:
  explicit TNotifyHandler(TTranslator* owner) : owner_(owner) {}
  HRESULT MessageArrived(const std::string& message_id) override;
  void Detach();

 private:
  std::mutex mu_;
  TTranslator* owner_;  // Guarded by mu_; null once detached.
};

class TTranslator : public WorkerThread {
 public:
  ~TTranslator() override;

  // The signal operation: sets the event. Any thread.
  void Signal();
  // The listener to register on a source queue (Advise); owned by the translator.
  IQueueNotify* handler() const { return handler_.get(); }
  // "<home>/Logs/<name>/".
  const std::string& log_directory() const { return log_.directory(); }

 protected:
  // Creates the log "<home>/Logs/<log_name>/" with debug lines enabled and
  // the listener. Throws velt::Error when the log cannot be made.
  TTranslator(TLocalDSInfo& info, const std::string& log_name, TTranslatorLimits limits);

  // One pass over the source queues. True when something was left behind
  // (or could not be reached) and deserves a retry without a signal.
  // Exceptions are caught and logged by the caller, and also retried.
  virtual bool Round() = 0;
  // Runs before the first round (a start line).
  virtual void OnStart() {}
  // Runs after every round: drop what is held for one round only.
  virtual void EndRound() {}

  // Writes a line; a failed write is dropped.
  void Log(int level, std::string_view text) noexcept;
  // The log itself, for helpers that write their own lines (and may throw).
  TEventLogging& log() { return log_; }

  TLocalDSInfo& info_;

 private:
  void Execute() final;
  void OnTerminate() final { event_.Set(); }
  void ResetPacketEvent();
  // Waits for the event, the terminate flag or, when `delay` is positive,
  // the end of the delay, in bounded slices.
  void WaitForWork(std::chrono::milliseconds delay);

  const TTranslatorLimits limits_;
  TEventLogging log_;
  Event event_{Event::Reset::kManual};
  ComPtr<TNotifyHandler> handler_;
};

}  // namespace velt

#endif  // VELT_SERVICE_TRANSLATORS_TRANSLATOR_H_
