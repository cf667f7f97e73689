// The CryptoSPI entry points libcryptprov.so exports, with the types and
// constants a caller needs. Callers load the library by path and bind each
// entry point with dlsym by the name below; they never link against it.
//
// Every entry point returns TRUE (1) on success. On failure it returns
// FALSE (0) and the reason is the thread's last-error value, read through the
// exported GetLastError (an NTE_* code of cryptprov/numbers/provider_errors.h,
// ERROR_MORE_DATA or ERROR_NO_MORE_ITEMS). No exception leaves the library.
// Handles are opaque numbers; an unknown handle is refused, never followed.
// Contexts may be used from several threads; a key or hash object is used by
// one call at a time (calls on the same object are serialised).
//
// Differences from the published Windows signatures: the description text of
// CPSignHash and CPVerifySignature is 8-bit text (char), and
// CPAcquireContextQRT takes the serialized container and its length.
#ifndef VELT_CRYPTPROV_FRAME_CRYPTOSPI_H_
#define VELT_CRYPTPROV_FRAME_CRYPTOSPI_H_

#include <cstdint>

namespace velt::cryptprov::spi {

using BOOL = int32_t;
using DWORD = uint32_t;
using ALG_ID = uint32_t;
using HCRYPTPROV = uintptr_t;
using HCRYPTKEY = uintptr_t;
using HCRYPTHASH = uintptr_t;

inline constexpr BOOL kTrue = 1;
inline constexpr BOOL kFalse = 0;

// Acquire flags.
inline constexpr DWORD CRYPT_NEWKEYSET = 0x8;
inline constexpr DWORD CRYPT_DELETEKEYSET = 0x10;
inline constexpr DWORD CRYPT_MACHINE_KEYSET = 0x20;
inline constexpr DWORD CRYPT_SILENT = 0x40;
inline constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;

inline constexpr DWORD CRYPT_FIRST = 1;
inline constexpr DWORD CRYPT_EXPORTABLE = 1;

inline constexpr DWORD AT_KEYEXCHANGE = 1;
inline constexpr DWORD AT_SIGNATURE = 2;

inline constexpr DWORD SIMPLEBLOB = 1;
inline constexpr DWORD PUBLICKEYBLOB = 6;
inline constexpr DWORD PRIVATEKEYBLOB = 7;

inline constexpr ALG_ID CALG_CRKARST = 0x681E;
inline constexpr ALG_ID CALG_TG28147 = 0x681F;
inline constexpr ALG_ID CALG_HSKARST = 0x801C;
inline constexpr ALG_ID CALG_TGR3411 = 0x801D;
inline constexpr ALG_ID CALG_CRKARST_IMIT = 0x801E;
inline constexpr ALG_ID CALG_TG28147_IMIT = 0x801F;
inline constexpr ALG_ID CALG_SHA1 = 0x8004;
inline constexpr ALG_ID CALG_SHA2_512 = 0x801B;
inline constexpr ALG_ID CALG_ELGAM = 0xA020;
inline constexpr ALG_ID CALG_KARSTDH = 0xAA21;

}  // namespace velt::cryptprov::spi

