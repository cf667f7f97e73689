/*
 * Fills buffers from getrandom, looping because one call may return fewer bytes than asked; the
 * vector form allocates n bytes and fills them.
 */
#include "platform/random.h"

#include <sys/random.h>

#include "platform/error.h"

namespace velt {

void RandomBytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t r = RetryOnEintr([&] { return ::getrandom(out.data() + done, out.size() - done, 0); });
    if (r < 0) ThrowErrno("getrandom failed");
    done += static_cast<size_t>(r);
  }
}

std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  RandomBytes(out);
  return out;
}

}  // namespace velt
