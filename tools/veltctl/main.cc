// veltctl: the operator's command line of the delivery service. Sends and
// receives messages as an application does and shows and changes the
// service's state through its options object, on the bus the service
// serves. Exit status: 0 done, 1 failed, 2 wrong usage (usage on stderr).
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "tools/veltctl/args.h"
#include "tools/veltctl/commands.h"

namespace velt::ctl {
namespace {

// The tool's exit statuses: usage errors give 2, every other failure 1.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// Printed after the command list and after each command's usage, so every help shows the global
// options.
constexpr char kGlobalHelp[] =
    "global options (before or after COMMAND):\n"
    "  --bus ADDRESS        the D-Bus address of the service's bus (else\n"
    "                       $VELT_BUS_ADDRESS, else the system bus when the\n"
    "                       service is installed here, else the session bus)\n"
    "  --system             the system bus\n"
    "  --host [USER@]MACHINE\n"
    "                       the system bus of another machine, through ssh\n"
    "  --json               output for scripts\n"
    "  -h, --help           help; COMMAND --help for a command's\n"
    "\n"
    "exit status: 0 done, 1 failed, 2 wrong usage\n";

// Each usage text becomes the usage member of its Command and is printed by PrintCommandUsage, on
// stdout for --help and on stderr after a usage error.
constexpr char kSendUsage[] =
    "usage: veltctl send --from-app APP --to 'C=..;O=..;CN=..' --to-app APP\n"
    "                    [--instance N] [--to-instance N] [--priority 0-9]\n"
    "                    [--notify none|sent|delivered|all] [--compress]\n"
    "                    [--crypt] [--doc-type TYPE] [--doc-id ID] FILE|-\n"
    "\n"
    "Registers APP (instance N, 1 by default) with the service and puts FILE\n"
    "(- for standard input) as the body of a message to the application of\n"
    "the recipient; the sender is the service's own name. With --crypt the\n"
    "service encrypts the body for the recipient (it needs its keys). A\n"
    "regular FILE is handed to the service as a file descriptor when it takes\n"
    "one (it reads the file itself); other bodies over 4 MiB go in blocks,\n"
    "with a progress bar when stderr is a terminal. Prints the message's\n"
    "identifier\n"
    "({\"id\",\"size\"} with --json).\n";

constexpr char kReceiveUsage[] =
    "usage: veltctl receive --app APP [--instance N] [--wait SECONDS]\n"
    "                       [--out DIR] [--count N]\n"
    "\n"
    "Registers APP and takes the messages in its inbox, waiting up to SECONDS\n"
    "(0 by default) for them to arrive. With --out each body is written to\n"
    "DIR/<counter>-<message id> and every message there is taken (or N of\n"
    "them); without --out one message is taken and its body goes to standard\n"
    "output. With --out the service writes each body into its file itself\n"
    "when it takes a file descriptor. A message is taken only once its body\n"
    "is written and synced.\n"
    "Prints a line per message: id, sender, sender's application, document\n"
    "type, size (a JSON array with --json; on stderr when the body is on\n"
    "stdout). Fails when fewer than N messages arrived in time.\n";

constexpr char kStatusUsage[] =
    "usage: veltctl status\n"
    "\n"
    "The service's version, name, node, connection, counters and crypto state.\n";

constexpr char kQueuesUsage[] =
    "usage: veltctl queues\n"
    "\n"
    "The queues of the service's storage and the messages in each.\n";

constexpr char kConfigUsage[] =
    "usage: veltctl config get [KEY]\n"
    "       veltctl config set KEY VALUE\n"
    "\n"
    "Reads or writes the service's configuration: DSClientName, NodeName,\n"
    "DSIPAdress, DSPort, DNSName, ProxyUse, ProxyIPAdress, ProxyPort, KeyPath,\n"
    "LogPath (read only), ShowDlgNotSentMessages, ChangeCertificate,\n"
    "CryptoSrvName, CryptoSrvAppName, CryptoSrvSession (any case). Flags are\n"
    "true or false. Connection settings apply at the next connection.\n";

constexpr char kConnectUsage[] =
    "usage: veltctl connect\n"
    "\n"
    "Asks the service to connect to the central node and waits until the\n"
    "connection is open or the attempt has failed (then exits with 1 and the\n"
    "reason).\n";

constexpr char kDisconnectUsage[] =
    "usage: veltctl disconnect\n"
    "\n"
    "Asks the service to close its connection to the central node.\n";

constexpr char kLogUsage[] =
    "usage: veltctl log [--follow] [NAME]\n"
    "\n"
    "Prints a log of the service as it is. NAME is a log folder (system, comm,\n"
    "client, transin, transout...; system by default), which means its file of\n"
    "today, or FOLDER/YYYYMMDD.log for another day. --follow keeps printing what\n"
    "is added (and goes on to the next day's file) until interrupted, reading\n"
    "only what the log gained.\n";

constexpr char kMonitorUsage[] =
    "usage: veltctl monitor [--count N] [--wait SECONDS]\n"
    "\n"
    "Prints the service's monitor events (connection, crypto state, shutdown)\n"
    "as they come, until interrupted, N events or SECONDS have passed (one\n"
    "JSON object per line with --json).\n";

constexpr char kVerifyUsage[] =
    "usage: veltctl verify --keys DIR [--out FILE] [--log DIR] FILE\n"
    "\n"
    "Checks the signed message FILE (a signed delivery confirmation as receive\n"
    "wrote it, for instance) with the stores of the key folder DIR, on this\n"
    "machine without the service. Prints each signer and its verdict on\n"
    "standard error and the signed content on standard output (or into FILE).\n"
    "Fails when the file is not a signed message or a signature is not valid.\n"
    "The crypto log goes to DIR of --log (else Logs/crypto of the home).\n";
constexpr char kCryptoUsage[] =
    "usage: veltctl crypto sign [--out FILE] [FILE|-]\n"
    "       veltctl crypto verify [--out FILE] [FILE|-]\n"
    "       veltctl crypto encrypt --to 'C=..;O=..;CN=..' [--out FILE] [FILE|-]\n"
    "       veltctl crypto decrypt [--out FILE] [FILE|-]\n"
    "       veltctl crypto cert NAME [--save DIR]\n"
    "       veltctl crypto crl NAME [--save FILE]\n"
    "       veltctl crypto owner\n"
    "\n"
    "Uses the service's keys and stores through its crypto object. sign makes a\n"
    "signed message of FILE (standard input when - or none), verify checks one\n"
    "and gives its content, encrypt makes an enveloped message for the\n"
    "participant --to, decrypt opens one made for this service; the result goes\n"
    "to --out (written whole) or standard output. verify reports every signer on\n"
    "stderr (on stdout with --out; a JSON object {\"valid\",\"signers\"} with\n"
    "--json) and exits with 1 when a signature is not valid. sign and decrypt use\n"
    "the private key: they need the group velt-admin. cert shows the signature\n"
    "and encryption certificates of NAME (--save DIR writes signature.cer and\n"
    "encryption.cer), crl the CRL of NAME's issuer (--save writes it), owner the\n"
    "key owner's name; both lookups exit with 1 when nothing is found.\n";

constexpr char kHelpUsage[] =
    "usage: veltctl help [COMMAND]\n"
    "\n"
    "The list of commands, or the help of COMMAND.\n";

// Main recognizes help by comparing command->run with this function's address and answers it
// itself, so this body is never run.
int RunHelp(const GlobalOptions&, const ParsedArgs&) { return kOk; }  // handled by Main

void PrintMainUsage(std::ostream& out) {
  out << "usage: veltctl [--bus ADDRESS | --system | --host [USER@]MACHINE] [--json]\n"
         "               COMMAND [options]\n"
         "\n"
         "The operator's command line of the VELT delivery service.\n"
         "\n"
         "commands:\n";
  // The order of Commands() is the order of the listing.
  for (const Command& c : Commands()) {
    std::string name = c.name;
    // Names are padded to column 12: "send" gets 8 spaces, "disconnect" 2, and a name of 12
    // characters or more gets a single space.
    out << "  " << name << std::string(name.size() < 12 ? 12 - name.size() : 1, ' ') << c.summary
        << "\n";
  }
  out << "\n" << kGlobalHelp;
}

void PrintCommandUsage(std::ostream& out, const Command& c) {
  out << c.usage << "\n" << kGlobalHelp;
}

// Exact, case-sensitive match on the name; nullptr lets each caller turn an unknown name into a
// usage error.
const Command* FindCommand(const std::string& name) {
  for (const Command& c : Commands())
    if (name == c.name) return &c;
  return nullptr;
}

// Prints the failure on stderr with the tool's prefix and yields status 1 for the caller to
// return.
int Failed(const std::string& text) {
  std::cerr << "veltctl: " << text << "\n";
  return kFailed;
}

int Main(const std::vector<std::string>& argv) {
  GlobalOptions global;
  ParsedArgs head;
  try {
    // stop_at_positional makes this pass read only the global options before the command: the
    // command name and everything after it land in positionals unparsed, for the second pass, and
    // no command options are known yet, hence the empty spec.
    head = ParseArgs(argv, {}, global, /*stop_at_positional=*/true);
    if (head.positionals().empty()) {
      // `veltctl --help` alone prints the main usage on stdout with status 0; no command and no
      // --help is a usage error.
      if (head.Has("help")) {
        PrintMainUsage(std::cout);
        return kOk;
      }
      throw UsageError("a COMMAND is needed");
    }
  } catch (const UsageError& e) {
    std::cerr << "veltctl: " << e.what() << "\n\n";
    PrintMainUsage(std::cerr);
    return kUsage;
  }

  const std::string name = head.positionals()[0];
  const Command* command = FindCommand(name);
  if (command == nullptr) {
    // At most 40 characters of an unknown name are echoed.
    std::cerr << "veltctl: unknown command '" << name.substr(0, 40) << "'\n\n";
    PrintMainUsage(std::cerr);
    return kUsage;
  }
  try {
    // Everything after the command name is parsed again with the command's own options and the
    // same GlobalOptions, so global options may also follow the command.
    const std::vector<std::string> rest(head.positionals().begin() + 1, head.positionals().end());
    const ParsedArgs args = ParseArgs(rest, command->options, global);
    // `veltctl help` lists the commands and `veltctl help send` prints send's usage; `help a b` or
    // an unknown name throws, and the catch below then prints help's own usage with status 2.
    if (command->run == RunHelp) {
      if (args.positionals().empty()) {
        PrintMainUsage(std::cout);
        return kOk;
      }
      const Command* about = FindCommand(args.positionals()[0]);
      if (about == nullptr || args.positionals().size() > 1)
        throw UsageError("help wants one COMMAND");
      PrintCommandUsage(std::cout, *about);
      return kOk;
    }
    // --help on either side of the command name prints that command's usage, so `veltctl --help
    // send` and `veltctl send --help` agree; this runs before the bus checks, so help works
    // whatever global options are given.
    if (args.Has("help") || head.Has("help")) {
      PrintCommandUsage(std::cout, *command);
      return kOk;
    }
    // At most one transport choice may be set: --bus with --system counts 2 and is rejected.
    if ((global.bus ? 1 : 0) + (global.system ? 1 : 0) + (global.host ? 1 : 0) > 1)
      throw UsageError("--bus, --system and --host exclude each other");
    // The host string is checked before any connection is tried, and at most 40 characters of it
    // are echoed.
    if (global.host && !client::Connection::ValidRemoteHost(*global.host))
      throw UsageError("--host wants [USER@]MACHINE, not '" + global.host->substr(0, 40) + "'");
    // --bus given with an empty value is rejected.
    if (global.bus && global.bus->empty()) throw UsageError("--bus wants an address");
    // Only after every check does the command run; its exceptions reach the catches below by their
    // type.
    return command->run(global, args);
  } catch (const UsageError& e) {
    // A usage error from the command prints its text and then that command's usage, with status 2.
    std::cerr << "veltctl " << name << ": " << e.what() << "\n\n";
    PrintCommandUsage(std::cerr, *command);
    return kUsage;
  } catch (const client::ServiceError& e) {
    // The service's own code when it gave one; its text as it is.
    if (static_cast<uint32_t>(e.hresult()) == 0x80004005u) return Failed(e.what());
    // For any other code the text is followed by the code as eight upper-case hex digits: a code
    // of 5 gives "text (0x00000005)", and the 16-byte buffer holds those 10 characters and the
    // terminator.
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<uint32_t>(e.hresult()));
    return Failed(std::string(e.what()) + " (" + code + ")");
  } catch (const sdbus::Error& e) {
    // D-Bus errors are shown as their error name, a colon and their message.
    return Failed(e.getName() + ": " + e.getMessage());
  } catch (const std::exception& e) {
    // Any other std::exception prints only its text, with status 1.
    return Failed(e.what());
  }
}

}  // namespace

