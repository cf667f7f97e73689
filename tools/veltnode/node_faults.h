// TNodeFaults: the fault-injection switches of the command line as one
// shared plan that every session consults at the points where a fault can
// strike (a data block about to move, a command just received). One-shot
// faults are consumed by the first session that takes them. Thread-safe.
#ifndef VELT_TOOLS_VELTNODE_NODE_FAULTS_H_
#define VELT_TOOLS_VELTNODE_NODE_FAULTS_H_

#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "service/protocol/command_block.h"
#include "tools/veltnode/node_options.h"

namespace velt {

// What happens to one outgoing message data block.
struct TSendFaults {
  std::optional<uint64_t> drop_at;     // close after this many bytes
  std::optional<uint64_t> stall_at;    // stop sending after this many bytes
  std::optional<uint64_t> corrupt_at;  // flip this byte
};

class TNodeFaults {
 public:
  explicit TNodeFaults(TFaultOptions options);

  // Where to drop a message data block of `length` bytes coming from a
  // client, or nullopt to let it through.
  std::optional<uint64_t> ReceiveDropPoint(uint64_t length);
  // The faults of a message data block of `length` bytes going to a client.
  TSendFaults SendFaults(uint64_t length);
  // The text to refuse `command` with, or nullopt.
  std::optional<std::string> BadCommandText(const CommandBlock& command) const;
  // The message the next "WantToSend" is told to continue (once).
  std::optional<std::string> TakeContinueOther();
  bool continue_partials() const { return options_.continue_partials; }
  std::optional<int> notify_on_idle_ms() const { return options_.notify_on_idle_ms; }

 private:
  // REQUIRES: mu_ held.
  std::optional<uint64_t> DropPointLocked(uint64_t length);

  const TFaultOptions options_;
  mutable std::mutex mu_;
  int drops_left_;                             // Guarded by mu_. Meaningless when drop_count is 0.
  bool corrupt_pending_;                       // Guarded by mu_.
  bool stall_pending_;                         // Guarded by mu_.
  std::optional<std::string> continue_other_;  // Guarded by mu_.
  std::mt19937_64 random_;                     // Guarded by mu_.
};

}  // namespace velt

#endif  // VELT_TOOLS_VELTNODE_NODE_FAULTS_H_
