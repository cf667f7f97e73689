// TCryptoWorkerSlot: a crypto worker made on first use, on the thread that
// uses it. Making a worker opens a crypt session of the PKI library, which
// may wait on the store's cross-process lock; an owner whose calls arrive on
// the service's main thread (a delivery object) or who is built there (the
// incoming translator) therefore keeps a slot and lets its worker thread
// fill it. Used by one thread at a time, as the worker itself.
#ifndef VELT_SERVICE_CRYPTO_WORKER_SLOT_H_
#define VELT_SERVICE_CRYPTO_WORKER_SLOT_H_

#include <memory>

#include "service/crypto/child_crypto.h"
#include "service/crypto/main_crypto.h"

namespace velt {

class TCryptoWorkerSlot {
 public:
  // `main` outlives the slot.
  explicit TCryptoWorkerSlot(TMainCrypto& main) : main_(main) {}

  // The worker; made now when there is none yet. Throws what making it
  // throws (1011 when the crypto layer is not initialised).
  TChildCrypto& Get() {
    if (!worker_) worker_ = main_.CreateWorker();
    return *worker_;
  }

 private:
  TMainCrypto& main_;
  std::unique_ptr<TChildCrypto> worker_;
};

}  // namespace velt

#endif  // VELT_SERVICE_CRYPTO_WORKER_SLOT_H_
