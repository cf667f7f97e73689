// Feeding a byte stream, in pieces of any length, to a function that works on
// whole blocks: the hashes and imitation functions share it. Stateless; the
// caller owns the buffer of the partial block.
#ifndef VELT_CRYPTPROV_ALGORITHMS_BLOCK_FEED_H_
#define VELT_CRYPTPROV_ALGORITHMS_BLOCK_FEED_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace velt::cryptprov {

// Completes the partial block held in `buffer` (`buffered` bytes) from
// `data`, then passes every whole block to `absorb(blocks, count)` (runs of
// consecutive blocks, count >= 1) and keeps what is left in `buffer`.
template <size_t N, typename Absorb>
void FeedBlocks(std::span<const uint8_t> data, uint8_t (&buffer)[N], size_t& buffered,
                Absorb&& absorb) {
  const uint8_t* p = data.data();
  size_t left = data.size();
  if (buffered != 0) {
    size_t take = std::min(left, N - buffered);
    if (take != 0) std::memcpy(buffer + buffered, p, take);
    buffered += take, p += take, left -= take;
    if (buffered < N) return;
    absorb(static_cast<const uint8_t*>(buffer), size_t{1});
    buffered = 0;
  }
  size_t blocks = left / N;
  if (blocks != 0) absorb(p, blocks);
  p += blocks * N, left -= blocks * N;
  if (left != 0) std::memcpy(buffer, p, left);
  buffered = left;
}

}  // namespace velt::cryptprov

#endif  // VELT_CRYPTPROV_ALGORITHMS_BLOCK_FEED_H_
