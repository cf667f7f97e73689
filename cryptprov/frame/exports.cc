// The exported CryptoSPI entry points of libcryptprov.so. Each one runs its
// body through SpiGuard; bodies fail by throwing velt::Error with the code to
// report (Fail). Handles are looked up in their lists and never followed.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "cryptprov/algorithms/key_derivation.h"
#include "cryptprov/algorithms/random_generator.h"
#include "cryptprov/frame/algorithm_table.h"
#include "cryptprov/frame/cryptospi.h"
#include "cryptprov/frame/frame_internal.h"
#include "cryptprov/frame/spi_guard.h"
#include "platform/com/registration.h"
#include "platform/last_error.h"
#include "platform/registry.h"

#define VELT_CRYPTPROV_EXPORT extern "C" __attribute__((visibility("default")))

namespace velt::cryptprov {

using spi::HCRYPTPROV;

uint32_t ReportedCode(int64_t code) {
  const auto c = static_cast<uint32_t>(code);
  if (code == kBadLength) return NTE_BAD_LEN;
  if (code >= 0x80090001 && code <= 0x800900FF) return c;
  if (c == ERROR_MORE_DATA || c == ERROR_NO_MORE_ITEMS || c == ERROR_INVALID_PARAMETER) return c;
  return NTE_FAIL;
}

void ReportFailure(HCRYPTPROV prov, uint32_t code) noexcept {
  velt::SetLastError(code);
  Process().last_error.store(code);
  if (prov == 0) return;
  try {
    if (auto context = FindContext(prov)) context->last_error.store(code);
  } catch (...) {
    // Recording for parameter 55 is best effort; the thread's value is set.
  }
}

namespace {

constexpr uint32_t kProviderType = 25;
constexpr uint32_t kProviderVersion = 0x300;
constexpr uint32_t kSoftwareImplementation = 2;
constexpr char kProviderName[] = "Karst CSP";
constexpr char kMediumName[] = "Memory";
constexpr char kProviderKey[] = "Software\\Orvalis\\Karst CSP";
constexpr char kProviderEntry[] =
    "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\Karst CSP";
constexpr size_t kMaxContainerName = 511;  // The context keeps 512 bytes with the NUL.
constexpr size_t kMaxProfiles = 64;
constexpr size_t kMaxProfileName = 128;

std::shared_ptr<Context> RequireContext(HCRYPTPROV prov) {
  auto context = FindContext(prov);
  if (!context) Fail(NTE_BAD_UID, "unknown context");
  return context;
}

std::shared_ptr<KeyObject> RequireKey(Context& context, spi::HCRYPTKEY key) {
  auto object = context.keys.Find(key);
  if (!object) Fail(NTE_BAD_KEY, "unknown key");
  return object;
}

std::shared_ptr<HashObject> RequireHash(Context& context, spi::HCRYPTHASH hash) {
  auto object = context.hashes.Find(hash);
  if (!object) Fail(NTE_BAD_HASH, "unknown hash");
  return object;
}

template <typename T>
T* RequireOut(T* out) {
  if (out == nullptr) Fail(ERROR_INVALID_PARAMETER, "missing output");
  return out;
}

void RequireNoFlags(spi::DWORD flags) {
  if (flags != 0) Fail(NTE_BAD_FLAGS, "flags must be 0");
}

// The CryptoSPI output rule: the needed length is always returned; a null
// buffer asks for it only; a shorter buffer is ERROR_MORE_DATA.
void Output(std::span<const uint8_t> value, uint8_t* data, spi::DWORD* length) {
  RequireOut(length);
  const spi::DWORD capacity = *length;
  *length = static_cast<spi::DWORD>(value.size());
  if (data == nullptr) return;
  if (capacity < value.size()) Fail(ERROR_MORE_DATA, "buffer too short");
  if (!value.empty()) std::memcpy(data, value.data(), value.size());
}

void OutputDword(uint32_t v, uint8_t* data, spi::DWORD* length) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                            static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  Output(bytes, data, length);
}

// Text with its terminating NUL.
void OutputText(std::string_view text, uint8_t* data, spi::DWORD* length) {
  std::string with_nul(text);
  with_nul.push_back('\0');
  Output({reinterpret_cast<const uint8_t*>(with_nul.data()), with_nul.size()}, data, length);
}

uint32_t ReadDword(const uint8_t* data) {
  RequireOut(data);
  return data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24);
}

// Locks one or two objects (the same object once).
template <typename A, typename B>
class LockPair {
 public:
  LockPair(A* a, B* b) {
    if (a != nullptr && b != nullptr && static_cast<void*>(a) != static_cast<void*>(b)) {
      std::lock(a->mu, b->mu);
      a_ = std::unique_lock<std::mutex>(a->mu, std::adopt_lock);
      b_ = std::unique_lock<std::mutex>(b->mu, std::adopt_lock);
    } else if (a != nullptr) {
      a_ = std::unique_lock<std::mutex>(a->mu);
    } else if (b != nullptr) {
      b_ = std::unique_lock<std::mutex>(b->mu);
    }
  }

 private:
  std::unique_lock<std::mutex> a_;
  std::unique_lock<std::mutex> b_;
};

// --- Contexts -----------------------------------------------------------

