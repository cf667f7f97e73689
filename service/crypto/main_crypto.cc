/*
 * Owns the client library session: the constructor loads the library, passes the key container,
 * opens the context and checks the own key, and Release undoes these steps on failure or
 * destruction. Every library return code goes through Classify, which may set the state and
 * chooses the exception. Lookups use the library's two-call pattern, asking first for a count or
 * length and then filling a buffer bounded by a local cap. State, owner name, validity and the
 * worker list are touched only under mutex_, and SetState announces after releasing it.
 */
#include "service/crypto/main_crypto.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>

#include "platform/files.h"
#include "platform/home.h"
#include "service/config/service_errors.h"
#include "service/crypto/child_crypto.h"
#include "service/crypto/crypto_names.h"
#include "service/crypto/crypto_time.h"
#include "service/crypto/key_container.h"
#include "service/crypto/serial_text.h"

namespace velt {
namespace {

constexpr char kOwnerFilter[] = "C=KZ;";
constexpr int kProviderType = 25;
constexpr int kStoreMy = 1;
constexpr int kStoreLocal = 4;
// More certificates of one name than a store holds in practice; bounds
// what a damaged store can make the service allocate.
constexpr uint32_t kMaxCertificatesPerName = 1024;
// Upper bound on a CRL's length (64 MiB), checked before its buffer is allocated.
constexpr uint32_t kMaxCrlBytes = 64u << 20;

// Error classification groups (library numbers).
constexpr std::initializer_list<int> kFatalCodes = {300, 319, 320, 321, 324, 338, 353, 354,
                                                    358, 359, 360, 362, 363, 364, 375, 380,
                                                    384, 385, 391, 394, 398, 399};
constexpr std::initializer_list<int> kPartyCodes = {322, 323, 326, 337, 340, 347, 355, 392, 393};
constexpr std::initializer_list<int> kLightCodes = {328, 329, 341, 344, 348, 374};
constexpr int kBadName = 303;
constexpr int kOnlyLogged = 388;
constexpr int kAlreadyInStore = 389;

bool In(std::initializer_list<int> codes, int code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

std::string Joined(std::string_view a, std::string_view b) {
  std::string s(a);
  s += ": ";
  s += b;
  return s;
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): a name of four two-byte
// letters is 8 bytes and counts as 4.
size_t CharacterCount(std::string_view utf8) {
  return static_cast<size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Makes keys_path end in '/', so "/keys" becomes "/keys/"; an empty path stays empty.
std::string WithSlash(std::string path) {
  if (!path.empty() && path.back() != '/') path += '/';
  return path;
}

[[noreturn]] void ThrowUnexpectedSize(const char* call, const char* export_name) {
  char text[256];
  std::snprintf(text, sizeof text, "Неожиданный размер (%s) запроса (%s)", call, export_name);
  throw ECryptoSysException(kErrUnexpectedRequestSize, text);
}

}  // namespace

TMainCrypto::TMainCrypto(Options options) : options_(std::move(options)) {
  options_.keys_path = WithSlash(options_.keys_path);
  log_ = std::make_unique<TEventLogging>(
      options_.log_directory.empty() ? HomeDirectory() + "Logs/crypto/" : options_.log_directory,
      "crypto");
  log_->Write(kLogInf, Joined("Путь к криптоключу", options_.keys_path));
  try {
    log_->Write(kLogInf, "Загрузка крипто-библиотеки");
    // The library is loaded first because every later step binds its exports.
    library_ = std::make_unique<TTrustcliLibrary>(options_.library_path);
    is_register_ = library_->Bind<decltype(::IsRegistryLib)>("IsRegistryLib")() == 1;
    is_online_ = library_->Bind<decltype(::IsOnlineMode)>("IsOnlineMode")() == 1;

    log_->Write(kLogInf, "Загрузка ключевой информации");
    // The key container is handed over before InitClient, which opens the context on those keys.
    LoadKeyContainer();

    log_->Write(kLogInf, "Инициализация криптоклиента");
    const int init = library_->Bind<decltype(::InitClient)>("InitClient")(
        kProviderType, nullptr, options_.keys_path.c_str(), kOwnerFilter, 0, &context_);
    // A nonzero result throws here, so initialised_ is set only once the context has opened.
    Classify(init, {});
    {
      std::lock_guard<std::mutex> lock(mutex_);
      initialised_ = true;
    }

    log_->Write(kLogInf, "Получение имени владельца ключей");
    NameField owner{};
    Classify(library_->Bind<decltype(::GetOwnerKeyName)>("GetOwnerKeyName")(context_, owner.data()),
             {});
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Reading at most 255 bytes leaves the field's last byte as a terminator even when the
      // library filled the whole field.
      owner_name_ = std::string(FieldText(owner.data(), owner.size() - 1));
    }
    log_->Write(kLogInf, Joined("Имя владельца ключей", OwnerName()));

    CheckOwnKey();
  } catch (const std::exception& e) {
    log_->Write(kLogErr, Joined("Ошибка", e.what()));
    Release();
    throw;
  }
}

TMainCrypto::~TMainCrypto() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Workers still registered are only reported; the context is released regardless.
    if (!workers_.empty()) {
      log_->Write(kLogErr, "Ошибка: crypto workers still in use at shutdown");
    }
  }
  Release();
}

