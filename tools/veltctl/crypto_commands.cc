// crypto: the service's keys and stores for operators and scripts, through
// its crypto object: sign, verify, encrypt, decrypt, certificate and CRL
// lookups and the owner's name.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "client/crypto_client.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/unique_fd.h"
#include "tools/veltctl/commands.h"
#include "tools/veltctl/output.h"

namespace velt::ctl {
namespace {

using client::ExCryptoUsage;

// The largest body one bus message carries (the service's own bound); a
// larger one goes through the descriptor members.
constexpr uint64_t kMaxBusBytes = uint64_t{31} << 20;

// A memfd holding `bytes`, or an empty one.
UniqueFd MemoryFile(const char* name) {
  // Throws with errno when memfd_create fails; the name only labels the memory file, and
  // MFD_CLOEXEC keeps the descriptor out of child processes.
  UniqueFd fd(::memfd_create(name, MFD_CLOEXEC));
  if (!fd) ThrowErrno("memfd_create");
  return fd;
}

// The input named on the command line ("-" or none: standard input) as a
// regular file or memfd the service can read from its start.
UniqueFd OpenInput(const ParsedArgs& args, size_t index) {
  // Index 1 is the positional after the operation name; with no such positional the input is
  // standard input, so `veltctl crypto sign` alone reads stdin.
  const std::string name =
      args.positionals().size() > index ? args.positionals()[index] : std::string("-");
  UniqueFd fd;
  if (name == "-") {
    // Standard input is duplicated so that the UniqueFd can close its own descriptor while
    // descriptor 0 stays open.
    fd = UniqueFd(::dup(STDIN_FILENO));
    if (!fd) ThrowErrno("cannot read", "standard input");
  } else {
    fd = UniqueFd::Open(name, O_RDONLY | O_CLOEXEC);
    if (!fd) ThrowErrno("cannot open", name);
  }
  struct stat st {};
  // A regular file is handed over as it is; when fstat fails, the input is treated like a pipe and
  // read whole.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) return fd;
  // A pipe or a terminal: read whole into a memory file.
  std::string all;
  // A pipe or a terminal cannot be read again from its start, so its bytes are buffered in memory
  // and copied into a memory file that can be.
  if (!fd.ReadToEnd(all)) ThrowErrno("cannot read", name);
  UniqueFd copy = MemoryFile("veltctl-input");
  if (!copy.WriteAll(AsBytes(all))) ThrowErrno("cannot write", "a memory file");
  return copy;
}

std::vector<uint8_t> ReadWhole(const UniqueFd& fd) {
  // The buffer is sized from the descriptor's current size and read from offset 0, so the file
  // position a writer left behind does not matter; a short read shrinks the vector to the bytes
  // actually read.
  const std::optional<uint64_t> size = fd.Size();
  if (!size) ThrowErrno("fstat");
  std::vector<uint8_t> data(static_cast<size_t>(*size));
  const ssize_t n = fd.ReadAt(0, data);
  if (n < 0) ThrowErrno("read");
  data.resize(static_cast<size_t>(n));
  return data;
}

// Writes `bytes` to --out (whole, through a temporary file) or standard
// output.
void WriteOutput(const ParsedArgs& args, std::span<const uint8_t> bytes) {
  if (std::optional<std::string> out = args.Value("out"); out && *out != "-") {
    WriteFileAtomically(*out, bytes);
    return;
  }
  // Descriptor 1 is duplicated so that closing stdout_fd at the end of the scope leaves standard
  // output open; a failed dup and a failed write give the same error.
  UniqueFd stdout_fd(::dup(STDOUT_FILENO));
  if (!stdout_fd || !stdout_fd.WriteAll(bytes)) ThrowErrno("cannot write", "standard output");
}

// One data operation: `source` in, the result out; the descriptor member
// when the service offers it, else the in-memory one (one bus message).
// Gives the verification report for verify.
enum class DataOp { kSign, kVerify, kEncrypt, kDecrypt };
std::string RunDataOp(ExCryptoUsage& crypto, DataOp op, const UniqueFd& source,
                      const std::string& to, const ParsedArgs& args) {
  std::string report;
  // With descriptors the service writes the result into a fresh memory file, so no size bound
  // applies on this path; the result is then read back whole and written out.
  if (crypto.OffersDescriptors()) {
    UniqueFd result = MemoryFile("veltctl-result");
    switch (op) {
      case DataOp::kSign:
        crypto.SignDataFd(source.get(), result.get());
        break;
      case DataOp::kVerify:
        // Only verify yields a report; the other operations return it empty.
        report = crypto.VerifySignDataFd(source.get(), result.get());
        break;
      case DataOp::kEncrypt:
        crypto.cryptDataFd(source.get(), result.get(), to);
        break;
      case DataOp::kDecrypt:
        crypto.decryptDataFd(source.get(), result.get());
        break;
    }
    WriteOutput(args, ReadWhole(result));
    return report;
  }
  // Without descriptors the input travels in one bus message, so it is read into memory and
  // refused above kMaxBusBytes, 31 << 20 = 32,505,856 bytes; one byte more throws before any call
  // to the service.
  const std::vector<uint8_t> data = ReadWhole(source);
  if (data.size() > kMaxBusBytes)
    throw std::runtime_error("the input has " + std::to_string(data.size()) +
                             " bytes; this service takes at most " + std::to_string(kMaxBusBytes));
  std::vector<uint8_t> result;
  switch (op) {
    case DataOp::kSign:
      result = crypto.SignDataBin(data);
      break;
    case DataOp::kVerify:
      // VerifySignDataBin gives the signed content and the report as a pair.
      std::tie(result, report) = crypto.VerifySignDataBin(data);
      break;
    case DataOp::kEncrypt:
      result = crypto.cryptDataBin(data, to);
      break;
    case DataOp::kDecrypt:
      result = crypto.decryptDataBin(data);
      break;
  }
  WriteOutput(args, result);
  return report;
}

// One signer of the report.
struct Signer {
  std::string signer, time, error;
  int64_t result = 0;
};

// The value of attribute `name` in one "<sign .../>" line, unescaped.
std::string Attribute(const std::string& line, const std::string& name) {
  // The leading space and the opening quote keep the match to whole attribute names: for "time",
  // the key ` time="` does not match inside ` signtime="`. Only the first occurrence counts, and a
  // missing attribute gives "".
  const std::string key = " " + name + "=\"";
  const size_t at = line.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  const size_t end = line.find('"', from);
  // Without a closing quote the value runs to the end of the line.
  const std::string raw = line.substr(from, end == std::string::npos ? end : end - from);
  std::string text;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      text += raw[i];
      continue;
    }
    // An "&" with no later ";" is copied, with everything after it, as plain text.
    const size_t semi = raw.find(';', i);
    if (semi == std::string::npos) {
      text += raw.substr(i);
      break;
    }
    const std::string entity = raw.substr(i + 1, semi - i - 1);
    // For the raw value "A &amp; B", the entity "amp" found at i=2 appends '&', and the result is
    // "A & B"; an entity not known here is copied back with its "&" and ";".
    if (entity == "amp")
      text += '&';
    else if (entity == "lt")
      text += '<';
    else if (entity == "gt")
      text += '>';
    else if (entity == "quot")
      text += '"';
    else if (entity == "apos")
      text += '\'';
    else if (entity.size() > 1 && entity[0] == '#' && entity.size() <= 4)
      text += static_cast<char>(std::atoi(entity.c_str() + 1));  // only tab and line ends
    else
      text += "&" + entity + ";";
    // Jumping to the ';' lets the loop's increment resume at the character after the entity.
    i = semi;
  }
  return text;
}