void Acquire(HCRYPTPROV* prov, const char* name, spi::DWORD flags, uint8_t* container,
             spi::DWORD* container_length) {
  RequireOut(prov);
  *prov = 0;
  if (name == nullptr) Fail(NTE_BAD_KEYSET_PARAM, "no container name");
  const size_t name_length = strnlen(name, kMaxContainerName + 1);
  if (name_length > kMaxContainerName) Fail(NTE_BAD_KEYSET_PARAM, "container name too long");
  const std::string container_name(name, name_length);
  ProcessState& process = Process();
  const int kx_set = process.default_kx_set.load();
  const int sig_set = process.default_sig_set.load();

  std::shared_ptr<Context> context;
  switch (flags) {
    case 0:
    case spi::CRYPT_MACHINE_KEYSET: {
      if (container == nullptr) Fail(NTE_BAD_KEYSET, "no container given");
      if (container_length == nullptr || *container_length == 0)
        Fail(NTE_BAD_KEYSET_PARAM, "empty container");
      KeyPair kx, sig;
      DecodeContainer({container, *container_length}, container_name, kx, sig);
      context =
          std::make_shared<Context>(container_name, flags, ContextMode::kOpened, kx_set, sig_set);
      if (kx.present) context->SetPair(kExchangePair, std::move(kx));
      if (sig.present) context->SetPair(kSignaturePair, std::move(sig));
      break;
    }
    case spi::CRYPT_NEWKEYSET:
    case spi::CRYPT_NEWKEYSET | spi::CRYPT_MACHINE_KEYSET: {
      if (container == nullptr && container_length != nullptr) {
        // A size query: the container's length depends only on the name and
        // the sets, so it is measured on placeholder keys. No pair is made
        // and no context is left that the caller would never see.
        *container_length = static_cast<spi::DWORD>(
            EncodeContainer(container_name, PlaceholderPair(kx_set), PlaceholderPair(sig_set))
                .size());
        return;
      }
      KeyPair kx = GenerateKeyPair(kx_set);
      KeyPair sig = GenerateKeyPair(sig_set);
      const SecureBytes encoded = EncodeContainer(container_name, kx, sig);
      if (container_length != nullptr) {
        const spi::DWORD capacity = *container_length;
        *container_length = static_cast<spi::DWORD>(encoded.size());
        if (container != nullptr) {
          if (capacity < encoded.size()) Fail(ERROR_MORE_DATA, "container buffer too short");
          std::memcpy(container, encoded.data(), encoded.size());
        }
      }
      context = std::make_shared<Context>(container_name, flags, ContextMode::kNewKeySet, kx_set,
                                          sig_set);
      context->SetPair(kExchangePair, std::move(kx));
      context->SetPair(kSignaturePair, std::move(sig));
      break;
    }
    case spi::CRYPT_DELETEKEYSET:
    case spi::CRYPT_DELETEKEYSET | spi::CRYPT_MACHINE_KEYSET:
      if (container != nullptr && container_length != nullptr)
        SecureWipe(container, *container_length);
      return;
    case spi::CRYPT_SILENT:
    case spi::CRYPT_SILENT | spi::CRYPT_MACHINE_KEYSET:
      Fail(NTE_SILENT_CONTEXT, "silent contexts are not offered");
    case spi::CRYPT_VERIFYCONTEXT:
      context = std::make_shared<Context>(container_name, flags, ContextMode::kVerifyOnly, kx_set,
                                          sig_set);
      break;
    default:
      Fail(NTE_BAD_FLAGS, "unknown acquire flags");
  }
  *prov = AddContext(std::move(context));
}

// --- Provider parameters ------------------------------------------------

uint32_t PublicBits(const Context& context, int kind, uint32_t table_bits) {
  const KeyPair pair = context.Pair(kind);
  if (pair.present) return static_cast<uint32_t>(pair.public_key.size() * 8);
  ParameterSet* set = GetParameterSet(kind == kExchangePair ? context.kx_set() : context.sig_set());
  return set == nullptr ? table_bits : static_cast<uint32_t>(set->public_bytes() * 8);
}

// The length an algorithm record reports: the context's public key length
// for the four asymmetric algorithms, else the table's.
bool IsSignatureEntry(const AlgorithmEntry& e) {
  return e.name == "CALG_SGKARST" || e.name == "CALG_TGR3410";
}
bool IsExchangeEntry(const AlgorithmEntry& e) {
  return e.name == "CALG_ELGAM" || e.name == "CALG_KARSTDH";
}

