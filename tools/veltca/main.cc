// veltca: a test certification authority. Makes provider key containers
// for a CA and for participants and issues the system's certificates,
// cross certificates and CRLs, signed through libcertkit.so. For tests, the
// demo and operators trying the system; not part of an installation.
// Exit status: 0 done, 1 failed, 2 wrong usage (usage on stderr).
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "tools/veltca/args.h"
#include "tools/veltca/certkit_api.h"
#include "tools/veltca/commands.h"
#include "tools/veltca/key_folder.h"

namespace velt::ca {
namespace {

// Exit statuses: 2 for a mistake in the command line, 1 for any other failure, 0 for success or
// help.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// Goes to stderr with status 2 when the command is missing or unknown, and to stdout with status 0
// for help.
constexpr char kOverview[] =
    "usage: veltca COMMAND [OPTIONS]\n"
    "\n"
    "A test certification authority: key containers and certificates of the\n"
    "system's form (the subject key is the provider's public key blob),\n"
    "signed through libcertkit.so beside this program.\n"
    "\n"
    "commands:\n"
    "  new-ca           a new CA key container and its certificate (a root,\n"
    "                   or issued by another CA)\n"
    "  new-participant  a new participant key container and its certificate\n"
    "  issue            a certificate for the key of an existing container\n"
    "  cross            the two cross certificates of a CA key change\n"
    "  crl              a CRL\n"
    "  key-folder       the key folder of a service or node (container and\n"
    "                   stores)\n"
    "\n"
    "veltca COMMAND --help shows a command's options. Names are texts such as\n"
    "'C=KZ;O=Bank;CN=Desk 1'; times are universal YYYYMMDDhhmmssZ.\n"
    "\n"
    "exit status: 0 done, 1 failed, 2 wrong usage\n";

// Added only to new-ca and new-participant, which make new keys. issue certifies an existing
// container, so it has no key options.
constexpr char kKeyOptions[] =
    "  --key-set SET      parameter set of both new key pairs (default 4):\n"
    "                     3-7 GOST R 34.10-94, 8 the provider's own scheme,\n"
    "                     11-13 GOST R 34.10-2001 curves, 27-29 NIST curves;\n"
    "                     set 8 keys sign as 1.3.6.1.4.1.32473.1.1.2, all\n"
    "                     others as 1.3.6.1.4.1.32473.1.2.2\n"
    "  --container NAME   the container's name (default veltca-SERIAL)\n";

constexpr char kValidityOptions[] =
    "  --not-before TIME  start of validity (default now)\n"
    "  --days N           length of validity (default 3650 for CAs, 365\n"
    "                     otherwise)\n"
    "  --levels-above N   levels above, for chain building (1-7; written\n"
    "                     into issuerAltName)\n";

// A command's usage text is printed for --help and after a usage error. Commands() appends the
// shared option blocks to it.
constexpr char kNewCaUsage[] =
    "usage: veltca new-ca --subject NAME --serial N --key-out FILE --cert-out FILE\n"
    "                     [--ca-key FILE --ca-cert FILE] [--path-length N]\n"
    "                     [--key-set SET] [--container NAME] [--not-before TIME]\n"
    "                     [--days N] [--levels-above N]\n"
    "\n"
    "Makes a new key container (written to the key file, mode 0600, never\n"
    "over an existing file) and a CA certificate of its signature key with\n"
    "serial number N (the key's identifier): self-signed unless the CA key\n"
    "and certificate that issue it are given.\n";

constexpr char kNewParticipantUsage[] =
    "usage: veltca new-participant --ca-key FILE --ca-cert FILE --subject NAME\n"
    "                     --serial N --key-out FILE --cert-out FILE\n"
    "                     [--key-set SET] [--container NAME] [--not-before TIME]\n"
    "                     [--days N] [--levels-above N] [--key-serial]\n"
    "\n"
    "Makes a new key container and a participant certificate of its\n"
    "signature key, issued by the given CA. With --key-serial the serial\n"
    "number is the digest of the key, as the store finds an owner's own\n"
    "certificate (--serial then only names the container).\n";

// This text already ends with its own "options:" header, so Commands() appends only
// kValidityOptions. The new-key commands get the header from key_and_validity instead.
constexpr char kIssueUsage[] =
    "usage: veltca issue --ca-key FILE --ca-cert FILE --key FILE --subject NAME\n"
    "                     --serial N --cert-out FILE [--ca [--path-length N]]\n"
    "                     [--not-before TIME] [--days N] [--levels-above N]\n"
    "                     [--key-serial] [--exchange]\n"
    "\n"
    "Issues a certificate for the signature key of the container in --key\n"
    "(a CA certificate with --ca; the key-exchange key with --exchange);\n"
    "--key-serial as for new-participant.\n"
    "\n"
    "options:\n";

constexpr char kCrossUsage[] =
    "usage: veltca cross --old-key FILE --old-cert FILE --new-key FILE\n"
    "                     --new-cert FILE --old-by-new FILE --new-by-old FILE\n"
    "\n"
    "For a CA key change: the old key certified by the new one and the new\n"
    "key by the old one, each under its own certificate's serial number,\n"
    "subject and validity.\n";

// Example: --revoke 5::20260101000000Z revokes serial 5 with no reason and that revocation date;
// --revoke 100:keyCompromise uses this update as the date.
constexpr char kCrlUsage[] =
    "usage: veltca crl --ca-key FILE --ca-cert FILE --number N --out FILE\n"
    "                  [--this-update TIME] [--next-update TIME | --days N]\n"
    "                  [--revoke SERIAL[:REASON[:DATE[:INVALIDITY]]]]...\n"
    "                  [--revoke-cert FILE]...\n"
    "\n"
    "Issues a CRL (number N, next update 30 days on by default) listing the\n"
    "given serial numbers. REASON is a number or one of unspecified,\n"
    "keyCompromise, cACompromise, affiliationChanged, superseded,\n"
    "cessationOfOperation, certificateHold, removeFromCRL,\n"
    "privilegeWithdrawn, aACompromise; DATE (the revocation date) defaults to\n"
    "this update; INVALIDITY adds an invalidity date. Empty fields are left\n"
    "out: 5::20260101000000Z.\n";

constexpr char kKeyFolderUsage[] =
    "usage: veltca key-folder --out DIR --key FILE --cert FILE... --root FILE...\n"
    "                  [--ca FILE]... [--crl FILE]... [--peer FILE]...\n"
    "                  [--container-file NAME.bin]\n"
    "\n"
    "Makes the key folder a service or the node starts from: the key\n"
    "container as NAME.bin (default YVS94425.bin, mode 0600; an existing one\n"
    "is never replaced), and the stores ROOT (--root: trust anchors), CA\n"
    "(--ca: intermediate CA certificates; the CRLs), MY (--cert: the owner's\n"
    "signature and encryption certificates) and LOCAL (--peer: the\n"
    "certificates of the participants it exchanges with; the CRLs). Folders\n"
    "are made with mode 0700.\n";

// One row of the dispatch table: the name matched against the first argument, the function run for
// it, the options its parser accepts, and the text --help prints.
struct Command {
  const char* name;
  void (*run)(const Options&);
  std::vector<OptionSpec> specs;
  std::string usage;
};

// The table is rebuilt on each call, and Run calls it once. The key and validity option lists are
// shared and joined onto each command's own list.
std::vector<Command> Commands() {
  const std::vector<OptionSpec> key = {{"key-set", true}, {"container", true}};
  const std::vector<OptionSpec> validity = {
      {"not-before", true}, {"days", true}, {"levels-above", true}};
  // The first list is taken by value, so appending to it leaves the shared lists unchanged.
  const auto join = [](std::vector<OptionSpec> a, const std::vector<OptionSpec>& b,
                       const std::vector<OptionSpec>& c) {
    a.insert(a.end(), b.begin(), b.end());
    a.insert(a.end(), c.begin(), c.end());
    return a;
  };
  const std::string key_and_validity = std::string("\noptions:\n") + kKeyOptions + kValidityOptions;
  // In each spec, the second field is false exactly for the options the usage shows without an
  // argument (key-serial, exchange, and issue's ca). A third true field marks the options shown
  // with "..." that may be given again, which the commands read with All.
  return {
      {"new-ca", NewCa,
       join({{"subject", true},
             {"serial", true},
             {"key-out", true},
             {"cert-out", true},
             {"ca-key", true},
             {"ca-cert", true},
             {"path-length", true}},
            key, validity),
       kNewCaUsage + key_and_validity},
      {"new-participant", NewParticipant,
       join({{"subject", true},
             {"serial", true},
             {"key-out", true},
             {"cert-out", true},
             {"ca-key", true},
             {"ca-cert", true},
             {"key-serial", false}},
            key, validity),
       kNewParticipantUsage + key_and_validity},
      {"issue", Issue,
       join({{"subject", true},
             {"serial", true},
             {"cert-out", true},
             {"key", true},
             {"key-serial", false},
             {"exchange", false},
             {"ca-key", true},
             {"ca-cert", true},
             {"ca", false},
             {"path-length", true}},
            {}, validity),
       kIssueUsage + std::string(kValidityOptions)},
      {"cross",
       Cross,
       {{"old-key", true},
        {"old-cert", true},
        {"new-key", true},
        {"new-cert", true},
        {"old-by-new", true},
        {"new-by-old", true}},
       kCrossUsage},
      {"crl",
       Crl,
       {{"ca-key", true},
        {"ca-cert", true},
        {"number", true},
        {"out", true},
        {"this-update", true},
        {"next-update", true},
        {"days", true},
        {"revoke", true, true},
        {"revoke-cert", true, true}},
       kCrlUsage},
      {"key-folder",
       KeyFolder,
       {{"out", true},
        {"key", true},
        {"container-file", true},
        {"cert", true, true},
        {"root", true, true},
        {"ca", true, true},
        {"crl", true, true},
        {"peer", true, true}},
       kKeyFolderUsage},
  };
}

// args holds everything after the program name.
int Run(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fputs(kOverview, stderr);
    return kUsage;
  }
  // Asking for help goes to stdout with status 0, unlike a missing command, whose overview goes to
  // stderr with status 2.
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::fputs(kOverview, stdout);
    return kOk;
  }
  for (const Command& command : Commands()) {
    if (args[0] != command.name) continue;
    try {
      // Only this command's specs are passed, so an option outside them is a usage mistake; the
      // tests expect status 2 for "crl --colour".
      const Options options(std::vector<std::string>(args.begin() + 1, args.end()), command.specs);
      // --help is checked before the command runs. Required options are only demanded inside run,
      // so "veltca COMMAND --help" alone prints the usage.
      if (options.Has("help")) {
        std::fputs(command.usage.c_str(), stdout);
        return kOk;
      }
      command.run(options);
      return kOk;
    } catch (const UsageError& e) {
      std::fprintf(stderr, "veltca %s: %s\n\n%s", command.name, e.what(), command.usage.c_str());
      return kUsage;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "veltca %s: %s\n", command.name, e.what());
      return kFailed;
    }
  }
  // The echoed name is cut to 40 characters to keep the message short.
  std::fprintf(stderr, "veltca: unknown command '%s'\n\n%s", args[0].substr(0, 40).c_str(),
               kOverview);
  return kUsage;
}

}  // namespace
}  // namespace velt::ca

int main(int argc, char** argv) {
  // Drops argv[0] and hands Run each remaining argument as a string.
  return velt::ca::Run(std::vector<std::string>(argv + 1, argv + argc));
}