std::vector<Signer> ParseReport(const std::string& report) {
  std::vector<Signer> signers;
  size_t at = 0;
  // Each "<sign " starts one signer, whose text ends at the next "/>"; when no "/>" follows, the
  // text runs to the end of the report and the loop ends.
  while ((at = report.find("<sign ", at)) != std::string::npos) {
    const size_t end = report.find("/>", at);
    const std::string line = report.substr(at, end == std::string::npos ? end : end - at);
    Signer s;
    s.signer = Attribute(line, "signer");
    s.time = Attribute(line, "time");
    // atoll of an empty or non-numeric attribute gives 0.
    s.result = std::atoll(Attribute(line, "result").c_str());
    s.error = Attribute(line, "ErrStr");
    signers.push_back(std::move(s));
    at = end == std::string::npos ? report.size() : end;
  }
  return signers;
}

// Prints the report (JSON with --json) on stdout when the content went to a
// file, else on stderr; fails when a signature is not valid.
int PrintReport(const GlobalOptions& global, const ParsedArgs& args, const std::string& report) {
  // When --out names a real file, standard output is free for the report; otherwise the content
  // occupies stdout and the report goes to stderr so that the two do not mix.
  const bool to_file = args.Value("out").has_value() && *args.Value("out") != "-";
  std::ostream& out = to_file ? std::cout : std::cerr;
  const std::vector<Signer> signers = ParseReport(report);
  // No signer at all counts as not valid, so a report without any "<sign " element exits with 1.
  bool valid = !signers.empty();
  std::vector<std::string> items;
  for (const Signer& s : signers) {
    // One nonzero result makes the whole report invalid, yet every signer is still listed.
    valid = valid && s.result == 0;
    items.push_back(JsonObject()
                        .Add("signer", s.signer)
                        .Add("time", s.time)
                        .Add("result", s.result)
                        .Add("error", s.error)
                        .str());
  }
  if (global.json) {
    // JSON mode prints a single object, {"valid":..,"signers":[..]}, each signer carrying its four
    // fields.
    out << JsonObject().Add("valid", valid).AddRaw("signers", JsonArray(items)).str() << "\n";
  } else {
    for (const Signer& s : signers)
      out << (s.result == 0 ? "valid: " : "NOT valid: ") << s.signer << " (" << s.time << ")"
          << (s.result == 0 ? "" : " " + std::to_string(s.result) + " " + s.error) << "\n";
  }
  if (!valid) {
    std::cerr << "veltctl crypto verify: a signature is not valid\n";
    return 1;
  }
  return 0;
}