void PutField(uint8_t* record, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; ++i) record[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Advances `cursor` over `count` items, CRYPT_FIRST restarting; past the end
// ERROR_NO_MORE_ITEMS and the cursor back at the start.
template <typename Emit>
void Enumerate(uint32_t& cursor, size_t count, spi::DWORD flags, uint8_t* data, spi::DWORD* length,
               Emit&& emit) {
  if (flags & spi::CRYPT_FIRST) cursor = 0;
  if (cursor >= count) {
    cursor = 0;
    Fail(ERROR_NO_MORE_ITEMS, "end of enumeration");
  }
  emit(cursor, data, length);
  if (data != nullptr) ++cursor;
}

std::vector<std::string> ReadProfiles() {
  std::vector<std::string> names;
  for (RegistryRoot root : {RegistryRoot::kCurrentUser, RegistryRoot::kLocalMachine}) {
    try {
      const auto found = RegistryKey(root, std::string(kProviderKey) + "\\Profiles").SubKeyNames();
      size_t taken = 0;
      for (const std::string& name : found) {
        if (taken == kMaxProfiles) break;
        if (name.size() > kMaxProfileName) continue;
        names.push_back(name);
        ++taken;
      }
    } catch (const Error&) {
      // An unreadable hive has no profiles to report.
    }
  }
  return names;
}

void GetProvParam(Context& context, spi::DWORD param, uint8_t* data, spi::DWORD* length,
                  spi::DWORD flags) {
  switch (param) {
    case 1: {
      std::lock_guard<std::mutex> lock(context.enum_mu);
      Enumerate(context.algorithm_cursor, AlgorithmTable().size(), flags, data, length,
                [&](uint32_t i, uint8_t* out, spi::DWORD* out_length) {
                  const AlgorithmEntry& e = AlgorithmTable()[i];
                  uint32_t bits = e.bits;
                  if (IsSignatureEntry(e)) bits = PublicBits(context, kSignaturePair, e.bits);
                  if (IsExchangeEntry(e)) bits = PublicBits(context, kExchangePair, e.bits);
                  uint8_t record[32] = {};
                  PutField(record, 0, e.alg_id);
                  PutField(record, 4, bits);
                  PutField(record, 8, static_cast<uint32_t>(e.name.size() + 1));
                  std::memcpy(record + 12, e.name.data(), e.name.size());
                  Output(record, out, out_length);
                });
      return;
    }
    case 22: {
      std::lock_guard<std::mutex> lock(context.enum_mu);
      Enumerate(context.extended_cursor, AlgorithmTable().size(), flags, data, length,
                [&](uint32_t i, uint8_t* out, spi::DWORD* out_length) {
                  const AlgorithmEntry& e = AlgorithmTable()[i];
                  uint32_t def = e.bits, min = 0, max = e.bits;
                  if (IsSignatureEntry(e) || IsExchangeEntry(e)) {
                    def = PublicBits(context, IsSignatureEntry(e) ? kSignaturePair : kExchangePair,
                                     e.bits);
                    min = 512;
                    max = 8192;
                  }
                  uint8_t record[88] = {};
                  PutField(record, 0, e.alg_id);
                  PutField(record, 4, def);
                  PutField(record, 8, min);
                  PutField(record, 12, max);
                  PutField(record, 16, 0);
                  PutField(record, 20, static_cast<uint32_t>(e.name.size() + 1));
                  std::memcpy(record + 24, e.name.data(), e.name.size());
                  PutField(record, 44, static_cast<uint32_t>(e.oid.size() + 1));
                  std::memcpy(record + 48, e.oid.data(), e.oid.size());
                  Output(record, out, out_length);
                });
      return;
    }
    case 2: {
      // The process-wide list of container names stays empty here.
      std::lock_guard<std::mutex> lock(context.enum_mu);
      Enumerate(context.container_cursor, 0, flags, data, length,
                [](uint32_t, uint8_t*, spi::DWORD*) {});
      return;
    }
    case 57: {
      std::lock_guard<std::mutex> lock(context.enum_mu);
      if ((flags & spi::CRYPT_FIRST) || !context.profiles_read) {
        context.profiles = ReadProfiles();
        context.profiles_read = true;
        context.profile_cursor = 0;
      }
      try {
        Enumerate(context.profile_cursor, context.profiles.size(), 0, data, length,
                  [&](uint32_t i, uint8_t* out, spi::DWORD* out_length) {
                    OutputText(context.profiles[i], out, out_length);
                  });
      } catch (const Error& e) {
        if (static_cast<uint32_t>(e.code()) == ERROR_NO_MORE_ITEMS) {
          context.profiles.clear();
          context.profiles_read = false;
        }
        throw;
      }
      return;
    }
    case 3:
      return OutputDword(kSoftwareImplementation, data, length);
    case 4:
      return OutputText(kProviderName, data, length);
    case 5:
      return OutputDword(kProviderVersion, data, length);
    case 6:
    case 36:
      return OutputText(context.name(), data, length);
    case 16:
      return OutputDword(kProviderType, data, length);
    case 17:
      return OutputText(kMediumName, data, length);
    case 34:
    case 35:
      return OutputDword(0, data, length);
    case 55:
      return OutputDword(context.last_error.load(), data, length);
    case 56:
      return OutputText("", data, length);
    case 58:
      return OutputDword(context.no_message_pump.load(), data, length);
    default:
      Fail(NTE_BAD_TYPE, "unknown provider parameter");
  }
}

void SetProcessParam(spi::DWORD param, const uint8_t* data) {
  ProcessState& process = Process();
  switch (param) {
    case 6: {
      RequireOut(data);
      const char* text = reinterpret_cast<const char*>(data);
      const size_t n = strnlen(text, kMaxContainerName + 1);
      if (n > kMaxContainerName) Fail(NTE_BAD_DATA, "container name too long");
      std::lock_guard<std::mutex> lock(process.mu);
      process.default_container_name.assign(text, n);
      return;
    }
    case 51:
    case 52: {
      const int set = ParameterSetOfAlgId(ReadDword(data));
      if (set == 0 || GetParameterSet(set) == nullptr)
        Fail(NTE_BAD_KEYSET_PARAM, "identifier without a parameter set");
      (param == 51 ? process.default_kx_set : process.default_sig_set).store(set);
      return;
    }
    case 53:
      return CreateSessionCache();
    case 54:
      return DeleteSessionCache();
    default:
      Fail(NTE_BAD_UID, "provider parameter needs a context");
  }
}

void SetContextParam(Context& context, spi::DWORD param, const uint8_t* data) {
  switch (param) {
    case 8:
      return;  // Accepted and ignored.
    case 58: {
      const uint32_t v = ReadDword(data);
      if (v > 1) Fail(NTE_BAD_DATA, "flag must be 0 or 1");
      context.no_message_pump.store(v);
      return;
    }
    case 50:
    case 59:
      // Medium operations: containers live in the caller's memory, there is
      // no medium to act on.
      return;
    default:
      Fail(NTE_BAD_TYPE, "unknown provider parameter");
  }
}

// --- Keys ---------------------------------------------------------------

std::shared_ptr<KeyObject> NewSessionKey(spi::ALG_ID algid) {
  auto key =
      std::make_shared<KeyObject>(algid == spi::CALG_CRKARST ? kKarstSessionKey : kGostSessionKey);
  return key;
}

bool IsSessionAlgId(spi::ALG_ID algid) {
  return algid == spi::CALG_CRKARST || algid == spi::CALG_TG28147;
}

// The hash value for signing, verifying and deriving: the description
// (when given) is hashed in first; a finished object then refuses it.
std::span<const uint8_t> FetchHashValue(HashObject& hash, const char* description) {
  if (hash.kind < kHskarst || hash.kind > kSha512) Fail(NTE_BAD_ALGID, "not a hash");
  if (description != nullptr) {
    if (hash.finished) Fail(NTE_BAD_HASH_STATE, "hash already finished");
    hash.Feed({reinterpret_cast<const uint8_t*>(description), std::strlen(description)});
  }
  return hash.Value();
}

void GetKeyParam(Context& context, KeyObject& key, spi::DWORD param, uint8_t* data,
                 spi::DWORD* length) {
  const bool session = IsSessionKind(key.kind);
  const bool pair = key.kind == kExchangePair || key.kind == kSignaturePair;
  auto require_session = [&] {
    if (!session) Fail(NTE_BAD_TYPE, "parameter of session keys only");
  };
  auto context_pair = [&](int kind) {
    KeyPair p = context.Pair(kind);
    if (context.mode() == ContextMode::kVerifyOnly || !p.present) Fail(NTE_NO_KEY, "no such pair");
    return p;
  };
  switch (param) {
    case 1:
      require_session();
      return Output(key.iv, data, length);
    case 4:
      require_session();
      return OutputDword(4, data, length);
    case 5:
      require_session();
      return OutputDword(64, data, length);
    case 6:
      return OutputDword(pair ? 31 : session ? (key.exportable ? 28 : 24) : 28, data, length);
    case 7:
      if (session) return OutputDword(key.SessionAlgId(), data, length);
      if (pair) return OutputDword(context.PairOf(key).alg_id, data, length);
      return OutputDword(key.alg_id, data, length);
    case 8:
      return OutputDword(0, data, length);
    case 9:
      if (session) return OutputDword(512, data, length);
      if (pair) {
        return OutputDword(static_cast<uint32_t>(context.PairOf(key).public_key.size() * 8), data,
                           length);
      }
      return OutputDword(static_cast<uint32_t>(key.public_key.size() * 8), data, length);
    case 15:
      if (session) Fail(NTE_BAD_TYPE, "session keys have no public value");
      if (pair) return Output(context.PairOf(key).public_key, data, length);
      return Output(key.public_key, data, length);
    case 60:
    case 61:
      return OutputText(
          UniversalDateText(context_pair(param == 60 ? kExchangePair : kSignaturePair).date), data,
          length);
    case 62:
    case 63:
      return OutputText(context_pair(param == 62 ? kExchangePair : kSignaturePair).oid, data,
                        length);
    case 64: {
      if (context.mode() == ContextMode::kVerifyOnly) Fail(NTE_NO_KEY, "no container");
      const SecureBytes container = EncodeContainer(context.name(), context.Pair(kExchangePair),
                                                    context.Pair(kSignaturePair));
      return Output(container, data, length);
    }
    default:
      Fail(NTE_BAD_TYPE, "unknown key parameter");
  }
}

void SetKeyParam(KeyObject& key, spi::DWORD param, const uint8_t* data) {
  if (!IsSessionKind(key.kind)) Fail(NTE_BAD_KEY, "parameters of session keys only");
  RequireOut(data);
  switch (param) {
    case 1:
      std::memcpy(key.iv, data, KeyObject::kIvSize);
      key.cipher.reset();
      return;
    case 4:
      if (ReadDword(data) != 4) Fail(NTE_FIXEDPARAMETER, "only cipher feedback");
      return;
    case 7: {
      const uint32_t algid = ReadDword(data);
      if (!IsSessionAlgId(algid)) Fail(NTE_BAD_FLAGS, "not a session cipher");
      key.kind = algid == spi::CALG_CRKARST ? kKarstSessionKey : kGostSessionKey;
      key.cipher.reset();
      return;
    }
    default:
      Fail(NTE_BAD_TYPE, "unknown key parameter");
  }
}

void RunCipher(HCRYPTPROV prov, spi::HCRYPTKEY key_handle, spi::HCRYPTHASH hash_handle,
               spi::BOOL final, spi::DWORD flags, uint8_t* data, spi::DWORD* data_length,
               const spi::DWORD* buffer_length, bool encrypt) {
  auto context = RequireContext(prov);
  RequireNoFlags(flags);
  auto key = RequireKey(*context, key_handle);
  std::shared_ptr<HashObject> hash;
  if (hash_handle != 0) hash = RequireHash(*context, hash_handle);
  RequireOut(data_length);
  LockPair lock(key.get(), hash.get());
  if (!IsSessionKind(key->kind)) Fail(NTE_BAD_KEY, "not a session key");
  if (data == nullptr) return;  // The length does not change.
  if (buffer_length != nullptr && *data_length > *buffer_length)
    Fail(ERROR_MORE_DATA, "buffer shorter than the data");
  const std::span<uint8_t> bytes(data, *data_length);
  if (hash && hash->finished) Fail(NTE_BAD_HASH_STATE, "hash already finished");
  if (encrypt) {
    if (hash) hash->Feed(bytes);
    key->Cipher().Encrypt(bytes, bytes);
  } else {
    key->Cipher().Decrypt(bytes, bytes);
    if (hash) hash->Feed(bytes);
  }
  if (final) key->cipher.reset();
}

}  // namespace
}  // namespace velt::cryptprov

