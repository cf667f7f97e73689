/*
 * Parses veltnode's command line into TNodeOptions in one left-to-right pass and supplies the
 * --help text. Each option that takes a value consumes the next argument. Numbers go through
 * ParseUnsigned with a ceiling per option, and command and message names are checked against the
 * protocol's rules. Every rejection is thrown as velt::Error with EINVAL and a one-line reason.
 * After the pass, rules that span several options are checked: a spool is needed unless help or
 * version is asked, and the key-dependent settings need --keys.
 */
#include "tools/veltnode/node_options.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "platform/error.h"
#include "service/protocol/command_block.h"

namespace velt {
namespace {

// Marked [[noreturn]] so it can end the value lambda and the if-branches without a following
// return.
[[noreturn]] void Refuse(const std::string& text) { throw Error(EINVAL, text); }

// Accepts only a whole decimal string. from_chars stops at the first non-digit, so trailing text
// leaves end short and is refused; empty text or a sign also fails. Example: "70000" with max
// 65535 parses but exceeds max and is refused.
uint64_t ParseUnsigned(std::string_view option, std::string_view text, uint64_t max) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > max) {
    Refuse(std::string(option) + ": not a number up to " + std::to_string(max) + ": \"" +
           std::string(text) + "\"");
  }
  return value;
}

// Tries every integer code from kCmdWantToSend to kCmdGoodBye and compares that code's printable
// name with the given one.
bool IsCommandName(std::string_view name) {
  for (int code = kCmdWantToSend; code <= kCmdGoodBye; ++code) {
    if (CommandName(static_cast<uint8_t>(code)) == name) return true;
  }
  return false;
}

}  // namespace

TNodeOptions ParseNodeOptions(const std::vector<std::string>& args) {
  TNodeOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    // Fetches the value by advancing the shared index i, so the outer loop skips the consumed
    // argument; an option at the end without a value is refused.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) Refuse(option + ": value missing");
      return args[++i];
    };
    if (option == "--help" || option == "-h") {
      options.help = true;
    } else if (option == "--version") {
      options.version = true;
    } else if (option == "--listen") {
      const std::string& text = value();
      // rfind takes the last colon, so an address with colons of its own keeps them: "::1:0" gives
      // address "::1" and port 0. An empty address is refused here; an empty port fails
      // ParseUnsigned.
      size_t colon = text.rfind(':');
      if (colon == std::string::npos || colon == 0) Refuse("--listen: expected ADDRESS:PORT");
      options.listen_address = text.substr(0, colon);
      options.listen_port = static_cast<uint16_t>(
          ParseUnsigned(option, std::string_view(text).substr(colon + 1), 65535));
    } else if (option == "--spool") {
      options.spool = value();
    } else if (option == "--name") {
      options.node_name = value();
      options.node_name_given = true;
    } else if (option == "--keys") {
      options.keys_path = value();
    } else if (option == "--container") {
      options.container_file = value();
    } else if (option == "--fault") {
      const std::string& name = value();
      if (name != "send-root") Refuse("--fault: unknown fault \"" + name + "\" (send-root)");
      options.faults.send_root = true;
    } else if (option == "--fault-keys") {
      options.faults.fault_keys_path = value();
    } else if (option == "--log") {
      options.log_directory = value();
    } else if (option == "--log-level") {
      options.log_level = value();
      if (options.log_level != "err" && options.log_level != "inf" && options.log_level != "dbg") {
        Refuse("--log-level: one of err, inf, dbg");
      }
    } else if (option == "--drop-after-bytes") {
      // Capped at UINT32_MAX although the field holds a uint64_t.
      options.faults.drop_after_bytes = ParseUnsigned(option, value(), UINT32_MAX);
    } else if (option == "--drop-count") {
      // The cast to int is lossless because the ceiling is one million; 0 keeps its meaning of
      // dropping every time.
      options.faults.drop_count = static_cast<int>(ParseUnsigned(option, value(), 1000000));
    } else if (option == "--drop-random") {
      const std::string& text = value();
      // find takes the first colon: the seed before it is a full uint64_t, and the rest is the
      // probability.
      size_t colon = text.find(':');
      if (colon == std::string::npos) Refuse("--drop-random: expected SEED:PROBABILITY");
      options.faults.drop_seed =
          ParseUnsigned(option, std::string_view(text).substr(0, colon), UINT64_MAX);
      std::string probability = text.substr(colon + 1);
      char* end = nullptr;
      // *end must be the terminator, so trailing text is refused. The !(p >= 0 && p <= 1) form
      // also rejects NaN, since every comparison with NaN is false. Example: "7:0.25" gives seed 7
      // and p 0.25, while "7:1.5" is refused.
      double p = std::strtod(probability.c_str(), &end);
      if (probability.empty() || *end != '\0' || !(p >= 0 && p <= 1)) {
        Refuse("--drop-random: the probability is a number from 0 to 1");
      }
      options.faults.drop_probability = p;
    } else if (option == "--corrupt-block") {
      options.faults.corrupt_block = true;
    } else if (option == "--stall-after-bytes") {
      options.faults.stall_after_bytes = ParseUnsigned(option, value(), UINT32_MAX);
    } else if (option == "--bad-command") {
      const std::string& text = value();
      // Only the part before the first colon must be a command name, so TEXT may hold colons.
      // Repeating the option for the same command replaces its text.
      size_t colon = text.find(':');
      std::string command = text.substr(0, colon);
      if (colon == std::string::npos || !IsCommandName(command)) {
        Refuse("--bad-command: expected COMMAND:TEXT with a command name such as WantToSend");
      }
      options.faults.bad_commands[command] = text.substr(colon + 1);
    } else if (option == "--refuse-message") {
      const std::string& text = value();
      size_t colon = text.find(':');
      std::string id = text.substr(0, colon);
      // A later --refuse-message for the same ID overwrites the earlier text.
      if (colon == std::string::npos || !IsSafeMessageName(id)) {
        Refuse("--refuse-message: expected ID:TEXT with a message identifier");
      }
      options.faults.refused_messages[id] = text.substr(colon + 1);
    } else if (option == "--continue-other") {
      std::string name = value();
      if (!IsSafeMessageName(name)) Refuse("--continue-other: not a message identifier");
      options.faults.continue_other = name;
    } else if (option == "--continue-partials") {
      options.faults.continue_partials = true;
    } else if (option == "--notify-on-idle") {
      // The ceiling of 86400000 ms keeps the value within int before the cast.
      options.faults.notify_on_idle_ms = static_cast<int>(ParseUnsigned(option, value(), 86400000));
    } else {
      Refuse("unknown option \"" + option + "\" (see --help)");
    }
  }
  // --spool may be omitted only when --help or --version is given.
  if (!options.help && !options.version && options.spool.empty()) Refuse("--spool DIR is required");
  // Checked after the loop, so option order does not matter: --keys may come after --container.
  if (options.keys_path.empty() && (!options.container_file.empty() || options.faults.send_root ||
                                    !options.faults.fault_keys_path.empty())) {
    Refuse("--container, --fault and --fault-keys need --keys DIR");
  }
  return options;
}

