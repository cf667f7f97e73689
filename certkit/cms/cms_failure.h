// The library codes the message engine gives, and the one exception that
// carries a code from deep inside an operation to its export. Internal to
// certkit/cms.
#ifndef VELT_CERTKIT_CMS_CMS_FAILURE_H_
#define VELT_CERTKIT_CMS_CMS_FAILURE_H_

namespace velt::certkit::cms {

inline constexpr int kUnexpected = 300;
inline constexpr int kNullArgument = 301;
inline constexpr int kNoMemory = 302;
inline constexpr int kNoSignatureAlgorithm = 306;
inline constexpr int kNoDigestAlgorithm = 309;
inline constexpr int kWrongType = 311;
inline constexpr int kNoCipher = 312;
inline constexpr int kDigestMismatch = 313;
inline constexpr int kChallengeMismatch = 314;
inline constexpr int kBadParameter = 315;
inline constexpr int kNoStore = 320;
inline constexpr int kNoCertificate = 323;
inline constexpr int kNoContext = 324;
inline constexpr int kRecipientMismatch = 332;
inline constexpr int kSenderMismatch = 339;
inline constexpr int kTooSmall = 347;
inline constexpr int kEncoding = 365;
inline constexpr int kStructure = 376;
inline constexpr int kTokenBuild = 386;
inline constexpr int kTokenLoad = 387;
inline constexpr int kNoRecipients = 392;
inline constexpr int kMutexFailed = 399;

// A library code raised inside an operation; the export returns it.
struct Failure {
  int code;
};

[[noreturn]] inline void Fail(int code) { throw Failure{code}; }

// Raises a provider binding's non-zero result as it stands.
inline void Check(int result) {
  if (result != 0) Fail(result);
}

}  // namespace velt::certkit::cms

#endif  // VELT_CERTKIT_CMS_CMS_FAILURE_H_