using namespace velt::cryptprov;  // NOLINT: the exports below are the boundary.
using velt::cryptprov::spi::HCRYPTPROV;

VELT_CRYPTPROV_EXPORT BOOL CPAcquireContextQRT(HCRYPTPROV* prov, const char* container_name,
                                               DWORD flags, uint8_t* container,
                                               DWORD* container_length) {
  return SpiGuard(0, [&] { Acquire(prov, container_name, flags, container, container_length); });
}

VELT_CRYPTPROV_EXPORT BOOL CPAcquireContext(HCRYPTPROV* prov, const char* container_name,
                                            DWORD flags, void* /*table*/) {
  return SpiGuard(0, [&] { Acquire(prov, container_name, flags, nullptr, nullptr); });
}

VELT_CRYPTPROV_EXPORT BOOL CPReleaseContext(HCRYPTPROV prov, DWORD flags) {
  return SpiGuard(prov, [&] {
    RequireContext(prov);
    RequireNoFlags(flags);
    if (!RemoveContext(prov)) Fail(NTE_BAD_UID, "unknown context");
  });
}

VELT_CRYPTPROV_EXPORT BOOL CPGetProvParam(HCRYPTPROV prov, DWORD param, uint8_t* data,
                                          DWORD* data_length, DWORD flags) {
  return SpiGuard(prov, [&] {
    if (prov == 0) {
      if (param != 55) Fail(NTE_BAD_UID, "provider parameter needs a context");
      return OutputDword(Process().last_error.load(), data, data_length);
    }
    auto context = RequireContext(prov);
    GetProvParam(*context, param, data, data_length, flags);
  });
}

