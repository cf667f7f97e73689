// The error codes the provider reports through the thread's last-error value
// (CryptoSPI NTE_* values and the few Win32 codes it uses), shared by the
// schemes and the provider frame. The numbers are the published Windows ones,
// so callers that compare against them keep working.
#ifndef VELT_CRYPTPROV_NUMBERS_PROVIDER_ERRORS_H_
#define VELT_CRYPTPROV_NUMBERS_PROVIDER_ERRORS_H_

#include <cstdint>

namespace velt::cryptprov {

inline constexpr uint32_t kNoError = 0;

inline constexpr uint32_t NTE_BAD_UID = 0x80090001;
inline constexpr uint32_t NTE_BAD_HASH = 0x80090002;
inline constexpr uint32_t NTE_BAD_KEY = 0x80090003;
inline constexpr uint32_t NTE_BAD_LEN = 0x80090004;
inline constexpr uint32_t NTE_BAD_DATA = 0x80090005;
inline constexpr uint32_t NTE_BAD_SIGNATURE = 0x80090006;
inline constexpr uint32_t NTE_BAD_ALGID = 0x80090008;
inline constexpr uint32_t NTE_BAD_FLAGS = 0x80090009;
inline constexpr uint32_t NTE_BAD_TYPE = 0x8009000A;
inline constexpr uint32_t NTE_BAD_KEY_STATE = 0x8009000B;
inline constexpr uint32_t NTE_BAD_HASH_STATE = 0x8009000C;
inline constexpr uint32_t NTE_NO_KEY = 0x8009000D;
inline constexpr uint32_t NTE_NO_MEMORY = 0x8009000E;
inline constexpr uint32_t NTE_EXISTS = 0x8009000F;
inline constexpr uint32_t NTE_PERM = 0x80090010;
inline constexpr uint32_t NTE_NOT_FOUND = 0x80090011;
inline constexpr uint32_t NTE_BAD_KEYSET = 0x80090016;
inline constexpr uint32_t NTE_BAD_KEYSET_PARAM = 0x8009001F;
inline constexpr uint32_t NTE_FAIL = 0x80090020;
inline constexpr uint32_t NTE_SILENT_CONTEXT = 0x80090022;
inline constexpr uint32_t NTE_FIXEDPARAMETER = 0x80090025;

inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_MORE_DATA = 234;
inline constexpr uint32_t ERROR_NO_MORE_ITEMS = 259;

}  // namespace velt::cryptprov

#endif  // VELT_CRYPTPROV_NUMBERS_PROVIDER_ERRORS_H_
