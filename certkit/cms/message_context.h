// The message context every producing and consuming function runs in: the
// provider context it was opened with and the time stamps of the last
// provider call; the library-wide lock of the producing and consuming
// functions; and the guard that turns what an operation raises into its
// code and the log line of that function. Internal to certkit/cms.
//
// A context is used by one thread at a time; the lock is shared by every
// process of the machine.
#ifndef VELT_CERTKIT_CMS_MESSAGE_CONTEXT_H_
#define VELT_CERTKIT_CMS_MESSAGE_CONTEXT_H_

#include <cstdint>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "certkit/cms/cms_failure.h"

struct CmsMessage {
  int32_t start_seconds = 0;
  uint16_t start_milliseconds = 0;
  int32_t end_seconds = 0;
  uint16_t end_milliseconds = 0;
  uintptr_t prov = 0;
  std::vector<uint8_t> scratch;
};

namespace velt::certkit::cms {

// Stamps the start (end cleared) and the end of one provider call.
void StampStart(CmsMessage& context);
void StampEnd(CmsMessage& context);

template <typename Call>
int Timed(CmsMessage& context, Call&& call) {
  StampStart(context);
  const int result = call();
  StampEnd(context);
  return result;
}

// Holds "APITRUSTCLIMUTEX" for its lifetime; a wait that does not end in
// 600 seconds (or a lock that cannot be opened) raises 399.
class EngineLock {
 public:
  EngineLock();
  ~EngineLock();
  EngineLock(const EngineLock&) = delete;
  EngineLock& operator=(const EngineLock&) = delete;
};

// Runs `body` (returning its code): a Failure gives its code, memory 302,
// anything else 300. A non-zero code leaves "Error # step : code" in the
// log file `log` (step: the last intermediate result the body recorded).
int LogFailure(std::string_view log, int step, int code);

template <typename Body>
int RunLogged(std::string_view log, int* step, Body&& body) {
  int code = 0;
  try {
    code = body();
  } catch (const Failure& f) {
    code = f.code;
  } catch (const std::bad_alloc&) {
    code = kNoMemory;
  } catch (...) {
    return LogFailure(log, -1, kUnexpected);
  }
  if (code != 0) LogFailure(log, *step, code);
  return code;
}

}  // namespace velt::certkit::cms

#endif  // VELT_CERTKIT_CMS_MESSAGE_CONTEXT_H_