VELT_CRYPTPROV_EXPORT BOOL CPSetProvParam(HCRYPTPROV prov, DWORD param, const uint8_t* data,
                                          DWORD /*flags*/) {
  return SpiGuard(prov, [&] {
    if (prov == 0) return SetProcessParam(param, data);
    auto context = RequireContext(prov);
    SetContextParam(*context, param, data);
  });
}

VELT_CRYPTPROV_EXPORT BOOL CPGenKey(HCRYPTPROV prov, ALG_ID algid, DWORD flags, HCRYPTKEY* key) {
  return SpiGuard(prov, [&] {
    auto context = RequireContext(prov);
    RequireOut(key);
    if (algid == velt::cryptprov::spi::AT_KEYEXCHANGE ||
        algid == velt::cryptprov::spi::AT_SIGNATURE) {
      if (context->mode() != ContextMode::kNewKeySet)
        Fail(NTE_PERM, "key pairs are made only for a new key set");
      const int kind =
          algid == velt::cryptprov::spi::AT_KEYEXCHANGE ? kExchangePair : kSignaturePair;
      KeyPair pair =
          GenerateKeyPair(kind == kExchangePair ? context->kx_set() : context->sig_set());
      *key = context->SetPair(kind, std::move(pair));
      return;
    }
    if (!IsSessionAlgId(algid)) Fail(NTE_BAD_ALGID, "unknown key algorithm");
    auto object = NewSessionKey(algid);
    RandomGenerator::Instance().Generate(object->iv);
    RandomGenerator::Instance().Generate(object->material);
    object->exportable = (flags & velt::cryptprov::spi::CRYPT_EXPORTABLE) != 0;
    *key = context->keys.Add(std::move(object));
  });
}

VELT_CRYPTPROV_EXPORT BOOL CPDeriveKey(HCRYPTPROV prov, ALG_ID algid, HCRYPTHASH base_data,
                                       DWORD flags, HCRYPTKEY* key) {
  return SpiGuard(prov, [&] {
    auto context = RequireContext(prov);
    RequireOut(key);
    if (!IsSessionAlgId(algid)) Fail(NTE_BAD_ALGID, "unknown key algorithm");
    if (flags > 1) Fail(NTE_BAD_FLAGS, "flags must be 0 or 1");
    auto hash = RequireHash(*context, base_data);
    auto object = NewSessionKey(algid);
    {
      std::lock_guard<std::mutex> lock(hash->mu);
      const auto value = FetchHashValue(*hash, nullptr);
      DeriveSessionKey(value.first(std::min<size_t>(value.size(), 64)), object->material,
                       object->iv);
    }
    object->exportable = (flags & velt::cryptprov::spi::CRYPT_EXPORTABLE) != 0;
    *key = context->keys.Add(std::move(object));
  });
}

