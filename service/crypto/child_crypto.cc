/*
 * Runs one crypt session on the PKI library, whose functions are bound by name. Most operations
 * make a call pair: first with a null output buffer to learn the length, then with a buffer of
 * that length, trimmed to the length returned the second time. Every library return code passes
 * through the main crypto's Classify, with the participant name when one is known. A zero length
 * from either call becomes a size exception with a code per operation. The constructor opens the
 * session; the destructor closes it and unregisters from the main crypto.
 */
#include "service/crypto/child_crypto.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "service/crypto/crypto_names.h"
#include "service/crypto/crypto_time.h"

namespace velt {
namespace {

// Content name that SignData and CryptData receive for every message this code produces.
constexpr char kContentName[] = "VELT";
// Message type that CMSMessageInfo reports for signed data; any other type is classified as
// kNotSigned.
constexpr int kSignedData = 1;
constexpr int kNotSigned = 330;
constexpr int kErrSignerCount = 1014;
constexpr int kErrSignedSize = 1013;
constexpr int kErrContentSize = 1015;
constexpr int kErrEncryptedSize = 1016;
constexpr int kErrDecryptedSize = 1017;
constexpr int kErrAuthenticationSize = 1018;
// More signers than any message of the system carries; bounds the slots a
// hostile message can make us allocate.
constexpr uint32_t kMaxSigners = 64;
// Width of the library's signing-time field, without the terminating zero the buffers add.
constexpr size_t kTimeField = 16;
// Certificate slots of the signer key lookup: five of the size of a
// certificate body of this system.
constexpr uint32_t kCertificateSlots = 5;
constexpr size_t kCertificateSlot = 2048;

// The size error of an operation: `format` holds two "%s" (which call,
// which export).
[[noreturn]] void ThrowSizeError(int code, const char* format, const char* call,
                                 const char* export_name) {
  // Text longer than the buffer is cut off by snprintf instead of overrunning it.
  char text[512];
  std::snprintf(text, sizeof text, format, call, export_name);
  throw ECryptoPacketException(code, text);
}

// Fixed fields of `width` bytes for `count` items, with the pointer array
// the library takes.
class FieldArray {
 public:
  // Each field gets width + 1 bytes so the library can store a terminating zero. For example, 3
  // items of width 16 take 51 bytes, with pointers at offsets 0, 17 and 34. The byte vector starts
  // zero-filled, so fields the library does not touch read as empty.
  FieldArray(size_t count, size_t width) : bytes_(count * (width + 1)), pointers_(count) {
    for (size_t i = 0; i < count; ++i) pointers_[i] = bytes_.data() + i * (width + 1);
    width_ = width;
  }
  char* const* pointers() { return pointers_.data(); }
  std::string Text(size_t i) const { return std::string(FieldText(pointers_[i], width_)); }