void WriteBody(const std::string& path, const std::vector<uint8_t>& body) {
  WriteFileAtomically(path, body);
}

int RunCertLookup(const GlobalOptions& global, const ParsedArgs& args, ExCryptoUsage& crypto) {
  // GetCertInfo gives the signature and the encryption certificate, and either may be absent;
  // positionals()[1] exists because RunCrypto demanded exactly two positionals for cert.
  auto [sign, encrypt] = crypto.GetCertInfo(args.positionals()[1]);
  const std::optional<std::string> save = args.Value("save");
  std::vector<std::string> items;
  auto one = [&](const char* kind, std::optional<client::CertInfo>& cert) {
    if (!cert) return;
    const std::vector<uint8_t> body = cert->GetBody();
    std::string file;
    if (save) {
      // --save names a directory: with --save /tmp/k the files are /tmp/k/signature.cer and
      // /tmp/k/encryption.cer.
      file = *save + "/" + kind + ".cer";
      WriteBody(file, body);
    }
    if (global.json) {
      JsonObject o;
      o.Add("kind", kind).Add("name", cert->Name()).Add("serial", cert->sernum());
      o.Add("size", static_cast<int64_t>(body.size()));
      if (save) o.Add("file", file);
      items.push_back(o.str());
    } else {
      std::cout << kind << ": " << cert->Name() << "\n  serial " << cert->sernum() << ", "
                << body.size() << " bytes" << (save ? ", " + file : std::string()) << "\n";
    }
  };
  one("signature", sign);
  one("encryption", encrypt);
  // The JSON array is printed even when it is empty, before the not-found check, so scripts always
  // get JSON on stdout.
  if (global.json) std::cout << JsonArray(items) << "\n";
  // Finding either certificate counts as success; only when both are absent does the command exit
  // with 1.
  if (!sign && !encrypt) {
    std::cerr << "veltctl crypto cert: no certificate of " << args.positionals()[1] << "\n";
    return 1;
  }
  return 0;
}