VELT_CRYPTPROV_EXPORT BOOL CPDestroyKey(HCRYPTPROV prov, HCRYPTKEY key) {
  return SpiGuard(prov, [&] {
    auto context = RequireContext(prov);
    // The container pairs' handles stay for the context's lifetime.
    if (context->IsPairHandle(key)) return;
    if (!context->keys.Remove(key)) Fail(NTE_BAD_KEY, "unknown key");
  });
}

VELT_CRYPTPROV_EXPORT BOOL CPDuplicateKey(HCRYPTPROV prov, HCRYPTKEY key, DWORD* reserved,
                                          DWORD flags, HCRYPTKEY* new_key) {
  return SpiGuard(prov, [&] {
    auto context = RequireContext(prov);
    if (reserved != nullptr || flags != 0) Fail(NTE_BAD_FLAGS, "reserved arguments");
    RequireOut(new_key);
    auto object = RequireKey(*context, key);
    std::shared_ptr<KeyObject> copy;
    {
      std::lock_guard<std::mutex> lock(object->mu);
      copy = object->Duplicate();
    }
    *new_key = context->keys.Add(std::move(copy));
  });
}

VELT_CRYPTPROV_EXPORT BOOL CPGetUserKey(HCRYPTPROV prov, DWORD key_spec, HCRYPTKEY* key) {
  return SpiGuard(prov, [&] {
    auto context = RequireContext(prov);
    RequireOut(key);
    const uintptr_t handle =
        context->mode() == ContextMode::kVerifyOnly || (key_spec != 1 && key_spec != 2)
            ? 0
            : context->PairHandle(static_cast<int>(key_spec));
    if (handle == 0) Fail(NTE_NO_KEY, "no such key pair");
    *key = handle;
  });
}

VELT_CRYPTPROV_EXPORT BOOL CPGetKeyParam(HCRYPTPROV prov, HCRYPTKEY key, DWORD param, uint8_t* data,
                                         DWORD* data_length, DWORD flags) {
  return SpiGuard(prov, [&] {
    auto context = RequireContext(prov);
    RequireNoFlags(flags);
    auto object = RequireKey(*context, key);
    std::lock_guard<std::mutex> lock(object->mu);
    GetKeyParam(*context, *object, param, data, data_length);
  });
}

VELT_CRYPTPROV_EXPORT BOOL CPSetKeyParam(HCRYPTPROV prov, HCRYPTKEY key, DWORD param,
                                         const uint8_t* data, DWORD flags) {
  return SpiGuard(prov, [&] {
    auto context = RequireContext(prov);
    RequireNoFlags(flags);
    auto object = RequireKey(*context, key);
    std::lock_guard<std::mutex> lock(object->mu);
    SetKeyParam(*object, param, data);
  });
}

VELT_CRYPTPROV_EXPORT BOOL CPExportKey(HCRYPTPROV prov, HCRYPTKEY key, HCRYPTKEY export_key,
                                       DWORD blob_type, DWORD flags, uint8_t* data,
                                       DWORD* data_length) {
  return SpiGuard(prov, [&] {
    auto context = RequireContext(prov);
    RequireNoFlags(flags);
    RequireOut(data_length);
    auto object = RequireKey(*context, key);
    std::shared_ptr<KeyObject> wrapping;
    if (export_key != 0) wrapping = RequireKey(*context, export_key);
    SecureBytes blob;
    {
      LockPair lock(object.get(), wrapping.get());
      blob = ExportKeyBlob(*context, *object, wrapping.get(), blob_type);
    }
    Output(blob, data, data_length);
  });
}

VELT_CRYPTPROV_EXPORT BOOL CPImportKey(HCRYPTPROV prov, const uint8_t* data, DWORD data_length,
                                       HCRYPTKEY import_key, DWORD flags, HCRYPTKEY* key) {
  return SpiGuard(prov, [&] {
    auto context = RequireContext(prov);
    RequireOut(key);
    if (data == nullptr) Fail(NTE_BAD_DATA, "no blob");
    std::shared_ptr<KeyObject> wrapping;
    if (import_key != 0) wrapping = RequireKey(*context, import_key);
    std::unique_lock<std::mutex> lock;
    if (wrapping) lock = std::unique_lock<std::mutex>(wrapping->mu);
    *key = ImportKeyBlob(*context, {data, data_length}, wrapping.get(),
                         (flags & velt::cryptprov::spi::CRYPT_EXPORTABLE) != 0);
  });
}

VELT_CRYPTPROV_EXPORT BOOL CPEncrypt(HCRYPTPROV prov, HCRYPTKEY key, HCRYPTHASH hash, BOOL final,
                                     DWORD flags, uint8_t* data, DWORD* data_length,
                                     DWORD buffer_length) {
  return SpiGuard(prov, [&] {
    RunCipher(prov, key, hash, final, flags, data, data_length, &buffer_length, true);
  });
}

