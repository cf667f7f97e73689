// TMainCrypto: the service's one owner of the PKI client library. It loads
// libtrustcli.so, hands it the key container of the key folder, opens the
// client context on the folder's stores, records the owner's name and the
// validity of the own certificate, of the CRL and of the CA certificate,
// keeps the crypto state (fatal, light error, ready) and announces every
// setting of it, turns every library number into the right exception
// (error classification), answers certificate and CRL lookups and hands out
// the per-object workers (TChildCrypto).
//
// Thread-safe: the main thread, the session thread and the crypto workers
// share it. The state, owner name and dates are kept under a lock; the
// library's client context serialises its own store changes. Calls into the
// library may wait on the store's cross-process lock, so the service's main
// thread only uses the accessors that read the kept state (State, OwnerName,
// Validity, the flags); every other call runs on a session or worker thread.
#ifndef VELT_SERVICE_CRYPTO_MAIN_CRYPTO_H_
#define VELT_SERVICE_CRYPTO_MAIN_CRYPTO_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/event_logging.h"
#include "platform/time_text.h"
#include "service/crypto/crypto_errors.h"
#include "service/crypto/trustcli_library.h"
#include "trustcli/trustcli_exports.h"

namespace velt {

class TChildCrypto;

// The state byte; message 1035 carries it as its first parameter.
enum class CryptoState : uint8_t { kFatal = 0, kLight = 1, kReady = 2 };

enum class CertificateKind { kSignature, kEncryption };

// Key algorithm OIDs of the two certificates of a participant, and the
// content-encryption algorithm of messages and sessions.
inline constexpr char kSignatureKeyOid[] = "1.3.6.1.4.1.32473.1.2.2";
inline constexpr char kEncryptionKeyOid[] = "1.3.6.1.4.1.32473.1.4.4";
inline constexpr char kContentEncryptionOid[] = "1.3.6.1.4.1.32473.1.2.4";
// The provider's own key-exchange algorithm: keys that must migrate.
inline constexpr uint32_t kOwnKeyExchangeAlgorithm = 43553;
// Names travel to the library as zero-terminated texts of this many bytes.
inline constexpr size_t kCryptoNameField = 256;

// Validity read by the certificate check. A date the library did not give,
// or gave in a form that is not a valid time, is empty (the zero date).
struct TCryptoValidity {
  std::optional<SystemTime> own_from, own_to;
  std::optional<SystemTime> crl_this_update, crl_next_update;
  std::optional<SystemTime> ca_from, ca_to;
  uint32_t crl_number = 0;
};

// A CRL lookup: the record the library parsed and the list's bytes.
struct TCrlLookup {
  CrlInfoRecord record{};
  std::vector<uint8_t> body;
};

class TMainCrypto {
 public:
  struct Options {
    // The configured key folder: the key container and the stores ROOT, CA,
    // LOCAL, MY below it.
    std::string keys_path;
    // The container file inside the key folder; empty: the folder's single
    // "*.bin" (several are an error naming them).
    std::string container_file;
    // The name the key container was made under (the provider opens a
    // container only under its own name).
    std::string container_name = "YVS94425";
    // libtrustcli.so to load; empty: the one beside the program.
    std::string library_path;
    // Folder of the crypto log; empty: "<home>/Logs/crypto/".
    std::string log_directory;
    // Announces a state setting (the service posts message 1035). Called on
    // every setting, also when the value does not change, from whichever
    // thread set it; it must only post.
    std::function<void(CryptoState)> announce;
  };

  // The start-up: loads the library, passes the key container, initialises
  // the client context, reads the owner name and checks the own key
  // against the own certificates. Every step is logged to the crypto log; a
  // failure is logged as "Ошибка: <text>" and thrown (velt::Error or an
  // ECryptoException), and the service then runs without a main crypto.
  explicit TMainCrypto(Options options);
  // Workers must be released first. De-initialises the client context and
  // unloads the library (both logged).
  ~TMainCrypto();
  TMainCrypto(const TMainCrypto&) = delete;
  TMainCrypto& operator=(const TMainCrypto&) = delete;

  // Checks the store (VerifyCertCRL) and reads the validity of the own
  // certificate, the CRL and the CA certificate. Throws ECryptoSysException
  // 1011 when the client is not initialised, and the classified errors.
  void CertificateCheck();

  // The kept state; never fails and never calls the library.
  CryptoState State() const;
  bool Ready() const { return State() == CryptoState::kReady; }
  // Whether any check has set the state yet (before that the service
  // reports a fatal state).
  bool StateAnnounced() const;
  bool Initialised() const;
  std::string OwnerName() const;
  const std::string& LibraryVersion() const { return library_->version(); }
  bool IsRegister() const { return is_register_; }
  bool IsOnline() const { return is_online_; }
  // Throws ECryptoSysException 1011 when not initialised.
  TCryptoValidity Validity() const;

  // A worker with its own crypt session. Throws 1011 when not initialised.
  std::unique_ptr<TChildCrypto> CreateWorker();

  // The certificate of `name` of `kind` (store MY for the owner, LOCAL for
  // others); the latest valid-from wins among several. A zero-filled
  // record when there is none.
  CertInfoRecord LookupCertificate(std::string_view name, CertificateKind kind);
  // The CRL `issuer` issued (store MY when `issuer` is the owner's name,
  // else LOCAL). A participant's issuer is the `issuer` of its certificate
  // record.
  TCrlLookup LookupCrl(std::string_view issuer);
  // The record of the CRL of `issuer` in LOCAL; `log` is the caller's
  // logging switch for the error classification.
  CrlInfoRecord CheckCrl(std::string_view issuer, bool log);
  // True when the own key uses the provider's own key-exchange algorithm.
  bool UsesOwnAlgorithm();
  // Upper-case hexadecimal text of `bytes` (at most 64 of them).
  std::string HexText(std::span<const uint8_t> bytes);

  // Offline additions to the stores. A certificate that is already there
  // (389) is only logged.
  void AddCertificate(std::span<const uint8_t> der);
  void AddCrl(std::span<const uint8_t> der);

  // Error classification of a library number: may set the state, logs when
  // `log` is on, and throws the exception the number calls for (0 and the
  // numbers that only continue return).
  void Classify(int code, std::string_view party, bool log = true);

  TEventLogging& log() { return *log_; }
  TTrustcliLibrary& library() { return *library_; }
  ClientContext* context() { return context_; }

 private:
  friend class TChildCrypto;
  void SetState(CryptoState state);
  void RequireInitialised() const;
  void LoadKeyContainer();
  void CheckOwnKey();
  void Unregister(TChildCrypto* worker);
  void Release() noexcept;
  // The CRL of `issuer` in the store of `selector` (the two-call pattern),
  // parsed; `log` is the classification's logging switch.
  TCrlLookup FetchCrl(int selector, std::string_view issuer, bool log);

  Options options_;
  std::unique_ptr<TEventLogging> log_;
  std::unique_ptr<TTrustcliLibrary> library_;
  ClientContext* context_ = nullptr;
  bool is_register_ = false;
  bool is_online_ = false;

  mutable std::mutex mutex_;  // guards what follows
  bool initialised_ = false;
  CryptoState state_ = CryptoState::kFatal;
  bool state_announced_ = false;
  std::string owner_name_;
  TCryptoValidity validity_;
  std::vector<TChildCrypto*> workers_;
};

}  // namespace velt

#endif  // VELT_SERVICE_CRYPTO_MAIN_CRYPTO_H_