// A raw string literal printed as is; the defaults it names are written here by hand, apart from
// TNodeOptions.
std::string NodeUsage() {
  return R"(Usage: veltnode --spool DIR [options]

The central delivery node for tests and demos. Clients (the delivery service)
connect over TCP, identify themselves, upload messages and download the
messages addressed to them. Messages are kept in DIR until their recipient
acknowledges them, and survive restarts.

  --listen ADDRESS:PORT   where to listen (default 127.0.0.1:9993); port 0
                          picks a free port. The node prints
                          "listening on ADDRESS:PORT" on stdout when ready.
  --spool DIR             the spool directory (created when missing)
  --name DN               the node's own name in its identification document
                          (default "C=KZ;O=ORBEX3;CN=CENTRALNODE", with --keys
                          the owner of the node's key)
  --keys DIR              the node's key folder: its key container and the
                          stores ROOT, CA, LOCAL, MY. The identification then
                          carries the node's and the client's certificates and
                          CRLs, and the authorization is the challenge
                          exchange. Without it, the plain authorization texts.
  --container FILE        the key container inside DIR (default: its single
                          "*.bin")
  --log DIR               log directory (default DIR/Logs of the spool); daily
                          files yyyymmdd.log of the log "node"
  --log-level LEVEL       err, inf (default) or dbg
  --help, --version

Fault injection (for tests; all off by default):
  --drop-after-bytes N    close the connection after N bytes of a message data
                          block, in either direction
  --drop-count K          ... the first K times (default 1; 0 = every time)
  --drop-random SEED:P    close the connection at a random byte of a message
                          data block with probability P per block; the same
                          SEED gives the same choices
  --corrupt-block         flip one byte of the next message sent to a client
                          (the spooled copy stays intact)
  --stall-after-bytes N   stop sending after N bytes of the next message sent
                          to a client, keeping the connection open
  --bad-command CMD:TEXT  answer every command CMD (e.g. WantToSend,
                          Authorization) with "BadCommand" and TEXT; may be
                          repeated for several commands
  --refuse-message ID:TEXT
                          answer "WantToSend" and "Send" of message ID with
                          "BadCommand" and TEXT; may be repeated
  --continue-other ID     answer the next "WantToSend" with a "ReceiveResult"
                          naming message ID
  --continue-partials     answer "WantToSend" with the name of another
                          interrupted upload of the same client, if any
  --notify-on-idle MS     send "Notify" to a waiting client after MS ms even
                          when nothing arrived for it
  --fault send-root       (with --keys) the identification carries a root
                          certificate of the node's ROOT store in place of the
                          node's encryption certificate
  --fault-keys DIR        (with --keys) answer the client's challenge with the
                          keys of the folder DIR instead of the node's own

SIGTERM or SIGINT stops the node; partial transfers stay in the spool.
)";
}

}  // namespace velt