VELT_CRYPTPROV_EXPORT BOOL CPDecrypt(HCRYPTPROV prov, HCRYPTKEY key, HCRYPTHASH hash, BOOL final,
                                     DWORD flags, uint8_t* data, DWORD* data_length) {
  return SpiGuard(
      prov, [&] { RunCipher(prov, key, hash, final, flags, data, data_length, nullptr, false); });
}

VELT_CRYPTPROV_EXPORT BOOL CPCreateHash(HCRYPTPROV prov, ALG_ID algid, HCRYPTKEY key, DWORD flags,
                                        HCRYPTHASH* hash) {
  return SpiGuard(prov, [&] {
    auto context = RequireContext(prov);
    RequireNoFlags(flags);
    RequireOut(hash);
    std::shared_ptr<KeyObject> object;
    if (key != 0) object = RequireKey(*context, key);
    std::shared_ptr<HashObject> created;
    {
      std::unique_lock<std::mutex> lock;
      if (object) lock = std::unique_lock<std::mutex>(object->mu);
      created = MakeHashObject(algid, object.get());
    }
    *hash = context->hashes.Add(std::move(created));
  });
}

VELT_CRYPTPROV_EXPORT BOOL CPHashData(HCRYPTPROV prov, HCRYPTHASH hash, const uint8_t* data,
                                      DWORD data_length, DWORD flags) {
  return SpiGuard(prov, [&] {
    auto context = RequireContext(prov);
    RequireNoFlags(flags);
    auto object = RequireHash(*context, hash);
    if (data == nullptr && data_length != 0) Fail(ERROR_INVALID_PARAMETER, "no data");
    std::lock_guard<std::mutex> lock(object->mu);
    if (data_length != 0)
      object->Feed({data, data_length});
    else if (object->finished)
      Fail(NTE_BAD_HASH_STATE, "hash already finished");
  });
}

VELT_CRYPTPROV_EXPORT BOOL CPHashSessionKey(HCRYPTPROV prov, HCRYPTHASH hash, HCRYPTKEY key,
                                            DWORD flags) {
  return SpiGuard(prov, [&] {
    auto context = RequireContext(prov);
    RequireNoFlags(flags);
    auto hash_object = RequireHash(*context, hash);
    auto key_object = RequireKey(*context, key);
    LockPair lock(key_object.get(), hash_object.get());
    if (!IsSessionKind(key_object->kind)) Fail(NTE_BAD_KEY, "not a session key");
    hash_object->Feed(key_object->material);
  });
}

VELT_CRYPTPROV_EXPORT BOOL CPGetHashParam(HCRYPTPROV prov, HCRYPTHASH hash, DWORD param,
                                          uint8_t* data, DWORD* data_length, DWORD flags) {
  return SpiGuard(prov, [&] {
    auto context = RequireContext(prov);
    RequireNoFlags(flags);
    auto object = RequireHash(*context, hash);
    std::lock_guard<std::mutex> lock(object->mu);
    const size_t size =
        object->is_imitation() ? object->imitation_length : object->function->size();
    switch (param) {
      case 1:
        return OutputDword(object->alg_id, data, data_length);
      case 2: {
        RequireOut(data_length);
        if (data == nullptr) {
          *data_length = static_cast<DWORD>(size);
          return;
        }
        if (*data_length < size) {
          *data_length = static_cast<DWORD>(size);
          Fail(ERROR_MORE_DATA, "buffer too short");
        }
        return Output(object->Value().first(size), data, data_length);
      }
      case 4:
        return OutputDword(static_cast<uint32_t>(size), data, data_length);
      default:
        Fail(NTE_BAD_TYPE, "unknown hash parameter");
    }
  });
}

VELT_CRYPTPROV_EXPORT BOOL CPSetHashParam(HCRYPTPROV prov, HCRYPTHASH hash, DWORD param,
                                          const uint8_t* data, DWORD flags) {
  return SpiGuard(prov, [&] {
    auto context = RequireContext(prov);
    RequireNoFlags(flags);
    auto object = RequireHash(*context, hash);
    RequireOut(data);
    std::lock_guard<std::mutex> lock(object->mu);
    switch (param) {
      case 2: {
        if (object->is_imitation()) Fail(NTE_BAD_TYPE, "an imitation value cannot be set");
        if (object->finished) Fail(NTE_BAD_HASH_STATE, "hash already finished");
        object->value.assign(data, data + object->function->size());
        object->function->Reset();
        object->finished = true;
        return;
      }
      case 4: {
        if (!object->is_imitation()) Fail(NTE_BAD_TYPE, "length of imitations only");
        const uint32_t n = ReadDword(data);
        if (n == 0 || n > 16) Fail(NTE_BAD_LEN, "imitation length above 16");
        if (object->data_hashed || object->finished)
          Fail(NTE_BAD_HASH_STATE, "imitation length after data");
        object->imitation_length = n;
        return;
      }
      default:
        Fail(NTE_BAD_TYPE, "unknown hash parameter");
    }
  });
}

VELT_CRYPTPROV_EXPORT BOOL CPDestroyHash(HCRYPTPROV prov, HCRYPTHASH hash) {
  return SpiGuard(prov, [&] {
    auto context = RequireContext(prov);
    if (!context->hashes.Remove(hash)) Fail(NTE_BAD_HASH, "unknown hash");
  });
}

