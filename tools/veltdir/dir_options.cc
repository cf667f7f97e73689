/*
 * Turns veltdir's command line into a TDirOptions and supplies its usage text. ParseDirOptions
 * reads the arguments once, in order, checking each option's value as it takes it. --help or
 * --version returns at once, skipping every later check, including the one that requires --root.
 * Any bad option or value throws std::invalid_argument with a message for the user.
 */
#include "tools/veltdir/dir_options.h"

#include <arpa/inet.h>

#include <stdexcept>

#include "certkit/directory/entry_name.h"
#include "certkit/directory/store_selection.h"

namespace velt {

TDirOptions ParseDirOptions(const std::vector<std::string>& args) {
  TDirOptions o;
  bool port_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      o.help = true;
      return o;
    }
    if (a == "--version") {
      o.version = true;
      return o;
    }
    // Takes the option's value by advancing i, so the loop does not read that value again as an
    // option; an option given last, with nothing after it, throws "needs a value".
    const auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs a value");
      return args[++i];
    };
    if (a == "--root") {
      o.root = value();
    } else if (a == "--base") {
      o.base = value();
    } else if (a == "--address") {
      o.address = value();
      // inet_pton returns 1 only for a valid dotted IPv4 address. The parsed value is thrown away,
      // and o.address keeps the text.
      in_addr parsed{};
      if (inet_pton(AF_INET, o.address.c_str(), &parsed) != 1)
        throw std::invalid_argument("--address needs a dotted IPv4 address");
    } else if (a == "--port") {
      const std::string& text = value();
      // Empty text, more than 5 characters and non-digits are refused before stoul runs, so stoul
      // cannot throw here. For example, "70000" passes those checks, but stoul gives 70000 >
      // 65535, so it is refused.
      if (text.empty() || text.size() > 5 ||
          text.find_first_not_of("0123456789") != std::string::npos || std::stoul(text) > 65535)
        throw std::invalid_argument("--port needs a number from 0 to 65535");
      o.port = static_cast<uint16_t>(std::stoul(text));
      port_given = true;
    } else if (a == "--credentials-file") {
      o.credentials_file = value();
    } else if (a == "--topic") {
      o.topic = value();
      if (!certkit::ldap::IsStoreTopic(o.topic))
        throw std::invalid_argument("--topic needs LOCAL, ROOT, CA, MY or ARCH");
    } else if (a == "--socket") {
      o.socket = value();
      // The path must be non-empty, shorter than 108 bytes, and free of embedded NULs, because an
      // embedded NUL would cut it short as a C string.
      if (o.socket.empty() || o.socket.size() >= 108 || o.socket.find('\0') != std::string::npos)
        throw std::invalid_argument("--socket needs a path shorter than 108 bytes");
    } else {
      throw std::invalid_argument("unknown option (see --help)");
    }
  }
  if (o.root.empty()) throw std::invalid_argument("--root is required");
  // TCP is served when --port was given or when there is no socket. For example, "--socket /run/s"
  // alone serves only the socket, while adding "--port 0" also serves TCP on a port the system
  // picks.
  o.tcp = port_given || o.socket.empty();
  // Checked after the loop, so the check also applies when --base was never given.
  if (!certkit::ldap::IsValidBaseName(o.base))
    throw std::invalid_argument(
        "--base needs 1 to 64 of 0-9, A-Z, a-z, '-', '_', not starting with 'x'");
  return o;
}

std::string DirUsage() {
  return R"(Usage: veltdir --root <folder> --base <name> [--socket <path>]
               [--address <ip>] [--port <n>] [--topic <store>]

Serves one file-backed directory over LDAPv3 on a local stream socket and on
TCP: the entries of the store <name> are the files
<folder>/<name>.<C>.<O>.<CN>.

  --root <folder>   the store's folder (created when missing)
  --base <name>     the store's base name: 0-9, A-Z, a-z, '-', '_'
  --socket <path>   serve the local stream socket <path> (mode 0660) to root,
                    veltdir's own user and the group velt; with --socket,
                    TCP is served only when --port is given
  --credentials-file <file>
                    a bind must give the simple credentials written on the
                    first line of <file> ("<user>:<password>", as the
                    library's client sends them, at most 127 bytes); without
                    it any bind is accepted
  --topic <store>   the store this is, as the library's local-socket carrier
                    selects it: LOCAL, ROOT, CA, MY or ARCH; a selection of
                    another store is refused (unwillingToPerform). Without
                    it any of the five is accepted
  --address <ip>    IPv4 address to listen on (default 127.0.0.1, loopback only)
  --port <n>        TCP port (default 0: the system picks one)
  --help            this text
  --version         the version

Prints "listening on <ip>:<port>" and "listening on <path>" once it accepts
connections. SIGTERM or
SIGINT stops it. Exit codes: 0 stopped, 1 failure, 2 usage error.
)";
}

}  // namespace velt
