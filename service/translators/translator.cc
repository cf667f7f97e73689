#include "service/translators/translator.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>

#include "platform/com/error_info.h"
#include "platform/error.h"

namespace velt {

HRESULT TNotifyHandler::MessageArrived(const std::string& /*message_id*/) {
  std::lock_guard lock(mu_);
  if (owner_ != nullptr) owner_->Signal();
  // Never a failure: the queue would drop a failing listener for good.
  return S_OK;
}

void TNotifyHandler::Detach() {
  std::lock_guard lock(mu_);
  owner_ = nullptr;
}

TTranslator::TTranslator(TLocalDSInfo& info, const std::string& log_name, TTranslatorLimits limits)
    : info_(info),
      limits_(limits),
      log_(info.LogRoot() + log_name, log_name, {}, info.home() + "Locks"),
      handler_(MakeComObject<TNotifyHandler>(this)) {
  log_.EnableDebug();
}

TTranslator::~TTranslator() {
  // The derived destructor has stopped the thread already; this only covers
  // a constructor that failed after Start().
  Stop();
  handler_->Detach();
}

void TTranslator::Signal() { event_.Set(); }

void TTranslator::Log(int level, std::string_view text) noexcept {
  try {
    log_.Write(level, text);
  } catch (...) {
    // A full disk or a lost log directory must not stop the delivery.
  }
}

void TTranslator::ResetPacketEvent() {
  try {
    event_.ResetEvent();
  } catch (const std::exception& e) {
    Log(kLogErr, std::string(" Ошибка при выполнении PacketEvent.ResetEvent: ") + e.what());
  }
}

void TTranslator::WaitForWork(std::chrono::milliseconds delay) {
  const auto start = std::chrono::steady_clock::now();
  while (!terminated()) {
    auto slice = limits_.wait_slice;
    if (delay.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          delay - (std::chrono::steady_clock::now() - start));
      if (left.count() <= 0) return;
      slice = std::min(slice, left);
    }
    if (event_.WaitFor(slice)) return;
  }
}

void TTranslator::Execute() {
  OnStart();
  ResetPacketEvent();
  std::chrono::milliseconds retry{0};
  while (!terminated()) {
    bool left_behind = true;
    try {
      left_behind = Round();
    } catch (const std::exception& e) {
      Log(kLogErr, std::string(" Ошибка: ") + e.what());
    } catch (...) {
      Log(kLogErr, " Ошибка: неизвестная ошибка");
    }
    try {
      EndRound();
    } catch (...) {
      // Releasing references does not fail in a way worth a line.
    }
    if (terminated()) break;
    if (!left_behind) {
      retry = std::chrono::milliseconds{0};
    } else if (retry.count() == 0) {
      retry = limits_.retry_delay;
    } else {
      retry = std::min(retry * 2, limits_.max_retry_delay);
    }
    WaitForWork(retry);
    ResetPacketEvent();
  }
  Log(kLogInf, " Завершение ...");
}

}  // namespace velt
