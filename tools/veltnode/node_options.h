// Command line of veltnode: where it listens, where its spool lives, what it
// calls itself, where it logs, and the fault-injection switches the tests
// use to break transfers on purpose. ParseNodeOptions turns the arguments
// (without the program name) into a TNodeOptions and throws velt::Error
// (code EINVAL) with a one-line reason for anything it does not understand.
// Plain values; thread-safe.
#ifndef VELT_TOOLS_VELTNODE_NODE_OPTIONS_H_
#define VELT_TOOLS_VELTNODE_NODE_OPTIONS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velt {

// Faults the node injects into its own behaviour. Every one is off by default.
struct TFaultOptions {
  // Close the connection after this many bytes of a message data block
  // (either direction), `drop_count` times (0 = every time).
  std::optional<uint64_t> drop_after_bytes;
  int drop_count = 1;
  // Close the connection at a random byte of a data block with probability
  // `drop_probability` per block, from a generator seeded with `drop_seed`.
  std::optional<uint64_t> drop_seed;
  double drop_probability = 0;
  // Flip one byte of the next outgoing message data block (the spool copy
  // stays intact).
  bool corrupt_block = false;
  // Stop sending after this many bytes of the next outgoing message data
  // block and keep the socket open.
  std::optional<uint64_t> stall_after_bytes;
  // Command name -> text: that command is answered with "BadCommand" + text.
  std::map<std::string, std::string> bad_commands;
  // Message identifier -> text: "WantToSend" and "Send" of that message are
  // answered with "BadCommand" + text.
  std::map<std::string, std::string> refused_messages;
  // The next "WantToSend" is answered with a "ReceiveResult" naming this message.
  std::optional<std::string> continue_other;
  // Answer "WantToSend" with the name of another partial upload of the same
  // sender, when there is one, so that the client continues it first.
  bool continue_partials = false;
  // Send "Notify" to a client waiting for it after this many milliseconds
  // even when nothing arrived for it.
  std::optional<int> notify_on_idle_ms;
  // With keys: the identification carries a root certificate of the node's
  // ROOT store in place of the node's encryption certificate.
  bool send_root = false;
  // With keys: the client's challenge is answered with the keys of this
  // folder (another participant's), not the node's.
  std::string fault_keys_path;
};

struct TNodeOptions {
  std::string listen_address = "127.0.0.1";
  uint16_t listen_port = 9993;  // 0 = any free port
  std::string spool;            // required
  std::string node_name = "C=KZ;O=ORBEX3;CN=CENTRALNODE";
  bool node_name_given = false;  // --name; with keys the default is the key owner
  // The node's key folder (container and stores); empty: no crypto, plain
  // authorization texts.
  std::string keys_path;
  std::string container_file;     // inside keys_path; empty: its single "*.bin"
  std::string log_directory;      // empty = "<spool>/Logs"
  std::string log_level = "inf";  // "err", "inf" or "dbg"
  TFaultOptions faults;
  bool help = false;
  bool version = false;
};

TNodeOptions ParseNodeOptions(const std::vector<std::string>& args);

// The --help text.
std::string NodeUsage();

}  // namespace velt

#endif  // VELT_TOOLS_VELTNODE_NODE_OPTIONS_H_
