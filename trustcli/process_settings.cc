#include "trustcli/process_settings.h"

#include <algorithm>

#include "trustcli/guard.h"

namespace velt::trustcli {

ProcessSettings& ProcessSettings::Instance() {
  // Never destroyed before the library's own unload handler (a static of
  // this translation unit outlives every export call).
  static ProcessSettings settings;
  return settings;
}

ProcessSettings::~ProcessSettings() { WipeKeys(); }

int ProcessSettings::SetKey(const char* name, std::span<const uint8_t> key, bool key_given) {
  const std::string chosen = name == nullptr ? kDefaultContainerName : name;
  std::lock_guard<std::mutex> lock(mu_);
  if (chosen.size() >= kContainerNameField) return kBadParameter;
  name_ = chosen;
  if (!key_given) return 0;
  if (key.size() > kContainerKeyMax) {
    // Refused whole: a container cut to the buffer would open as garbage,
    // and the previous key must not silently stay in use.
    SecureBytes().swap(key_);
    return kKeyLoadFailed;
  }
  SecureBytes fresh(key.begin(), key.end());
  key_.swap(fresh);  // the old bytes are zeroed as `fresh` goes
  return 0;
}

std::string ProcessSettings::ContainerName() const {
  std::lock_guard<std::mutex> lock(mu_);
  return name_;
}

SecureBytes ProcessSettings::ContainerKey() const {
  std::lock_guard<std::mutex> lock(mu_);
  return key_;
}

void ProcessSettings::SetNewContainerKey(std::span<const uint8_t> key) {
  SecureBytes fresh(key.begin(), key.begin() + std::min(key.size(), kNewContainerKeyMax));
  std::lock_guard<std::mutex> lock(mu_);
  new_key_.swap(fresh);
}

SecureBytes ProcessSettings::NewContainerKey() const {
  std::lock_guard<std::mutex> lock(mu_);
  return new_key_;
}

uint8_t ProcessSettings::SetInversed(uint8_t flag) {
  std::lock_guard<std::mutex> lock(mu_);
  inversed_ = flag;
  return flag;
}

uint8_t ProcessSettings::inversed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return inversed_;
}

void ProcessSettings::WipeKeys() {
  std::lock_guard<std::mutex> lock(mu_);
  SecureBytes().swap(key_);
  SecureBytes().swap(new_key_);
}

}  // namespace velt::trustcli
