// The frame's small exports: the process-wide settings, the time texts, the
// code texts and the build flags.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "certkit/certkit_exports.h"
#include "trustcli/guard.h"
#include "trustcli/process_settings.h"
#include "trustcli/trustcli_exports.h"

namespace tc = velt::trustcli;

namespace {

// The container key must not outlive the library in this process's memory.
__attribute__((destructor)) void WipeKeysAtUnload() { tc::ProcessSettings::Instance().WipeKeys(); }

// Writes the current time as fourteen digits from year to second, followed by "Z" for UTC or a
// signed "HHMM" offset for local time, and returns out. It returns nullptr when out is null, when
// size is below the field size for that kind, or when the text and its terminator do not fit.
char* TimeText(bool local, char* out, uint32_t size) {
  const size_t needed = local ? TRUSTCLI_LOCAL_TIME_FIELD : TRUSTCLI_GMT_TIME_FIELD;
  if (out == nullptr || size < needed) return nullptr;
  const time_t now = std::time(nullptr);
  std::tm tm{};
  if (local) {
    ::localtime_r(&now, &tm);
  } else {
    ::gmtime_r(&now, &tm);
  }
  char text[128];
  if (local) {
    // Local time is not universal time: its suffix is the offset (ISO 8601
    // basic form), never "Z".
    const long offset = tm.tm_gmtoff / 60;
    const long magnitude = offset < 0 ? -offset : offset;
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d%c%02ld%02ld", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  } else {
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  const size_t length = std::strlen(text);
  // This test is independent of the field constants, so the terminator always stays inside size
  // bytes.
  if (length >= size) return nullptr;
  std::memcpy(out, text, length + 1);
  return out;
}

}  // namespace

// A null key or a zero length counts as no key: only the name is set and the stored key stays. The
// result is 0, 315 or 338 from SetKey, or a code from Guard.
TRUSTCLI_EXPORT int setKeyParam(const char* name, const uint8_t* key, uint32_t key_length) {
  return tc::Guard([&] {
    const bool given = key != nullptr && key_length != 0;
    return tc::ProcessSettings::Instance().SetKey(
        name, given ? std::span<const uint8_t>(key, key_length) : std::span<const uint8_t>(),
        given);
  });
}

// Copies the stored new container key into out and its byte count into length. For an empty key
// nothing is copied and length becomes 0. Either pointer may be null.
TRUSTCLI_EXPORT void getKeyParam(uint8_t* out, uint32_t* length) {
  tc::Guard([&] {
    const tc::SecureBytes key = tc::ProcessSettings::Instance().NewContainerKey();
    if (out != nullptr && !key.empty()) std::memcpy(out, key.data(), key.size());
    if (length != nullptr) *length = static_cast<uint32_t>(key.size());
    return 0;
  });
}

// Stores the flag and returns it unchanged, whatever its value.
TRUSTCLI_EXPORT uint8_t setInversed(uint8_t flag) {
  return tc::ProcessSettings::Instance().SetInversed(flag);
}

// Always reports zero containers and succeeds; the second argument is ignored.
TRUSTCLI_EXPORT int getContainersName(uint32_t* count, void*) {
  if (count != nullptr) *count = 0;
  return 0;
}

// Opens a provider context with the stored container name and key, reads the algorithm id of the
// signature key into alg_id, and closes the context. If the open fails, its code is returned and
// there is nothing to close.
TRUSTCLI_EXPORT int getKeyAlgId(void*, uint32_t* alg_id) {
  if (alg_id == nullptr) return tc::kNullArgument;
  return tc::Guard([&] {
    tc::SecureBytes key = tc::ProcessSettings::Instance().ContainerKey();
    const std::string name = tc::ProcessSettings::Instance().ContainerName();
    CertkitProv prov = 0;
    uint32_t key_length = static_cast<uint32_t>(key.size());
    if (const int r =
            CSPOpenContext(&prov, name.c_str(), 25, 0, 0, key.data(), &key_length, nullptr);
        r != 0) {
      return r;
    }
    constexpr uint32_t kSignatureKey = 2, kAlgIdParam = 7;
    // An in/out size: the capacity of alg_id on entry.
    uint32_t length = sizeof *alg_id;
    const int r = CSPGetKeyParam(prov, kSignatureKey, kAlgIdParam,
                                 reinterpret_cast<uint8_t*>(alg_id), &length);
    CSPCloseContext(&prov);
    return r;
  });
}

TRUSTCLI_EXPORT char* GetTimeLocal(char* out, uint32_t size) { return TimeText(true, out, size); }

TRUSTCLI_EXPORT char* GetTimeGMT(char* out, uint32_t size) { return TimeText(false, out, size); }

TRUSTCLI_EXPORT const char* GetErrorString(int code) {
  // The library's texts are certkit's; a formatted one lives in storage of
  // the calling thread.
  return ErrorString(code);
}

// Each of these three returns a fixed 0.
TRUSTCLI_EXPORT int IsRegistryLib(void) { return 0; }
TRUSTCLI_EXPORT int IsOnlineMode(void) { return 0; }
TRUSTCLI_EXPORT int IsArbitrLib(void) { return 0; }
