// The provider frame's objects: key pairs, key and hash objects, the handle
// lists that own them, contexts and the process-wide state. Internal to
// libcryptprov.so; callers see only the entry points of cryptospi.h.
//
// Ownership: a context owns its two handle lists, and a list owns its
// objects. A handle is an opaque number from one process-wide counter, never
// an address and never given twice while the process lives, so a destroyed
// handle stays "not found" for good and cannot reach a later caller's
// object. Objects are shared_ptr so that a call that found one keeps it
// alive while another thread destroys its handle; each object has a mutex
// that the entry points hold while they use it. Every object holding key
// material or hash state zeroes it when destroyed.
#ifndef VELT_CRYPTPROV_FRAME_FRAME_INTERNAL_H_
#define VELT_CRYPTPROV_FRAME_FRAME_INTERNAL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cryptprov/algorithms/algorithm.h"
#include "cryptprov/algorithms/secure_bytes.h"
#include "cryptprov/numbers/provider_errors.h"
#include "cryptprov/schemes/parameter_set.h"

namespace velt::cryptprov {

// Throws velt::Error(code, what): the entry point's guard reports `code`.
[[noreturn]] void Fail(uint32_t code, std::string_view what);
// Fails with `code` unless it is 0 (a scheme's result).
void Check(uint32_t code, std::string_view what);

// The set object of `set`; fails with NTE_BAD_KEYSET_PARAM when it has none.
ParameterSet& RequireParameterSet(int set);
// Signing, verifying, agreeing and wrapping on the shared set objects run
// under this one process-wide lock.
std::mutex& SchemeLock();

// One of the container's key pairs.
struct KeyPair {
  bool present = false;
  uint32_t alg_id = 0;  // ALG_ID of its parameter set
  int set = 0;
  std::string oid;   // of alg_id
  std::string date;  // local creation date, YYYYMMDDhhmmssZ
  SecureBytes private_key;
  SecureBytes public_key;

  void Clear();
};

// A pair with a new private key of `set`, stamped with the current local
// date.
KeyPair GenerateKeyPair(int set);
// A pair of `set` with every length and field of a generated one but zero
// keys: what a container of that set measures, without making a key.
KeyPair PlaceholderPair(int set);
// The current local date as YYYYMMDDhhmmssZ.
std::string LocalDateNow();

enum KeyKind : int {
  kPublicKey = 0,
  kExchangePair = 1,
  kSignaturePair = 2,
  kKarstSessionKey = 3,
  kGostSessionKey = 4,
  kElGamalKey = 5,
};

inline bool IsSessionKind(int kind) { return kind == kKarstSessionKey || kind == kGostSessionKey; }

struct KeyObject {
  static constexpr size_t kIvSize = 8;
  static constexpr size_t kMaterialSize = 64;

  explicit KeyObject(int k) : kind(k) {}
  ~KeyObject();
  KeyObject(const KeyObject&) = delete;
  KeyObject& operator=(const KeyObject&) = delete;

  // A copy of the key (a session key's running cipher state is not copied:
  // the copy starts a new message).
  std::shared_ptr<KeyObject> Duplicate() const;
  uint32_t SessionAlgId() const { return kind == kKarstSessionKey ? 0x681E : 0x681F; }
  // The running cipher of a session key, created on first use.
  StreamCipher& Cipher();

  std::mutex mu;  // Held by an entry point while it uses the object.
  int kind;
  // kPublicKey: the key and its set.
  uint32_t alg_id = 0;
  int set = 0;
  SecureBytes public_key;
  // kExchangePair, kSignaturePair: a pair of the object's own (imported
  // outside a new key set); null for the container's pairs.
  std::unique_ptr<KeyPair> own_pair;
  // Session keys.
  bool exportable = false;
  uint8_t iv[kIvSize] = {};
  uint8_t material[kMaterialSize] = {};
  std::unique_ptr<StreamCipher> cipher;
};

// A new stream cipher of a session kind over material and vector.
std::unique_ptr<StreamCipher> MakeSessionCipher(int kind, std::span<const uint8_t, 64> material,
                                                std::span<const uint8_t, 8> iv);

enum HashKind : int {
  kHskarst = 2,
  kTgr3411 = 3,
  kKarstImit = 4,
  kGostImit = 5,
  kSha1 = 6,
  kSha512 = 7,
};

struct HashObject {
  HashObject() = default;
  ~HashObject();
  HashObject(const HashObject&) = delete;
  HashObject& operator=(const HashObject&) = delete;

