/*
 * Holds the fault plan's options and the mutable state they start: drops left, pending one-shot
 * stall and corrupt flags, the pending continue-other message, and a random generator. Every
 * method that changes that state takes mu_. ReceiveDropPoint and SendFaults both go through
 * DropPointLocked, so the drop budget and random sequence are shared by incoming and outgoing
 * blocks. BadCommandText reads only the constant options and takes no lock.
 */
#include "tools/veltnode/node_faults.h"

#include <utility>

namespace velt {

// With no drop_seed the generator is seeded with 0, though it is then only used when a seed was
// given.
TNodeFaults::TNodeFaults(TFaultOptions options)
    : options_(std::move(options)),
      drops_left_(options_.drop_count),
      corrupt_pending_(options_.corrupt_block),
      stall_pending_(options_.stall_after_bytes.has_value()),
      continue_other_(options_.continue_other),
      random_(options_.drop_seed.value_or(0)) {}

// The fixed rule comes first. With drop_after_bytes 100 and drop_count 2, two 500-byte blocks are
// cut at 100; a third falls through to the random rule. drop_count 0 means no limit.
std::optional<uint64_t> TNodeFaults::DropPointLocked(uint64_t length) {
  // A block no longer than the limit passes whole and uses up nothing.
  if (options_.drop_after_bytes && *options_.drop_after_bytes < length &&
      (options_.drop_count == 0 || drops_left_ > 0)) {
    if (options_.drop_count != 0) --drops_left_;
    return options_.drop_after_bytes;
  }
  // length > 0 keeps length - 1 from wrapping. The point is uniform over 0 to length-1.
  if (options_.drop_seed && length > 0) {
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    if (chance(random_) < options_.drop_probability) {
      return std::uniform_int_distribution<uint64_t>(0, length - 1)(random_);
    }
  }
  return std::nullopt;
}

std::optional<uint64_t> TNodeFaults::ReceiveDropPoint(uint64_t length) {
  std::lock_guard lock(mu_);
  return DropPointLocked(length);
}

TSendFaults TNodeFaults::SendFaults(uint64_t length) {
  std::lock_guard lock(mu_);
  TSendFaults faults;
  faults.drop_at = DropPointLocked(length);
  // A block not longer than the stall point leaves the stall pending for a later block.
  if (stall_pending_ && *options_.stall_after_bytes < length) {
    stall_pending_ = false;
    faults.stall_at = options_.stall_after_bytes;
  }
  if (corrupt_pending_ && length > 0) {
    corrupt_pending_ = false;
    // The middle byte is the one flipped; a 9-byte block flips byte 4.
    faults.corrupt_at = length / 2;
  }
  return faults;
}

std::optional<std::string> TNodeFaults::BadCommandText(const CommandBlock& command) const {
  if (auto it = options_.bad_commands.find(CommandName(command.command()));
      it != options_.bad_commands.end())
    return it->second;
  // Bad commands match any command by name. Refused messages apply only to WantToSend and Send,
  // keyed by the command's name field.
  if (command.command() == kCmdWantToSend || command.command() == kCmdSend) {
    if (auto it = options_.refused_messages.find(command.name());
        it != options_.refused_messages.end())
      return it->second;
  }
  return std::nullopt;
}

std::optional<std::string> TNodeFaults::TakeContinueOther() {
  std::lock_guard lock(mu_);
  // Returns the message once; every later call gets nullopt.
  return std::exchange(continue_other_, std::nullopt);
}

}  // namespace velt