 private:
  std::vector<char> bytes_;
  std::vector<char*> pointers_;
  size_t width_;
};

}  // namespace

// A failing InitCrypt goes through Classify; if that throws, the constructor fails and no
// destructor runs, so nothing is deinitialised or unregistered for this object.
TChildCrypto::TChildCrypto(TMainCrypto& main) : main_(main) {
  main_.Classify(
      main_.library().Bind<decltype(::InitCrypt)>("InitCrypt")(main_.context(), nullptr, &session_),
      {});
}

TChildCrypto::~TChildCrypto() {
  // A null session_ means none was opened, so DeinitCrypt is skipped.
  if (session_ != nullptr) {
    // Exceptions are caught and logged because a destructor must not let them escape, and
    // Unregister below has to run in every case.
    try {
      const int r = main_.library().Bind<decltype(::DeinitCrypt)>("DeinitCrypt")(&session_);
      if (r != 0) main_.Classify(r, {});
    } catch (const std::exception& e) {
      main_.log().Write(kLogErr, std::string("Ошибка: ") + e.what());
    }
  }
  main_.Unregister(this);
}

std::vector<uint8_t> TChildCrypto::Sign(std::span<const uint8_t> data) {
  main_.log().Write(kLogInf, "Постановка подписи");
  auto sign = main_.library().Bind<decltype(::SignData)>("SignData");
  const auto size = static_cast<uint32_t>(data.size());
  uint32_t length = 0;
  // First call: the null output pointer makes the library fill in only length.
  main_.Classify(sign(main_.context(), session_, data.data(), size, kContentName, nullptr, &length),
                 {});
  static constexpr char kFormat[] = "Не определен размер (%s) подписанного сообщения (%s)";
  if (length == 0) ThrowSizeError(kErrSignedSize, kFormat, "1", "SignData");
  std::vector<uint8_t> out(length);
  main_.Classify(
      sign(main_.context(), session_, data.data(), size, kContentName, out.data(), &length), {});
  if (length == 0) ThrowSizeError(kErrSignedSize, kFormat, "2", "SignData");
  // The second call may report fewer bytes than the first estimate; min keeps the resize from ever
  // growing the buffer.
  out.resize(std::min<size_t>(length, out.size()));
  return out;
}

std::vector<uint8_t> TChildCrypto::Verify(std::span<const uint8_t> message,
                                          std::vector<TSignerInfo>* signers) {
  main_.log().Write(kLogInf, "Проверка подписи");
  auto& library = main_.library();
  auto info = library.Bind<decltype(::CMSMessageInfo)>("CMSMessageInfo");
  const auto size = static_cast<uint32_t>(message.size());
  uint32_t count = 0, recipients = 0;
  int type = 0;
  // kTimeField + 1 zeroed bytes, so the 16-byte time field always ends in a zero.
  char time[kTimeField + 1] = {};
  // The count first, then a slot per signer: the library writes one name
  // per signer, whatever the message says.
  int r = info(main_.context(), message.data(), size, &count, nullptr, &recipients, nullptr, time,
               nullptr, nullptr, &type);
  // Checked before any allocation, so a count above kMaxSigners stops here before FieldArray sizes
  // its slots by it.
  if (r == 0 && count > kMaxSigners) {
    throw ECryptoPacketException(kErrSignerCount,
                                 "Не определено кол-во подписавших сообщение (CMSMessageInfo)");
  }
  // At least one slot even for zero signers, so names.Text(0) below has a field to read; that
  // field stays empty when the second call is skipped.
  FieldArray names(std::max<uint32_t>(count, 1), kCryptoNameField - 1);
  // The second CMSMessageInfo call runs only when the first succeeded and found signers, this time
  // with the name slots.
  if (r == 0 && count > 0) {
    r = info(main_.context(), message.data(), size, &count, names.pointers(), &recipients, nullptr,
             time, nullptr, nullptr, &type);
  }
  const std::string first = names.Text(0);
  // The first signer's name goes with every classification from here on, so errors name a
  // participant.
  main_.Classify(r, first);
  if (type != kSignedData) main_.Classify(kNotSigned, first);
  // Reached when the message reports no signers, or when Classify only logged a non-zero r and
  // count stayed 0.
  if (count < 1) {
    throw ECryptoPacketException(kErrSignerCount,
                                 "Не определено кол-во подписавших сообщение (CMSMessageInfo)");
  }

  // Fresh arrays for VerifySignData, which fills a name, a time and a status per signer.
  FieldArray signer_names(count, kCryptoNameField - 1);
  FieldArray times(count, kTimeField);
  std::vector<int> statuses(count, 0);
  auto verify = library.Bind<decltype(::VerifySignData)>("VerifySignData");
  uint32_t length = 0;
  main_.Classify(verify(main_.context(), session_, message.data(), size, signer_names.pointers(),
                        times.pointers(), nullptr, nullptr, &length, statuses.data()),
                 first);
  static constexpr char kFormat[] = "Не определен размер (%s) сообщения без подписи (%s)";
  if (length == 0) ThrowSizeError(kErrContentSize, kFormat, "1", "VerifySignData");
  std::vector<uint8_t> out(length);
  main_.Classify(verify(main_.context(), session_, message.data(), size, signer_names.pointers(),
                        times.pointers(), nullptr, out.data(), &length, statuses.data()),
                 first);
  if (length == 0) ThrowSizeError(kErrContentSize, kFormat, "2", "VerifySignData");
  out.resize(std::min<size_t>(length, out.size()));

  if (signers != nullptr) {
    signers->clear();
    auto error_text = library.Bind<decltype(::GetErrorString)>("GetErrorString");
    // The message's name count also counts the names its certificates
    // carry; the verification fills a slot per signer only.
    for (uint32_t i = 0; i < count; ++i) {
      // Slot 0 is always reported; a later empty name is a slot the verification left untouched,
      // and it is skipped. For example, count 3 with names only in slots 0 and 1 yields two
      // records.
      if (i > 0 && signer_names.Text(i).empty()) continue;
      TSignerInfo signer;
      signer.signer = signer_names.Text(i);
      signer.time = times.Text(i);
      signer.result = statuses[i];
      // Only a non-zero status gets text. A null from GetErrorString becomes empty, and the text
      // is cut to kCryptoNameField characters.
      if (statuses[i] != 0) {
        const char* text = error_text(statuses[i]);
        signer.error_text = std::string(text ? text : "").substr(0, kCryptoNameField);
      }
      signers->push_back(std::move(signer));
    }
  }
  return out;
}

std::vector<uint8_t> TChildCrypto::Encrypt(std::span<const uint8_t> data,
                                           std::string_view recipient) {
  main_.log().Write(kLogInf, "Шифрование");
  // CryptData takes an array of C-string names, here an array of one, so the recipient is turned
  // into a NameField first.
  const NameField name = MakeNameField(recipient);
  const char* names[1] = {name.data()};
  int statuses[1] = {0};
  auto crypt = main_.library().Bind<decltype(::CryptData)>("CryptData");
  const auto size = static_cast<uint32_t>(data.size());
  uint32_t length = 0;
  main_.Classify(crypt(main_.context(), session_, data.data(), size, kContentName, 1, names,
                       kContentEncryptionOid, nullptr, &length, statuses),
                 recipient);
  static constexpr char kFormat[] = "Не определен размер (%s) зашифрованного сообщения (%s)";
  if (length == 0) ThrowSizeError(kErrEncryptedSize, kFormat, "1", "CryptData");
  std::vector<uint8_t> out(length);
  main_.Classify(crypt(main_.context(), session_, data.data(), size, kContentName, 1, names,
                       kContentEncryptionOid, out.data(), &length, statuses),
                 recipient);
  // statuses[0] carries the result for the one recipient and is classified apart from the call's
  // own return code.
  main_.Classify(statuses[0], recipient);
  if (length == 0) ThrowSizeError(kErrEncryptedSize, kFormat, "2", "CryptData");
  out.resize(std::min<size_t>(length, out.size()));
  return out;
}

std::vector<uint8_t> TChildCrypto::Decrypt(std::span<const uint8_t> message, std::string* sender) {
  main_.log().Write(kLogInf, "Расшифрование");
  NameField sender_name{};
  char time[kTimeField + 1] = {};
  int status = 0;
  const auto size = static_cast<uint32_t>(message.size());
  static constexpr char kFormat[] = "Не определен размер (%s) расшифрованного сообщения (%s)";
  std::vector<uint8_t> out;
  uint32_t length = 0;
  // One loop body serves both calls. On the first pass out is empty, so a null buffer goes in and
  // only length is learned; the second pass decrypts into out.
  for (const char* call : {"1", "2"}) {
    int r = 0;
    try {
      // Binding sits inside the try so that a binding failure is also logged with its pass number
      // before being rethrown.
      auto decrypt = main_.library().Bind<decltype(::DecryptData)>("DecryptData");
      r = decrypt(main_.context(), session_, message.data(), size, sender_name.data(), time,
                  nullptr, out.empty() ? nullptr : out.data(), &length, &status);
    } catch (const std::exception& e) {
      main_.log().Write(kLogDbg, std::string("Ошибка (") + call + "): " + e.what());
      throw;
    }
    const std::string name(FieldText(sender_name.data(), sender_name.size() - 1));
    main_.Classify(r, name);
    // On the first pass status is not classified; that happens only for the real decryption.
    if (out.empty()) {
      if (length == 0) ThrowSizeError(kErrDecryptedSize, kFormat, call, "DecryptData");
      out.resize(length);
      continue;
    }
    main_.Classify(status, name);
    if (length == 0) ThrowSizeError(kErrDecryptedSize, kFormat, call, "DecryptData");
    out.resize(std::min<size_t>(length, out.size()));
    // The sender is stored only on the second pass, from the name that pass wrote.
    if (sender != nullptr) *sender = name;
  }
  return out;
}

std::vector<uint8_t> TChildCrypto::BuildAuthentication() {
  main_.log().Write(kLogInf, "Формирование авторизационной последовательности");
  auto set = main_.library().Bind<decltype(::SetAuthentic)>("SetAuthentic");
  uint32_t length = 0;
  main_.Classify(set(main_.context(), session_, nullptr, nullptr, &length), {});
  static constexpr char kFormat[] =
      "Не определен размер (%s) авторизационной последовательности (%s)";
  if (length == 0) ThrowSizeError(kErrAuthenticationSize, kFormat, "1", "SetAuthentic");
  std::vector<uint8_t> out(length);
  main_.Classify(set(main_.context(), session_, nullptr, out.data(), &length), {});
  if (length == 0) ThrowSizeError(kErrAuthenticationSize, kFormat, "2", "SetAuthentic");
  out.resize(std::min<size_t>(length, out.size()));
  return out;
}

std::vector<uint8_t> TChildCrypto::ProcessAuthentication(std::span<const uint8_t> challenge,
                                                         std::string* challenger) {
  main_.log().Write(kLogInf, "Обработка авторизационной последовательности");
  auto done = main_.library().Bind<decltype(::DoneAuthentic)>("DoneAuthentic");
  NameField peer{};
  const auto size = static_cast<uint32_t>(challenge.size());
  uint32_t length = 0;
  main_.Classify(done(main_.context(), session_, challenge.data(), size, kContentEncryptionOid,
                      peer.data(), nullptr, &length),
                 {});
  static constexpr char kFormat[] =
      "Не определен размер (%s) авторизационной последовательности (%s)";
  if (length == 0) ThrowSizeError(kErrAuthenticationSize, kFormat, "1", "DoneAuthentic");
  std::vector<uint8_t> out(length);
  main_.Classify(done(main_.context(), session_, challenge.data(), size, kContentEncryptionOid,
                      peer.data(), out.data(), &length),
                 {});
  if (length == 0) ThrowSizeError(kErrAuthenticationSize, kFormat, "2", "DoneAuthentic");
  out.resize(std::min<size_t>(length, out.size()));
  // The challenger name comes from the peer field that DoneAuthentic fills; it is empty if the
  // field was not written, since it starts zeroed.
  if (challenger != nullptr) *challenger = std::string(FieldText(peer.data(), peer.size() - 1));
  return out;
}

std::string TChildCrypto::VerifyAuthentication(std::span<const uint8_t> answer,
                                               std::string_view expected_peer) {
  main_.log().Write(kLogInf, "Проверка авторизационной последовательности");
  // The expected name goes into the field passed to VerifyAuthentic, and the same field is read
  // back after the call as the answering name.
  NameField name = MakeNameField(expected_peer);
  char time[kTimeField + 1] = {};
  int status = 0;
  const int r = main_.library().Bind<decltype(::VerifyAuthentic)>("VerifyAuthentic")(
      main_.context(), session_, answer.data(), static_cast<uint32_t>(answer.size()), name.data(),
      time, &status);
  const std::string peer(FieldText(name.data(), name.size() - 1));
  // Errors name the expected participant when one was given, otherwise whoever answered.
  const std::string party = expected_peer.empty() ? peer : std::string(expected_peer);
  // Every failure ends the check, also a number the classification only
  // logs: a session must never pass on a verdict that was not a success.
  for (const int code : {r, status}) {
    if (code == 0) continue;
    main_.Classify(code, party);
    throw ECryptoSysException(code, "Ошибка проверки авторизационной последовательности");
  }
  return peer;
}

CertInfoRecord TChildCrypto::SignerKeyAlgorithm(std::span<const uint8_t> signed_message) {
  auto& library = main_.library();
  const auto size = static_cast<uint32_t>(signed_message.size());
  uint32_t count = 0, recipients = 0;
  int type = 0;
  char time[kTimeField + 1] = {};
  library.Bind<decltype(::CMSMessageInfo)>("CMSMessageInfo")(
      main_.context(), signed_message.data(), size, &count, nullptr, &recipients, nullptr, time,
      nullptr, nullptr, &type);
  // Only the message type from this call is used: data that is not signed is classified as
  // kNotSigned.
  if (type != kSignedData) main_.Classify(kNotSigned, {});

  // One contiguous buffer of five 2048-byte slots, 10240 bytes, with a pointer to the start of
  // each.
  std::vector<uint8_t> bodies(kCertificateSlots * kCertificateSlot);
  std::array<uint8_t*, kCertificateSlots> slots;
  for (uint32_t i = 0; i < kCertificateSlots; ++i) slots[i] = bodies.data() + i * kCertificateSlot;
  // Each length is its slot's capacity on entry.
  std::array<uint32_t, kCertificateSlots> lengths;
  lengths.fill(kCertificateSlot);
  std::array<uint32_t, kCertificateSlots> serial_lengths{};
  // Goes in as the number of slots and is read back as the number of certificates found.
  uint32_t certificates = kCertificateSlots;
  uint8_t carries = 0;
  library.Bind<decltype(::CMSMessageKey)>("CMSMessageKey")(
      main_.context(), signed_message.data(), size, &certificates, &carries, slots.data(),
      lengths.data(), nullptr, serial_lengths.data(), nullptr);

  CertInfoRecord record{};
  // Guards GetArchCertInfo: no certificate, an empty first certificate, or a length above the slot
  // size returns the zero-filled record.
  if (certificates == 0 || lengths[0] == 0 || lengths[0] > kCertificateSlot) return record;
  library.Bind<decltype(::GetArchCertInfo)>("GetArchCertInfo")(nullptr, slots[0], lengths[0],
                                                               &record);
  return record;
}

}  // namespace velt
