// Key pairs, key and hash objects, contexts and the process-wide state.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cryptprov/algorithms/gostr3411_94.h"
#include "cryptprov/algorithms/karst_cipher.h"
#include "cryptprov/algorithms/karst_imit.h"
#include "cryptprov/algorithms/sha1.h"
#include "cryptprov/algorithms/sha512.h"
#include "cryptprov/algorithms/tg28147.h"
#include "cryptprov/frame/algorithm_table.h"
#include "cryptprov/frame/frame_internal.h"
#include "platform/error.h"

namespace velt::cryptprov {

void Fail(uint32_t code, std::string_view what) { throw Error(code, std::string(what)); }

void Check(uint32_t code, std::string_view what) {
  if (code != kNoError) Fail(code, what);
}

ParameterSet& RequireParameterSet(int set) {
  ParameterSet* object = GetParameterSet(set);
  if (object == nullptr) Fail(NTE_BAD_KEYSET_PARAM, "no parameter set " + std::to_string(set));
  return *object;
}

std::mutex& SchemeLock() {
  static std::mutex mu;
  return mu;
}

void KeyPair::Clear() {
  present = false;
  alg_id = 0;
  set = 0;
  oid.clear();
  date.clear();
  private_key.clear();
  public_key.clear();
}

std::string LocalDateNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

KeyPair PlaceholderPair(int set) {
  ParameterSet& object = RequireParameterSet(set);
  KeyPair pair;
  pair.private_key.resize(object.private_bytes());
  pair.public_key.resize(object.public_bytes());
  pair.present = true;
  pair.set = set == 0 ? 8 : set;
  pair.alg_id = AlgIdOfParameterSet(pair.set);
  pair.oid = std::string(OidOfAlgId(pair.alg_id));
  pair.date = LocalDateNow();
  return pair;
}

KeyPair GenerateKeyPair(int set) {
  KeyPair pair = PlaceholderPair(set);
  ParameterSet& object = RequireParameterSet(pair.set);
  std::lock_guard<std::mutex> lock(SchemeLock());
  Check(object.GenerateKeyPair(pair.private_key, pair.public_key), "key pair generation");
  return pair;
}

KeyObject::~KeyObject() {
  SecureWipe(iv, sizeof iv);
  SecureWipe(material, sizeof material);
}

std::shared_ptr<KeyObject> KeyObject::Duplicate() const {
  auto copy = std::make_shared<KeyObject>(kind);
  copy->alg_id = alg_id;
  copy->set = set;
  copy->public_key = public_key;
  if (own_pair) copy->own_pair = std::make_unique<KeyPair>(*own_pair);
  copy->exportable = exportable;
  std::memcpy(copy->iv, iv, sizeof iv);
  std::memcpy(copy->material, material, sizeof material);
  return copy;
}

StreamCipher& KeyObject::Cipher() {
  if (!cipher) cipher = MakeSessionCipher(kind, material, iv);
  return *cipher;
}

std::unique_ptr<StreamCipher> MakeSessionCipher(int kind, std::span<const uint8_t, 64> material,
                                                std::span<const uint8_t, 8> iv) {
  if (kind == kKarstSessionKey) return std::make_unique<KarstCipher>(material, iv);
  return std::make_unique<Tg28147Cipher>(material, iv);
}

HashObject::~HashObject() {
  // The functions wipe their own state; the value and key are SecureBytes.
  function.reset();
}

void HashObject::Feed(std::span<const uint8_t> data) {
  if (finished) Fail(NTE_BAD_HASH_STATE, "hash already finished");
  function->Update(data);
  if (kind == kGostImit && !transcript_dropped) {
    if (transcript.size() + data.size() > kMaxTranscript) {
      transcript.clear();
      transcript_dropped = true;
    } else {
      transcript.insert(transcript.end(), data.begin(), data.end());
    }
  }
  data_hashed = true;
}

std::span<const uint8_t> HashObject::Value() {
  if (!finished) {
    value.assign(function->size(), 0);
    function->Final(value);
    transcript.clear();
    finished = true;
  }
  return value;
}

namespace {

template <typename T>
std::unique_ptr<HashFunction> CopyAs(const HashFunction& f) {
  return std::make_unique<T>(static_cast<const T&>(f));
}

}  // namespace

std::shared_ptr<HashObject> HashObject::Duplicate() const {
  if (kind == kGostImit && !finished && transcript_dropped)
    Fail(NTE_BAD_HASH_STATE, "imitation too long to duplicate");
  auto copy = std::make_shared<HashObject>();
  copy->kind = kind;
  copy->alg_id = alg_id;
  copy->finished = finished;
  copy->data_hashed = data_hashed;
  copy->imitation_length = imitation_length;
  copy->value = value;
  copy->imitation_key = imitation_key;
  copy->transcript = transcript;
  copy->transcript_dropped = transcript_dropped;
  switch (kind) {
    case kHskarst:
    case kTgr3411:
      copy->function = CopyAs<GostR341194>(*function);
      break;
    case kKarstImit:
      copy->function = CopyAs<KarstImit>(*function);
      break;
    case kSha1:
      copy->function = CopyAs<Sha1>(*function);
      break;
    case kSha512:
      copy->function = CopyAs<Sha512>(*function);
      break;
    case kGostImit: {
      copy->function = std::make_unique<Tg28147Imit>(
          std::span<const uint8_t, 64>(imitation_key.data(), imitation_key.size()));
      if (!finished) copy->function->Update(transcript);
      break;
    }
    default:
      Fail(NTE_BAD_HASH, "unknown hash kind");
  }
  return copy;
}

std::shared_ptr<HashObject> MakeHashObject(uint32_t alg_id, const KeyObject* key) {
  auto hash = std::make_shared<HashObject>();
  hash->alg_id = alg_id;
  auto require_key = [&](int kind) -> std::span<const uint8_t, 64> {
    if (key == nullptr || key->kind != kind) Fail(NTE_BAD_KEY, "imitation without its session key");
    return key->material;
  };
  switch (alg_id) {
    case 0x801C:
      hash->kind = kHskarst;
      hash->function = std::make_unique<GostR341194>(GostR341194::Hskarst());
      break;
    case 0x801D:
      hash->kind = kTgr3411;
      hash->function = std::make_unique<GostR341194>();
      break;
    case 0x801E:
      hash->kind = kKarstImit;
      hash->function = std::make_unique<KarstImit>(require_key(kKarstSessionKey));
      break;
    case 0x801F: {
      hash->kind = kGostImit;
      auto material = require_key(kGostSessionKey);
      hash->imitation_key.assign(material.begin(), material.end());
      hash->function = std::make_unique<Tg28147Imit>(material);
      break;
    }
    case 0x8004:
      hash->kind = kSha1;
      hash->function = std::make_unique<Sha1>();
      break;
    case 0x801B:
      hash->kind = kSha512;
      hash->function = std::make_unique<Sha512>();
      break;
    default:
      Fail(NTE_BAD_ALGID, "unknown hash algorithm");
  }
  return hash;
}

Context::Context(std::string name, uint32_t flags, ContextMode mode, int kx_set, int sig_set)
    : name_(std::move(name)), flags_(flags), mode_(mode), kx_set_(kx_set), sig_set_(sig_set) {}

Context::~Context() {
  keys.Clear();
  hashes.Clear();
  kx_.Clear();
  sig_.Clear();
}

KeyPair Context::Pair(int kind) const {
  std::lock_guard<std::mutex> lock(pairs_mu_);
  return kind == kExchangePair ? kx_ : sig_;
}

uintptr_t Context::SetPair(int kind, KeyPair pair) {
  std::lock_guard<std::mutex> lock(pairs_mu_);
  KeyPair& slot = kind == kExchangePair ? kx_ : sig_;
  uintptr_t& handle = kind == kExchangePair ? kx_handle_ : sig_handle_;
  slot = std::move(pair);
  if (handle == 0) handle = keys.Add(std::make_shared<KeyObject>(kind));
  return handle;
}

uintptr_t Context::PairHandle(int kind) const {
  std::lock_guard<std::mutex> lock(pairs_mu_);
  return kind == kExchangePair ? kx_handle_ : kind == kSignaturePair ? sig_handle_ : 0;
}

bool Context::IsPairHandle(uintptr_t handle) const {
  std::lock_guard<std::mutex> lock(pairs_mu_);
  return handle != 0 && (handle == kx_handle_ || handle == sig_handle_);
}

KeyPair Context::PairOf(const KeyObject& key) const {
  KeyPair pair = key.own_pair ? *key.own_pair : Pair(key.kind);
  if (!pair.present) Fail(NTE_BAD_KEY_STATE, "key pair absent");
  return pair;
}

namespace {

struct ContextTable {
  std::mutex mu;
  std::unordered_map<uintptr_t, std::shared_ptr<Context>> contexts;  // Guarded by mu.
};

ContextTable& Contexts() {
  // Never destroyed: a thread still inside an entry point at exit finds it.
  static auto* table = new ContextTable;
  return *table;
}

}  // namespace

uintptr_t NewHandle() {
  // Starts away from zero and from small numbers a caller might pass by
  // mistake; 2^64 handles outlast any process.
  static std::atomic<uintptr_t> next{0x10000};
  return next.fetch_add(1, std::memory_order_relaxed);
}

uintptr_t AddContext(std::shared_ptr<Context> context) {
  const uintptr_t handle = NewHandle();
  ContextTable& table = Contexts();
  std::lock_guard<std::mutex> lock(table.mu);
  table.contexts.emplace(handle, std::move(context));
  return handle;
}

std::shared_ptr<Context> FindContext(uintptr_t handle) {
  ContextTable& table = Contexts();
  std::lock_guard<std::mutex> lock(table.mu);
  auto it = table.contexts.find(handle);
  return it == table.contexts.end() ? nullptr : it->second;
}

bool RemoveContext(uintptr_t handle) {
  std::shared_ptr<Context> context;
  ContextTable& table = Contexts();
  std::lock_guard<std::mutex> lock(table.mu);
  auto it = table.contexts.find(handle);
  if (it == table.contexts.end()) return false;
  context = std::move(it->second);
  table.contexts.erase(it);
  return true;
}

void ReleaseAllContexts() {
  std::unordered_map<uintptr_t, std::shared_ptr<Context>> contexts;
  ContextTable& table = Contexts();
  {
    std::lock_guard<std::mutex> lock(table.mu);
    contexts.swap(table.contexts);
  }
}

ProcessState& Process() {
  static auto* state = new ProcessState;
  return *state;
}

}  // namespace velt::cryptprov
