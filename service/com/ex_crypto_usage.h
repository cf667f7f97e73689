// ExCryptoUsage: an application's use of the service's keys and stores. It
// signs and verifies, encrypts for a named participant and decrypts, runs
// the three steps of the session handshake, names the key owner, looks up
// certificates and CRLs (answering TCertInfo and TCRLInfo objects), adds
// certificates and CRLs received offline, and reads the key algorithm of a
// signed message's signer. The members that rest on certificate requests
// and changes (createCertRequest, createCRLRequest, doneResponce,
// makeChangeCert) answer that they are not available in this service.
//
// The object gets its own crypto worker (one crypt session of the PKI
// client) at its first member that needs one, and releases it when it
// goes. Every member that reaches the library runs on the crypto jobs'
// threads and answers later (the main thread never waits on the library);
// the object runs one such member at a time and refuses another meanwhile.
// Members that use the private key or change the stores need an
// administrator (root or "velt-admin").
//
// Main thread only, like every automation object.
#ifndef VELT_SERVICE_COM_EX_CRYPTO_USAGE_H_
#define VELT_SERVICE_COM_EX_CRYPTO_USAGE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/event_logging.h"
#include "service/com/automation_object.h"
#include "service/com/crypto_jobs.h"
#include "service/config/local_ds_info.h"
#include "service/crypto/child_crypto.h"
#include "service/crypto/main_crypto.h"

namespace velt {

class TExCryptoUsage final : public AutomationObject {
 public:
  // What the object works with; all of it outlives the object.
  struct Context {
    const TLocalDSInfo& info;
    // The service's main crypto, null when it runs without keys.
    std::function<TMainCrypto*()> main_crypto;
    TEventLogging& client_log;
    std::shared_ptr<TCryptoJobs> jobs;
  };

  // This system's extension for Linux clients: the members of a body of
  // any size up to kMaxFileBytes through file descriptors (a regular file or
  // memfd to read from its start, one opened for writing that receives the
  // result from its start and ends with it).
  static constexpr int kSignDataFd = kFirstExtensionDispid;
  static constexpr int kVerifySignDataFd = kFirstExtensionDispid + 1;
  static constexpr int kCryptDataFd = kFirstExtensionDispid + 2;
  static constexpr int kDecryptDataFd = kFirstExtensionDispid + 3;
  static constexpr uint64_t kMaxFileBytes = uint64_t{256} << 20;

  explicit TExCryptoUsage(Context context);
  // Hands the worker to the jobs to release (or releases it when a member
  // still runs on it, once that one ends).
  ~TExCryptoUsage() override;
  TExCryptoUsage(const TExCryptoUsage&) = delete;
  TExCryptoUsage& operator=(const TExCryptoUsage&) = delete;

  const InterfaceInfo& Interface() const override;
  // getClientName and the members that are not available; the others
  // finish later (Invoke refuses them).
  AutoValue Invoke(int dispid, InvokeKind kind, const std::vector<AutoValue>& in,
                   std::vector<AutoValue>& out) override;
  // The bytes a running member holds (its input) count among its client's.
  void SetHeldBytes(std::shared_ptr<HeldBytes> held) override { held_ = std::move(held); }
  bool NeedsAdmin(int dispid, InvokeKind kind) const override;
  bool FinishesLater(int dispid, InvokeKind kind) const override;
  void InvokeLater(int dispid, InvokeKind kind, const std::vector<AutoValue>& in,
                   MemberDone done) override;

 private:
  // What a member's work leaves for its answer.
  struct Results {
    AutoValue result;
    std::vector<AutoValue> out;
  };
  // The part of the object its running member shares: the worker (used
  // only on the jobs' threads) and whether a member runs (main thread).
  struct Shared {
    std::unique_ptr<TChildCrypto> worker;
    bool busy = false;
  };
  using Work = std::function<void(TMainCrypto& main, Shared& shared, Results& results)>;

  void CheckNotClosing() const;
  // The main crypto, ready (and the member's name for the client log).
  TMainCrypto& ReadyCrypto(const char* member) const;
  // Runs `work` on the jobs and ends `done` with its results; crypto
  // failures of members that convert them are logged first. `held` bytes
  // count among the client's while it runs (E_OUTOFMEMORY past its bound).
  void Start(const char* member, bool convert_errors, uint64_t held, Work work, MemberDone done);

  Context context_;
  std::shared_ptr<HeldBytes> held_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace velt

#endif  // VELT_SERVICE_COM_EX_CRYPTO_USAGE_H_
