#include "platform/com/error_info.h"

#include <dlfcn.h>

#include <atomic>
#include <new>

namespace velt {
namespace {

using SlotFunction = std::optional<ErrorInfo>& (*)();

std::optional<ErrorInfo>& OwnSlot() {
  thread_local std::optional<ErrorInfo> slot;
  return slot;
}

// The store this module uses: its own, or the one of the program that
// loaded it.
std::atomic<SlotFunction> g_slot{&OwnSlot};

std::optional<ErrorInfo>& Slot() { return g_slot.load(std::memory_order_acquire)(); }

}  // namespace

void SetErrorInfo(std::string_view description, std::string_view source, HRESULT code) noexcept {
  std::optional<ErrorInfo>& slot = Slot();
  slot.reset();
  try {
    slot = ErrorInfo{std::string(description), std::string(source), code};
  } catch (const std::bad_alloc&) {
    slot.emplace();
    slot->code = code;
  }
}

std::optional<ErrorInfo> GetErrorInfo() noexcept {
  std::optional<ErrorInfo>& slot = Slot();
  std::optional<ErrorInfo> out = std::move(slot);
  slot.reset();
  return out;
}

std::optional<ErrorInfo> PeekErrorInfo() noexcept {
  try {
    return Slot();
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

void ClearErrorInfo() noexcept { Slot().reset(); }

namespace com_internal {

void ShareErrorInfoWith(void* library) noexcept {
  void* share = ::dlsym(library, "VeltComShareErrorInfo");
  if (share == nullptr) return;
  auto fn = reinterpret_cast<void (*)(void*)>(share);
  fn(reinterpret_cast<void*>(g_slot.load(std::memory_order_acquire)));
}

}  // namespace com_internal
}  // namespace velt

// Called by the program that loads this module, with its store.
extern "C" __attribute__((visibility("default"))) void VeltComShareErrorInfo(void* slot_function) {
  if (slot_function == nullptr) return;
  velt::g_slot.store(reinterpret_cast<velt::SlotFunction>(slot_function),
                     std::memory_order_release);
}