void TMainCrypto::Release() noexcept {
  // The context is closed through the library's own export, so this must come before the library
  // is unloaded below.
  if (context_ != nullptr && library_) {
    log_->Write(kLogInf, "Деинициализация криптоклиента");
    // Errors are logged, never thrown: Release is noexcept and runs from the destructor and from
    // the constructor's failure path.
    try {
      const int r = library_->Bind<decltype(::DeinitClient)>("DeinitClient")(&context_);
      if (r != 0) {
        const char* text = library_->Bind<decltype(::GetErrorString)>("GetErrorString")(r);
        log_->Write(kLogErr, std::string("Ошибка: ") + (text ? text : std::to_string(r)));
      }
    } catch (const std::exception& e) {
      log_->Write(kLogErr, std::string("Ошибка: ") + e.what());
    }
    // Cleared even when DeinitClient failed, so a second Release does not call it again.
    context_ = nullptr;
  }
  if (library_) {
    log_->Write(kLogInf, "Выгрузка крипто-библиотеки");
    library_.reset();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  initialised_ = false;
}

void TMainCrypto::LoadKeyContainer() {
  const std::string path = ChooseKeyContainer(options_.keys_path, options_.container_file);
  if (path.empty()) return;  // InitClient then reports the missing key
  const cryptprov::SecureBytes key = ReadKeyContainer(path);
  Classify(library_->Bind<decltype(::setKeyParam)>("setKeyParam")(
               options_.container_name.c_str(), key.data(), static_cast<uint32_t>(key.size())),
           {});
}

void TMainCrypto::CheckOwnKey() {
  std::string key_serial;
  uint8_t key_number[64] = {};
  uint32_t key_length = sizeof key_number;
  if (library_->Bind<decltype(::GetOwnerKeyNum)>("GetOwnerKeyNum")(context_, 1, key_number,
                                                                   &key_length) == 0) {
    // key_length is clamped so a reported length above the buffer cannot read past it.
    key_serial = HexText({key_number, std::min<uint32_t>(key_length, sizeof key_number)});
    log_->Write(kLogInf, Joined("Серийный номер ключа", key_serial));
  }

  auto get_info = library_->Bind<decltype(::GetCertificateInfo)>("GetCertificateInfo");
  uint32_t count = 0;
  // The first call, with a null buffer, asks only for the number of own signature certificates.
  const int r = get_info(context_, kStoreMy, "", kSignatureKeyOid, &count, nullptr);
  if (r != 0) {
    log_->Write(kLogErr, "Серийный номер сертификата: Ошибка: " + std::to_string(r));
    // A failed or empty lookup is only logged; the state is left as it was.
    return;
  }
  if (count == 0) {
    log_->Write(kLogErr, "Серийный номер сертификата: Не найден собственный сертификат");
    return;
  }
  // Capping the vector and passing its size back in count bounds what the second call may write.
  std::vector<CertInfoRecord> records(std::min(count, kMaxCertificatesPerName));
  count = static_cast<uint32_t>(records.size());
  Classify(get_info(context_, kStoreMy, "", kSignatureKeyOid, &count, records.data()), {});
  bool matches = false;
  // The loop covers the smaller of the returned count and the vector size, so a count above the
  // capacity reads nothing beyond it.
  for (uint32_t i = 0; i < std::min<size_t>(count, records.size()); ++i) {
    const CertInfoRecord& rec = records[i];
    const std::string serial =
        HexText({rec.serial, std::min<uint32_t>(rec.serial_length, sizeof rec.serial)});
    const std::string from =
        LocalDateTimeText(CryptoTimeToSystem(FieldText(rec.valid_from, sizeof rec.valid_from)));
    const std::string to =
        LocalDateTimeText(CryptoTimeToSystem(FieldText(rec.valid_to, sizeof rec.valid_to)));
    log_->Write(kLogInf, "Серийный номер сертификата " + std::to_string(i + 1) + " : " + serial +
                             " (" + from + " - " + to + ")");
    if (SameSerialText(serial, key_serial)) matches = true;
  }
  // The key matches when any own certificate's serial equals the key serial; otherwise the state
  // becomes light error, without throwing.
  if (!matches) {
    log_->Write(kLogInf, "Сертификат не соответствует ключу");
    SetState(CryptoState::kLight);
  }
}

void TMainCrypto::RequireInitialised() const {
  if (Initialised()) return;
  log_->Write(kLogErr, "Ошибка: Криптосистема не проинициализирована");
  throw ECryptoSysException(kErrCryptoNotInitialized, "Криптосистема не проинициализирована");
}

void TMainCrypto::CertificateCheck() {
  RequireInitialised();
  log_->Write(kLogInf, "Проверка хранилища сертификатов");
  // Classify throws for most nonzero results, so the state becomes ready only when verification
  // returned 0.
  const int verified = library_->Bind<decltype(::VerifyCertCRL)>("VerifyCertCRL")(context_);
  if (verified != 0) {
    Classify(verified, {});
  } else {
    SetState(CryptoState::kReady);
  }

  // When VerifyCertCRL returned kBadName and Classify did not throw for it, the own certificate's
  // validity is not read.
  if (verified != kBadName) {
    log_->Write(kLogInf, "Установление срока действия текущего сертификата");
    char from[17] = {}, to[17] = {};
    Classify(library_->Bind<decltype(::GetOwnerValid)>("GetOwnerValid")(context_, from, to), {});
    std::lock_guard<std::mutex> lock(mutex_);
    validity_.own_from = CryptoTimeToSystem(FieldText(from, 16));
    validity_.own_to = CryptoTimeToSystem(FieldText(to, 16));
  }

  log_->Write(kLogInf, "Установление срока действия текущего СОС");
  uint32_t number = 0;
  char this_update[17] = {}, next_update[17] = {};
  // The CRL and CA results are classified only at the end, so both sets of dates are stored first;
  // a CA error is raised in preference to a CRL error.
  const int crl = library_->Bind<decltype(::GetCRLValid)>("GetCRLValid")(context_, &number,
                                                                         this_update, next_update);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A failed read clears the stored values rather than leaving those of an earlier check.
    validity_.crl_number = crl == 0 ? number : 0;
    validity_.crl_this_update =
        crl == 0 ? CryptoTimeToSystem(FieldText(this_update, 16)) : std::nullopt;
    validity_.crl_next_update =
        crl == 0 ? CryptoTimeToSystem(FieldText(next_update, 16)) : std::nullopt;
  }
  log_->Write(kLogInf, "Установление срока действия сертификата ЦС");
  char ca_from[17] = {}, ca_to[17] = {};
  const int ca = library_->Bind<decltype(::GetCAValid)>("GetCAValid")(context_, ca_from, ca_to);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    validity_.ca_from = ca == 0 ? CryptoTimeToSystem(FieldText(ca_from, 16)) : std::nullopt;
    validity_.ca_to = ca == 0 ? CryptoTimeToSystem(FieldText(ca_to, 16)) : std::nullopt;
  }
  Classify(ca, {});
  Classify(crl, {});
}