VELT_CRYPTPROV_EXPORT BOOL CPDuplicateHash(HCRYPTPROV prov, HCRYPTHASH hash, DWORD* reserved,
                                           DWORD flags, HCRYPTHASH* new_hash) {
  return SpiGuard(prov, [&] {
    auto context = RequireContext(prov);
    if (reserved != nullptr || flags != 0) Fail(NTE_BAD_FLAGS, "reserved arguments");
    RequireOut(new_hash);
    auto object = RequireHash(*context, hash);
    std::shared_ptr<HashObject> copy;
    {
      std::lock_guard<std::mutex> lock(object->mu);
      copy = object->Duplicate();
    }
    *new_hash = context->hashes.Add(std::move(copy));
  });
}

VELT_CRYPTPROV_EXPORT BOOL CPSignHash(HCRYPTPROV prov, HCRYPTHASH hash, DWORD key_spec,
                                      const char* description, DWORD flags, uint8_t* signature,
                                      DWORD* signature_length) {
  return SpiGuard(prov, [&] {
    auto context = RequireContext(prov);
    RequireOut(signature_length);
    if (context->mode() == ContextMode::kVerifyOnly || (key_spec != 1 && key_spec != 2))
      Fail(NTE_NO_KEY, "no such key pair");
    RequireNoFlags(flags);
    const KeyPair pair = context->Pair(static_cast<int>(key_spec));
    if (!pair.present) Fail(NTE_NO_KEY, "no such key pair");
    auto object = RequireHash(*context, hash);
    ParameterSet& set = RequireParameterSet(pair.set);
    const size_t needed = set.signature_bytes();
    if (signature == nullptr || *signature_length < needed) {
      const bool query = signature == nullptr;
      *signature_length = static_cast<DWORD>(needed);
      if (query) return;
      Fail(NTE_NO_MEMORY, "signature buffer too short");
    }
    std::lock_guard<std::mutex> lock(object->mu);
    if (object->kind == kSha512 && pair.set != 29)
      Fail(NTE_BAD_ALGID, "SHA-512 is signed with P-521 keys only");
    const auto value = FetchHashValue(*object, description);
    size_t written = 0;
    {
      std::lock_guard<std::mutex> scheme(SchemeLock());
      Check(set.Sign(value, pair.private_key, {signature, needed}, written), "signing");
    }
    *signature_length = static_cast<DWORD>(written);
  });
}

VELT_CRYPTPROV_EXPORT BOOL CPVerifySignature(HCRYPTPROV prov, HCRYPTHASH hash,
                                             const uint8_t* signature, DWORD signature_length,
                                             HCRYPTKEY public_key, const char* description,
                                             DWORD flags) {
  return SpiGuard(prov, [&] {
    auto context = RequireContext(prov);
    RequireNoFlags(flags);
    auto key = RequireKey(*context, public_key);
    int set_number = 0;
    SecureBytes key_bytes;
    {
      std::lock_guard<std::mutex> lock(key->mu);
      if (key->kind == kPublicKey) {
        set_number = key->set;
        key_bytes = key->public_key;
      } else if (key->kind == kExchangePair || key->kind == kSignaturePair) {
        const KeyPair pair = context->PairOf(*key);
        set_number = pair.set;
        key_bytes = pair.public_key;
      } else {
        Fail(NTE_BAD_KEY, "not a public key");
      }
    }
    ParameterSet& set = RequireParameterSet(set_number);
    if (signature == nullptr || signature_length != set.signature_bytes())
      Fail(NTE_BAD_KEY, "signature of another length");
    auto object = RequireHash(*context, hash);
    std::lock_guard<std::mutex> lock(object->mu);
    if (object->kind == kSha512 && set_number != 29)
      Fail(NTE_BAD_ALGID, "SHA-512 is signed with P-521 keys only");
    const auto value = FetchHashValue(*object, description);
    std::lock_guard<std::mutex> scheme(SchemeLock());
    Check(set.Verify(value, key_bytes, {signature, signature_length}), "verification");
  });
}

VELT_CRYPTPROV_EXPORT BOOL CPGenRandom(HCRYPTPROV prov, DWORD length, uint8_t* buffer) {
  return SpiGuard(prov, [&] {
    RequireContext(prov);
    if (length == 0) return;
    RequireOut(buffer);
    RandomGenerator::Instance().Generate({buffer, length});
  });
}

VELT_CRYPTPROV_EXPORT DWORD GetLastError() { return velt::GetLastError(); }

VELT_CRYPTPROV_EXPORT void SetLastError(DWORD code) { velt::SetLastError(code); }

VELT_CRYPTPROV_EXPORT int32_t DllRegisterServer() {
  try {
    const std::string library =
        velt::InprocServerLibraryPath(reinterpret_cast<const void*>(&DllRegisterServer));
    const velt::RegistryKey entry(velt::RegistryRoot::kLocalMachine, kProviderEntry);
    entry.SetString("Image Path", library);
    entry.SetDword("Type", kProviderType);
    velt::RegistryKey(velt::RegistryRoot::kLocalMachine, kProviderKey).SubKey("Profiles").Create();
    return 0;
  } catch (...) {
    return static_cast<int32_t>(0x80004005);  // E_FAIL
  }
}

VELT_CRYPTPROV_EXPORT int32_t DllUnregisterServer() {
  try {
    velt::RegistryKey(velt::RegistryRoot::kLocalMachine, kProviderEntry).Delete();
    return 0;
  } catch (...) {
    return static_cast<int32_t>(0x80004005);  // E_FAIL
  }
}