  bool is_imitation() const { return kind == kKarstImit || kind == kGostImit; }
  void Feed(std::span<const uint8_t> data);
  // Finishes the object when it is not yet finished; the full value.
  std::span<const uint8_t> Value();
  std::shared_ptr<HashObject> Duplicate() const;

  std::mutex mu;  // Held by an entry point while it uses the object.
  int kind = 0;
  uint32_t alg_id = 0;
  std::unique_ptr<HashFunction> function;
  bool finished = false;
  bool data_hashed = false;
  size_t imitation_length = 16;
  SecureBytes value;
  // CALG_TG28147_IMIT only: its key and the data so far, from which a
  // duplicate is rebuilt (that imitation's state cannot be copied). The data
  // is kept up to kMaxTranscript bytes; past that it is dropped and the
  // unfinished object can no longer be duplicated (NTE_BAD_HASH_STATE).
  static constexpr size_t kMaxTranscript = size_t{1} << 20;
  SecureBytes imitation_key;
  SecureBytes transcript;
  bool transcript_dropped = false;
};

// A new hash object of `alg_id`; imitations take the session key's material.
std::shared_ptr<HashObject> MakeHashObject(uint32_t alg_id, const KeyObject* key);

// A handle no context, key or hash has had before in this process.
uintptr_t NewHandle();

template <typename T>
class HandleList {
 public:
  // The handle of a new node holding `object`.
  uintptr_t Add(std::shared_ptr<T> object) {
    auto node = std::make_unique<Node>();
    node->object = std::move(object);
    const uintptr_t handle = NewHandle();
    std::lock_guard<std::mutex> lock(mu_);
    nodes_.emplace(handle, std::move(node));
    return handle;
  }
  // Null when the handle is not in this list.
  std::shared_ptr<T> Find(uintptr_t handle) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = nodes_.find(handle);
    return it == nodes_.end() ? nullptr : it->second->object;
  }
  bool Remove(uintptr_t handle) {
    std::unique_ptr<Node> node;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = nodes_.find(handle);
      if (it == nodes_.end()) return false;
      node = std::move(it->second);
      nodes_.erase(it);
    }
    return true;  // The object goes (and is wiped) with its last user.
  }
  void Clear() {
    std::unordered_map<uintptr_t, std::unique_ptr<Node>> nodes;
    {
      std::lock_guard<std::mutex> lock(mu_);
      nodes.swap(nodes_);
    }
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return nodes_.size();
  }

 private:
  struct Node {
    std::shared_ptr<T> object;
  };
  mutable std::mutex mu_;
  std::unordered_map<uintptr_t, std::unique_ptr<Node>> nodes_;  // Guarded by mu_.
};

enum class ContextMode { kOpened, kNewKeySet, kVerifyOnly };

class Context {
 public:
  Context(std::string name, uint32_t flags, ContextMode mode, int kx_set, int sig_set);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const std::string& name() const { return name_; }
  uint32_t flags() const { return flags_; }
  ContextMode mode() const { return mode_; }
  int kx_set() const { return kx_set_; }
  int sig_set() const { return sig_set_; }