const std::vector<Command>& Commands() {
  // Built once, on the first call, as a function-local static shared by every caller; the order of
  // the entries is the order of the help listing and of FindCommand's search.
  static const std::vector<Command> commands = {
      {"send",
       "put a file as a message to another application",
       kSendUsage,
       {{"from-app", true},
        {"to", true},
        {"to-app", true},
        {"instance", true},
        {"to-instance", true},
        {"priority", true},
        {"notify", true},
        {"compress", false},
        {"crypt", false},
        {"doc-type", true},
        {"doc-id", true}},
       RunSend},
      {"receive",
       "take an application's messages",
       kReceiveUsage,
       {{"app", true}, {"instance", true}, {"wait", true}, {"out", true}, {"count", true}},
       RunReceive},
      {"status", "the service's state and counters", kStatusUsage, {}, RunStatus},
      {"queues", "the storage's queues and their sizes", kQueuesUsage, {}, RunQueues},
      {"config", "read or change the configuration", kConfigUsage, {}, RunConfig},
      {"connect", "connect to the central node", kConnectUsage, {}, RunConnect},
      {"disconnect", "close the connection to the node", kDisconnectUsage, {}, RunDisconnect},
      {"log", "print a log file of the service", kLogUsage, {{"follow", false}}, RunLog},
      {"monitor",
       "print the monitor events as they come",
       kMonitorUsage,
       {{"count", true}, {"wait", true}},
       RunMonitor},
      {"verify",
       "check a signed message with a key folder's stores",
       kVerifyUsage,
       {{"keys", true}, {"out", true}, {"log", true}},
       RunVerify},
      {"crypto",
       "sign, verify, encrypt, decrypt; certificates and CRLs",
       kCryptoUsage,
       {{"out", true}, {"to", true}, {"save", true}},
       RunCrypto},
      {"help", "this list, or the help of a command", kHelpUsage, {}, RunHelp},
  };
  return commands;
}

// The choices are tried in the order host, bus, system, and with none the default connection
// opens; Main rejects more than one of them before any command runs.
std::shared_ptr<client::Connection> OpenConnection(const GlobalOptions& global) {
  if (global.host) return client::Connection::OpenRemote(*global.host);
  if (global.bus) return client::Connection::OpenAt(*global.bus);
  if (global.system) return client::Connection::OpenSystem();
  return client::Connection::Open(false);
}

}  // namespace velt::ctl

int main(int argc, char** argv) {
  // argv[0], the program's path, is left out; the remaining arguments go to Main as strings.
  return velt::ctl::Main(std::vector<std::string>(argv + 1, argv + argc));
}