CryptoState TMainCrypto::State() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

bool TMainCrypto::StateAnnounced() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_announced_;
}

bool TMainCrypto::Initialised() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return initialised_;
}

std::string TMainCrypto::OwnerName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return owner_name_;
}

TCryptoValidity TMainCrypto::Validity() const {
  RequireInitialised();
  std::lock_guard<std::mutex> lock(mutex_);
  return validity_;
}

void TMainCrypto::SetState(CryptoState state) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
    state_announced_ = true;
  }
  // The announcement runs after the lock is released, so the callback may call State or the other
  // locked accessors without deadlocking on the non-recursive mutex.
  if (options_.announce) options_.announce(state);
}

std::unique_ptr<TChildCrypto> TMainCrypto::CreateWorker() {
  RequireInitialised();
  std::unique_ptr<TChildCrypto> worker(new TChildCrypto(*this));
  std::lock_guard<std::mutex> lock(mutex_);
  // The raw pointer serves to report leftover workers at shutdown; Unregister removes it.
  workers_.push_back(worker.get());
  return worker;
}

void TMainCrypto::Unregister(TChildCrypto* worker) {
  std::lock_guard<std::mutex> lock(mutex_);
  workers_.erase(std::remove(workers_.begin(), workers_.end(), worker), workers_.end());
}