  // A copy of the pair of `kind` (kExchangePair or kSignaturePair); absent
  // pairs have present == false.
  KeyPair Pair(int kind) const;
  // Stores the pair and gives it its fixed handle (kept when it had one).
  uintptr_t SetPair(int kind, KeyPair pair);
  // 0 when the pair is absent.
  uintptr_t PairHandle(int kind) const;
  bool IsPairHandle(uintptr_t handle) const;
  // The pair a key object of kind 1 or 2 stands for: its own or the
  // container's. Fails with NTE_BAD_KEY_STATE when it is absent.
  KeyPair PairOf(const KeyObject& key) const;

  HandleList<KeyObject> keys;
  HandleList<HashObject> hashes;
  // Kept and reported for parameter 58. There is no window-message queue to
  // pump between blocks here: long loops simply run.
  std::atomic<uint32_t> no_message_pump{0};
  std::atomic<uint32_t> last_error{0};

  // Enumeration cursors of provider parameters 1, 2, 22 and 57, and the
  // names of 57, read on its first call.
  std::mutex enum_mu;
  uint32_t algorithm_cursor = 0;      // Guarded by enum_mu.
  uint32_t extended_cursor = 0;       // Guarded by enum_mu.
  uint32_t container_cursor = 0;      // Guarded by enum_mu.
  uint32_t profile_cursor = 0;        // Guarded by enum_mu.
  bool profiles_read = false;         // Guarded by enum_mu.
  std::vector<std::string> profiles;  // Guarded by enum_mu.

 private:
  const std::string name_;
  const uint32_t flags_;
  const ContextMode mode_;
  const int kx_set_;
  const int sig_set_;
  mutable std::mutex pairs_mu_;
  KeyPair kx_;                // Guarded by pairs_mu_.
  KeyPair sig_;               // Guarded by pairs_mu_.
  uintptr_t kx_handle_ = 0;   // Guarded by pairs_mu_.
  uintptr_t sig_handle_ = 0;  // Guarded by pairs_mu_.
};

// Live contexts by handle.
uintptr_t AddContext(std::shared_ptr<Context> context);
std::shared_ptr<Context> FindContext(uintptr_t handle);
bool RemoveContext(uintptr_t handle);
// Releases (and so wipes) every context still open; for library unload.
void ReleaseAllContexts();

// Process-wide state.
struct ProcessState {
  std::atomic<int> default_kx_set{8};
  std::atomic<int> default_sig_set{8};
  std::atomic<uint32_t> last_error{0};
  std::mutex mu;
  std::string default_container_name;  // Guarded by mu.
};
ProcessState& Process();

// Container ("profile") encoding: DER with its check value.
inline constexpr size_t kMaxContainerSize = 65535;
// Fails with NTE_NO_MEMORY when the container cannot be encoded.
SecureBytes EncodeContainer(std::string_view name, const KeyPair& kx, const KeyPair& sig);
// Fails with NTE_BAD_KEYSET for a malformed container, a wrong check value or
// name, or keys that do not fit their parameter sets.
void DecodeContainer(std::span<const uint8_t> container, std::string_view name, KeyPair& kx,
                     KeyPair& sig);

// Key blobs of CPExportKey and CPImportKey (blobs.cc).
SecureBytes ExportKeyBlob(Context& context, KeyObject& key, KeyObject* export_key,
                          uint32_t blob_type);
uintptr_t ImportKeyBlob(Context& context, std::span<const uint8_t> blob, KeyObject* import_key,
                        bool exportable);

// The creation date of a pair as universal time text (key parameters 60 and
// 61); see key_dates.cc.
std::string UniversalDateText(std::string_view local_date);

// The session cache of provider parameters 53 and 54 (session_cache.cc).
void CreateSessionCache();
void DeleteSessionCache();
// False when there is no cache or the key is longer than 128 bytes.
bool SessionCacheAdd(std::span<const uint8_t> key, std::span<const uint8_t> value);
bool SessionCacheLookup(std::span<const uint8_t> key, SecureBytes& value);

}  // namespace velt::cryptprov

#endif  // VELT_CRYPTPROV_FRAME_FRAME_INTERNAL_H_