// The entry points, in the order of their families.
extern "C" {
using velt::cryptprov::spi::ALG_ID;
using velt::cryptprov::spi::BOOL;
using velt::cryptprov::spi::DWORD;
using velt::cryptprov::spi::HCRYPTHASH;
using velt::cryptprov::spi::HCRYPTKEY;
using velt::cryptprov::spi::HCRYPTPROV;

BOOL CPAcquireContextQRT(HCRYPTPROV* prov, const char* container_name, DWORD flags,
                         uint8_t* container, DWORD* container_length);
// The published form: no container buffer (opens nothing but verification
// and new key set contexts; the new container is then read as key parameter
// 64). `table` is ignored.
BOOL CPAcquireContext(HCRYPTPROV* prov, const char* container_name, DWORD flags, void* table);
BOOL CPReleaseContext(HCRYPTPROV prov, DWORD flags);
BOOL CPGetProvParam(HCRYPTPROV prov, DWORD param, uint8_t* data, DWORD* data_length, DWORD flags);
BOOL CPSetProvParam(HCRYPTPROV prov, DWORD param, const uint8_t* data, DWORD flags);

BOOL CPGenKey(HCRYPTPROV prov, ALG_ID algid, DWORD flags, HCRYPTKEY* key);
BOOL CPDeriveKey(HCRYPTPROV prov, ALG_ID algid, HCRYPTHASH base_data, DWORD flags, HCRYPTKEY* key);
BOOL CPDestroyKey(HCRYPTPROV prov, HCRYPTKEY key);
BOOL CPDuplicateKey(HCRYPTPROV prov, HCRYPTKEY key, DWORD* reserved, DWORD flags,
                    HCRYPTKEY* new_key);
BOOL CPGetUserKey(HCRYPTPROV prov, DWORD key_spec, HCRYPTKEY* key);
BOOL CPGetKeyParam(HCRYPTPROV prov, HCRYPTKEY key, DWORD param, uint8_t* data, DWORD* data_length,
                   DWORD flags);
BOOL CPSetKeyParam(HCRYPTPROV prov, HCRYPTKEY key, DWORD param, const uint8_t* data, DWORD flags);
BOOL CPExportKey(HCRYPTPROV prov, HCRYPTKEY key, HCRYPTKEY export_key, DWORD blob_type, DWORD flags,
                 uint8_t* data, DWORD* data_length);
BOOL CPImportKey(HCRYPTPROV prov, const uint8_t* data, DWORD data_length, HCRYPTKEY import_key,
                 DWORD flags, HCRYPTKEY* key);

BOOL CPEncrypt(HCRYPTPROV prov, HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags,
               uint8_t* data, DWORD* data_length, DWORD buffer_length);
BOOL CPDecrypt(HCRYPTPROV prov, HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags,
               uint8_t* data, DWORD* data_length);

BOOL CPCreateHash(HCRYPTPROV prov, ALG_ID algid, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash);
BOOL CPHashData(HCRYPTPROV prov, HCRYPTHASH hash, const uint8_t* data, DWORD data_length,
                DWORD flags);
BOOL CPHashSessionKey(HCRYPTPROV prov, HCRYPTHASH hash, HCRYPTKEY key, DWORD flags);
BOOL CPGetHashParam(HCRYPTPROV prov, HCRYPTHASH hash, DWORD param, uint8_t* data,
                    DWORD* data_length, DWORD flags);
BOOL CPSetHashParam(HCRYPTPROV prov, HCRYPTHASH hash, DWORD param, const uint8_t* data,
                    DWORD flags);
BOOL CPDestroyHash(HCRYPTPROV prov, HCRYPTHASH hash);
BOOL CPDuplicateHash(HCRYPTPROV prov, HCRYPTHASH hash, DWORD* reserved, DWORD flags,
                     HCRYPTHASH* new_hash);
BOOL CPSignHash(HCRYPTPROV prov, HCRYPTHASH hash, DWORD key_spec, const char* description,
                DWORD flags, uint8_t* signature, DWORD* signature_length);
BOOL CPVerifySignature(HCRYPTPROV prov, HCRYPTHASH hash, const uint8_t* signature,
                       DWORD signature_length, HCRYPTKEY public_key, const char* description,
                       DWORD flags);

BOOL CPGenRandom(HCRYPTPROV prov, DWORD length, uint8_t* buffer);

// The thread's last-error value (platform/last_error.h) of the library.
DWORD GetLastError();
void SetLastError(DWORD code);

// Writes the provider entry (HKEY_LOCAL_MACHINE
// "SOFTWARE\Microsoft\Cryptography\Defaults\Provider\Karst CSP": "Image Path"
// = this library, "Type" = 25) and the provider key "Software\Orvalis\Karst
// CSP" with its "Profiles" key. 0 on success, else an HRESULT.
int32_t DllRegisterServer();
// Removes the provider entry; the provider key (profiles are data) stays.
int32_t DllUnregisterServer();
}

#endif  // VELT_CRYPTPROV_FRAME_CRYPTOSPI_H_