void TMainCrypto::Classify(int code, std::string_view party, bool log) {
  if (code == 0) return;
  std::string text;
  if (log) {
    const char* said = library_->Bind<decltype(::GetErrorString)>("GetErrorString")(code);
    // With `log` off the library is not asked for a text and the exception text stays empty.
    text = said ? said : "";
    log_->Write(kLogErr, "Ошибка: (" + std::to_string(code) + ") " + text);
  }
  // The order of tests decides the outcome: fatal codes, then the bad-name code, the logged-only
  // code, party codes and light codes; any other nonzero code is a packet error.
  if (In(kFatalCodes, code)) {
    SetState(CryptoState::kFatal);
    throw ECryptoException(code, text);
  }
  // With logging on the state becomes light error; an owner name longer than 16 characters then
  // throws a system error, while a shorter one only logs the name and returns.
  if (code == kBadName) {
    if (log) SetState(CryptoState::kLight);
    const std::string owner = OwnerName();
    if (CharacterCount(owner) > 16) {
      if (log) throw ECryptoSysException(code, text);
      return;
    }
    log_->Write(kLogErr, "Некорректное имя: (" + owner + ")");
    return;
  }
  if (code == kOnlyLogged) return;
  // A party code is a system error when the caller named a party, otherwise a packet error.
  if (In(kPartyCodes, code)) {
    if (!party.empty()) throw ECryptoSysException(code, text);
    throw ECryptoPacketException(code, text);
  }
  if (In(kLightCodes, code)) {
    // With logging off a light code is ignored entirely: no state change and no throw.
    if (!log) return;
    SetState(CryptoState::kLight);
    throw ECryptoSysException(code, text);
  }
  throw ECryptoPacketException(code, text);
}

CertInfoRecord TMainCrypto::LookupCertificate(std::string_view name, CertificateKind kind) {
  const NameField field = MakeNameField(name);
  // The owner's certificates are looked up in MY and everyone else's in LOCAL, by exact comparison
  // with the owner name.
  const int selector = name == OwnerName() ? kStoreMy : kStoreLocal;
  const char* oid = kind == CertificateKind::kSignature ? kSignatureKeyOid : kEncryptionKeyOid;
  auto get_info = library_->Bind<decltype(::GetCertificateInfo)>("GetCertificateInfo");
  uint32_t count = 0;
  Classify(get_info(context_, selector, field.data(), oid, &count, nullptr), name);
  CertInfoRecord chosen{};
  // A count of 0 after a successful first call means no certificate, answered with the zero-filled
  // record.
  if (count == 0) return chosen;
  std::vector<CertInfoRecord> records(std::min(count, kMaxCertificatesPerName));
  count = static_cast<uint32_t>(records.size());
  Classify(get_info(context_, selector, field.data(), oid, &count, records.data()), name);
  records.resize(std::min<size_t>(count, records.size()));
  std::optional<SystemTime> latest;
  bool have = false;
  for (const CertInfoRecord& rec : records) {
    const auto from = CryptoTimeToSystem(FieldText(rec.valid_from, sizeof rec.valid_from));
    // The first record is always taken; a later one replaces it when its valid-from parses and is
    // later than the kept one, or the kept one has none. So record A without a date followed by
    // record B with one ends with B.
    if (!have || (from && (!latest || *from > *latest))) {
      chosen = rec;
      latest = from;
      have = true;
    }
  }
  return chosen;
}

