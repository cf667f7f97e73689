// The library's process-wide settings: the key container's name and its
// encoded bytes, the new container returned by a request for new keys, and
// the inversed flag handed to every store. Written by the caller before
// InitClient; a mutex keeps a late write from tearing a read. The key bytes
// live in zeroing storage: replaced keys, WipeKeys and unload leave no copy
// in freed memory. Thread-safe.
#ifndef VELT_TRUSTCLI_PROCESS_SETTINGS_H_
#define VELT_TRUSTCLI_PROCESS_SETTINGS_H_

#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "cryptprov/algorithms/secure_bytes.h"

namespace velt::trustcli {

inline constexpr size_t kContainerKeyMax = 2112;
inline constexpr size_t kNewContainerKeyMax = 1024;
inline constexpr size_t kContainerNameField = 512;
inline constexpr char kDefaultContainerName[] = "YVS94425";

using velt::cryptprov::SecureBytes;

class ProcessSettings {
 public:
  static ProcessSettings& Instance();

  // 315 for a name that does not fit its field; 338 for a key longer than
  // kContainerKeyMax (the kept key is wiped, nothing of the new one copied).
  int SetKey(const char* name, std::span<const uint8_t> key, bool key_given);
  std::string ContainerName() const;
  // A copy of the container key (zeroed when the copy goes).
  SecureBytes ContainerKey() const;
  void SetNewContainerKey(std::span<const uint8_t> key);
  SecureBytes NewContainerKey() const;
  uint8_t SetInversed(uint8_t flag);
  uint8_t inversed() const;
  // Zeroes and drops both keys.
  void WipeKeys();

 private:
  ProcessSettings() = default;
  ~ProcessSettings();

  mutable std::mutex mu_;
  std::string name_ = kDefaultContainerName;  // Guarded by mu_.
  SecureBytes key_;                           // Guarded by mu_.
  SecureBytes new_key_;                       // Guarded by mu_.
  uint8_t inversed_ = 0;                      // Guarded by mu_.
};

}  // namespace velt::trustcli

#endif  // VELT_TRUSTCLI_PROCESS_SETTINGS_H_