int RunCrlLookup(const GlobalOptions& global, const ParsedArgs& args, ExCryptoUsage& crypto) {
  std::optional<client::CRLInfo> crl = crypto.GetCRLInfo(args.positionals()[1]);
  if (!crl) {
    std::cerr << "veltctl crypto crl: no CRL for " << args.positionals()[1] << "\n";
    return 1;
  }
  const std::vector<uint8_t> body = crl->GetBody();
  const std::optional<std::string> save = args.Value("save");
  // Unlike cert, --save here names the CRL file itself.
  if (save) WriteBody(*save, body);
  if (global.json) {
    JsonObject o;
    o.Add("name", crl->Name()).Add("number", int64_t{crl->number()});
    o.Add("this_update", crl->valid_from()).Add("next_update", crl->valid_for());
    o.Add("size", static_cast<int64_t>(body.size()));
    if (save) o.Add("file", *save);
    std::cout << o.str() << "\n";
  } else {
    std::cout << crl->Name() << "\n  number " << crl->number() << ", " << crl->valid_from() << " - "
              << crl->valid_for() << ", " << body.size() << " bytes\n";
  }
  return 0;
}

}  // namespace

int RunCrypto(const GlobalOptions& global, const ParsedArgs& args) {
  // positionals()[0] is the operation; the remaining positional, if any, is its FILE or NAME.
  if (args.positionals().empty()) throw UsageError("crypto wants an operation");
  const std::string op = args.positionals()[0];
  // data_args(2) allows the operation plus at most one FILE: `crypto sign a b` has three
  // positionals and throws.
  auto data_args = [&](size_t max) {
    if (args.positionals().size() > max) throw UsageError("crypto " + op + " takes one FILE");
  };
  // All option checks come before OpenInput and OpenConnection, so a usage error exits with 2
  // without consuming standard input or contacting the bus.
  if (op == "sign" || op == "verify" || op == "encrypt" || op == "decrypt") {
    data_args(2);
    if (args.Value("save")) throw UsageError("--save is for crypto cert and crypto crl");
    std::string to;
    if (op == "encrypt") {
      std::optional<std::string> v = args.Value("to");
      if (!v || v->empty()) throw UsageError("crypto encrypt needs --to NAME");
      to = *v;
    } else if (args.Value("to")) {
      throw UsageError("--to is for crypto encrypt");
    }
    // The input is opened, and a pipe read whole, before the connection is made.
    UniqueFd source = OpenInput(args, 1);
    auto bus = OpenConnection(global);
    ExCryptoUsage crypto(bus);
    const DataOp kind = op == "sign"      ? DataOp::kSign
                        : op == "verify"  ? DataOp::kVerify
                        : op == "encrypt" ? DataOp::kEncrypt
                                          : DataOp::kDecrypt;
    const std::string report = RunDataOp(crypto, kind, source, to, args);
    // Only verify's exit status depends on the report; the other operations succeed once their
    // output is written.
    return kind == DataOp::kVerify ? PrintReport(global, args, report) : 0;
  }
  if (op == "cert" || op == "crl" || op == "owner") {
    if (args.Value("out") || args.Value("to"))
      throw UsageError("--out and --to are for the data operations");
    // owner takes nothing after the operation; cert and crl take exactly one NAME.
    if (args.positionals().size() != (op == "owner" ? 1u : 2u))
      throw UsageError(op == "owner" ? "crypto owner takes no argument"
                                     : "crypto " + op + " wants one NAME");
    auto bus = OpenConnection(global);
    ExCryptoUsage crypto(bus);
    if (op == "cert") return RunCertLookup(global, args, crypto);
    if (op == "crl") return RunCrlLookup(global, args, crypto);
    // Every other operation in this branch is owner.
    const std::string name = crypto.getClientName();
    if (global.json)
      std::cout << JsonObject().Add("owner", name).str() << "\n";
    else
      std::cout << name << "\n";
    return 0;
  }
  // The echoed operation is cut to 40 characters.
  throw UsageError("unknown crypto operation '" + op.substr(0, 40) + "'");
}

}  // namespace velt::ctl