TCrlLookup TMainCrypto::FetchCrl(int selector, std::string_view issuer, bool log) {
  TCrlLookup result;
  const NameField field = MakeNameField(issuer);
  auto get_crl = library_->Bind<decltype(::GetCRLInfo)>("GetCRLInfo");
  uint32_t length = 0;
  Classify(get_crl(context_, selector, field.data(), nullptr, &length), issuer, log);
  // An empty or oversized length is refused before the buffer is allocated.
  if (length == 0 || length > kMaxCrlBytes) ThrowUnexpectedSize("1", "GetCRLInfo");
  result.body.resize(length);
  Classify(get_crl(context_, selector, field.data(), result.body.data(), &length), issuer, log);
  if (length == 0) ThrowUnexpectedSize("2", "GetCRLInfo");
  // The second call may report a shorter length; the body is cut to it but never grown.
  result.body.resize(std::min<size_t>(length, result.body.size()));
  // The library parses the fetched bytes into result.record.
  Classify(
      library_->Bind<decltype(::GetArchCRLInfo)>("GetArchCRLInfo")(
          nullptr, result.body.data(), static_cast<uint32_t>(result.body.size()), &result.record),
      issuer, log);
  return result;
}

TCrlLookup TMainCrypto::LookupCrl(std::string_view issuer) {
  return FetchCrl(issuer == OwnerName() ? kStoreMy : kStoreLocal, issuer, true);
}

CrlInfoRecord TMainCrypto::CheckCrl(std::string_view issuer, bool log) {
  // Always LOCAL here, unlike LookupCrl, which picks MY for the owner.
  return FetchCrl(kStoreLocal, issuer, log).record;
}

bool TMainCrypto::UsesOwnAlgorithm() {
  log_->Write(kLogInf, "Проверка типа алгоритма(ГОСТ\\Карст)");
  uint32_t alg_id = 0;
  // The export takes a non-const char pointer, hence the const_cast; the path is passed unchanged.
  Classify(library_->Bind<decltype(::getKeyAlgId)>("getKeyAlgId")(
               const_cast<char*>(options_.keys_path.c_str()), &alg_id),
           {});
  return alg_id == kOwnKeyExchangeAlgorithm;
}

std::string TMainCrypto::HexText(std::span<const uint8_t> bytes) {
  // At most 64 bytes give 128 hex digits, which with the terminator fill the 129 characters.
  char text[129] = {};
  Classify(
      library_->Bind<decltype(::CMSBinToHex)>("CMSBinToHex")(
          context_, bytes.data(), static_cast<uint32_t>(std::min<size_t>(bytes.size(), 64)), text),
      {});
  return std::string(FieldText(text, sizeof text - 1));
}

void TMainCrypto::AddCertificate(std::span<const uint8_t> der) {
  log_->Write(kLogInf, "Добавление сертификат в локальное хранилище");
  const int r = library_->Bind<decltype(::AddCertOffline)>("AddCertOffline")(
      context_, der.data(), static_cast<uint32_t>(der.size()));
  // A certificate already in the store counts as success and is not classified.
  if (r == kAlreadyInStore) {
    log_->Write(kLogInf, "Сертификат уже существует. Описание");
    return;
  }
  Classify(r, {});
}

void TMainCrypto::AddCrl(std::span<const uint8_t> der) {
  log_->Write(kLogInf, "Добавление СОС в локальное хранилище");
  Classify(library_->Bind<decltype(::AddCRLOffline)>("AddCRLOffline")(
               context_, der.data(), static_cast<uint32_t>(der.size())),
           {});
}

}  // namespace velt
