// TChildCrypto: one crypt session of the PKI client, owned by one user of
// data protection (a delivery object, a crypto object on the bus, the
// incoming translator, the protocol session). It turns one byte string
// into another: sign, verify, encrypt for one recipient, decrypt, the three
// steps of the session handshake, and the key algorithm of a signed
// message's signer. Every library number goes through the main crypto's
// error classification, so a revoked or expired certificate found here also
// moves the service's crypto state.
//
// Used by one thread at a time; different workers run at the same time.
// Created by TMainCrypto::CreateWorker and released by destroying it
// (before the main crypto).
#ifndef VELT_SERVICE_CRYPTO_CHILD_CRYPTO_H_
#define VELT_SERVICE_CRYPTO_CHILD_CRYPTO_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/crypto/main_crypto.h"

namespace velt {

// One signer of a verified message.
struct TSignerInfo {
  std::string signer;      // distinguished name
  std::string time;        // signing time in the library's 16-byte form
  int32_t result = 0;      // 0: the signature and its certificate are valid
  std::string error_text;  // the library's text for a non-zero result
};

class TChildCrypto {
 public:
  ~TChildCrypto();
  TChildCrypto(const TChildCrypto&) = delete;
  TChildCrypto& operator=(const TChildCrypto&) = delete;

  // A signed message (content name "VELT") carrying `data`.
  std::vector<uint8_t> Sign(std::span<const uint8_t> data);
  // The signed content. An invalid signer does not fail the call: it is
  // reported in its record when `signers` is given. Data that is not a
  // signed message fails with 330.
  std::vector<uint8_t> Verify(std::span<const uint8_t> message,
                              std::vector<TSignerInfo>* signers = nullptr);
  // An enveloped message for the one participant `recipient`.
  std::vector<uint8_t> Encrypt(std::span<const uint8_t> data, std::string_view recipient);
  // The plain content; the sender's name into `sender` when given.
  std::vector<uint8_t> Decrypt(std::span<const uint8_t> message, std::string* sender = nullptr);

  // The handshake: our challenge; our answer to a peer's challenge (the
  // challenger's name into `challenger` when given); the check of the
  // peer's answer to our challenge. The check requires a valid MAC and,
  // when `expected_peer` is not empty, an answer made by that participant;
  // it returns the answering name and throws the classified error.
  std::vector<uint8_t> BuildAuthentication();
  std::vector<uint8_t> ProcessAuthentication(std::span<const uint8_t> challenge,
                                             std::string* challenger = nullptr);
  std::string VerifyAuthentication(std::span<const uint8_t> answer, std::string_view expected_peer);

  // The first certificate a signed message carries, parsed; its key
  // algorithm OID is the answer callers want. A zero-filled record when the
  // message carries no certificate.
  CertInfoRecord SignerKeyAlgorithm(std::span<const uint8_t> signed_message);

 private:
  friend class TMainCrypto;
  explicit TChildCrypto(TMainCrypto& main);

  TMainCrypto& main_;
  CryptSession* session_ = nullptr;
};

}  // namespace velt

#endif  // VELT_SERVICE_CRYPTO_CHILD_CRYPTO_H_
