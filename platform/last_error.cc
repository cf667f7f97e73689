#include "platform/last_error.h"

namespace velt {

namespace {
thread_local uint32_t last_error = 0;
}  // namespace

uint32_t GetLastError() { return last_error; }
void SetLastError(uint32_t code) { last_error = code; }

}  // namespace velt
