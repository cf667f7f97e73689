/*
 * Implements the veltca subcommands. They make a CA or participant together with a new key
 * container, issue a certificate for an existing container, cross-certify two CAs, and sign a CRL.
 * Each command reads its options and loads the issuing CA as a Signer: a key container plus its
 * certificate, checked to match each other and to be a CA. It then builds the to-be-signed
 * structure with the x509_writer encoders and signs it through SignWith, which verifies the
 * signature before encoding. Output is written atomically. Certificates are then read back from
 * disk, compared byte for byte, and summarized on stdout.
 */
#include "tools/veltca/commands.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "certkit/der/certificate_reader.h"
#include "certkit/der/extension_set.h"
#include "certkit/der/name.h"
#include "platform/error.h"
#include "platform/files.h"
#include "tools/veltca/certificate_file.h"
#include "tools/veltca/certkit_api.h"
#include "tools/veltca/x509_writer.h"

namespace velt::ca {
namespace {

// The largest signed 64-bit value, so a serial's INTEGER always stays positive.
constexpr uint64_t kMaxSerial = 0x7FFFFFFFFFFFFFFF;
// The readers take a CRL number of at most four content octets.
constexpr uint64_t kMaxCrlNumber = 0x7FFFFFFF;
// 36500 days, about a hundred years, is the cap on --days.
constexpr uint64_t kMaxDays = 36500;
constexpr int64_t kDay = 24 * 3600;
constexpr int kDefaultKeySet = 4;

// Wall-clock seconds since the epoch, used as the default start of validity and of CRL updates.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Bytes NameOf(const Options& o, const std::string& option) {
  const std::string text = o.Required(option);
  Bytes name;
  // Any result other than kNameOk becomes a usage error naming the option.
  if (const int r = certkit::TextToName(text, &name); r != certkit::kNameOk) {
    throw UsageError("--" + option + ": " + certkit::NameResultText(r));
  }
  return name;
}

std::string NameText(const Bytes& name) {
  std::string text;
  // A name that cannot be turned into text is shown by a placeholder instead of failing the
  // command.
  if (certkit::NameToText(name, &text) != certkit::kNameOk) return "(a name not shown)";
  // Names may come from files given to us: no control characters on the
  // terminal.
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return text;
}

// The serial's value when it fits 64 bits, else its octets in hex.
std::string SerialText(const Bytes& content) {
  // Up to eight octets always fit in 64 bits. A ninth is allowed only as a leading zero, which
  // INTEGER encoding adds when the next octet's top bit is set. Example: 00 followed by eight FF
  // octets prints 18446744073709551615, and 01 00 prints 256.
  if (content.size() <= 9 && (content.size() < 9 || content[0] == 0)) {
    uint64_t v = 0;
    for (uint8_t b : content) v = (v << 8) | b;
    return std::to_string(v);
  }
  std::string out = "0x";
  char hex[3];
  // Longer serials, such as one made from a key digest, print as 0x followed by two hex digits per
  // octet.
  for (uint8_t b : content) {
    std::snprintf(hex, sizeof hex, "%02X", b);
    out += hex;
  }
  return out;
}

std::string TimeText(const Bytes& element) {
  // Skips the two-octet tag and length header, leaving the time characters.
  return std::string(element.begin() + 2, element.end());
}

Bytes ReadBytes(const std::string& path) {
  const std::string text = ReadFile(path);
  return Bytes(text.begin(), text.end());
}

// Key containers are never overwritten: the keys in them may be the only
// copy.
void RefuseExisting(const std::string& path) {
  struct stat st {};
  // lstat is used rather than stat, so even a dangling symbolic link at the path counts as
  // existing.
  if (::lstat(path.c_str(), &st) == 0) throw Error(EEXIST, path + " already exists");
}

void WriteOutput(const std::string& path, const Bytes& der, unsigned mode) {
  WriteFileAtomically(path, der, mode);
}

// An INTEGER's content (X.690 8.3.2: minimal, positive) holding `bytes`
// as an unsigned number.
Bytes PositiveIntegerContent(const Bytes& bytes) {
  // Leading zero octets are dropped, but the last octet is always kept, so all-zero input leaves a
  // single zero.
  size_t first = 0;
  while (first + 1 < bytes.size() && bytes[first] == 0) ++first;
  Bytes out;
  // Example: 00 00 9A 01 loses its two zeros, and because 0x9A has its top bit set a zero is put
  // back, giving 00 9A 01.
  if (first < bytes.size() && (bytes[first] & 0x80) != 0) out.push_back(0);
  out.insert(out.end(), bytes.begin() + static_cast<ptrdiff_t>(first), bytes.end());
  return out;
}

uint64_t RequiredSerial(const Options& o) {
  // Number enforces the range 1 to kMaxSerial and gives nullopt when the option is absent.
  const std::optional<uint64_t> serial = o.Number("serial", 1, kMaxSerial);
  if (!serial) throw UsageError("--serial is required");
  return *serial;
}

std::pair<Bytes, Bytes> ValidityOf(const Options& o, uint64_t default_days) {
  const int64_t from =
      o.Has("not-before") ? ParseTime(*o.Value("not-before"), "--not-before") : Now();
  const uint64_t days = o.Number("days", 1, kMaxDays).value_or(default_days);
  // Example: 365 days from time t end at t + 31536000 seconds.
  return {TimeElement(from), TimeElement(from + static_cast<int64_t>(days) * kDay)};
}

const ParameterSet& SetOf(const Options& o) {
  // Set 4 is the default. Numbers 0 to 99 pass Number, but only those in the table are accepted.
  const auto number = o.Number("key-set", 0, 99).value_or(static_cast<uint64_t>(kDefaultKeySet));
  const ParameterSet* set = FindParameterSet(static_cast<int>(number));
  if (set == nullptr) {
    throw UsageError("--key-set wants one of " + ParameterSetList() + ", not " +
                     std::to_string(number));
  }
  return *set;
}

// A CA key and its certificate, checked to belong together.
struct Signer {
  KeyContainer key;
  CertificateFile certificate;
  SignatureAlgorithm algorithm;

  // LoadSigner has already required algorithm.oid to equal the certificate's key_oid, so this sets
  // the same OID the certificate names.
  Authority AsAuthority() const {
    Authority a = certificate.AsAuthority();
    a.key_oid = algorithm.oid;
    return a;
  }
};

void RequireCa(const CertificateFile& c, const std::string& path) {
  certkit::CertificateReader reader;
  Bytes extensions_der;
  certkit::ExtensionSet extensions;
  bool ca = false;
  std::optional<uint32_t> path_length;
  // Any failing parse step, or basicConstraints without cA set, gives the same error.
  if (reader.Parse(c.der) != certkit::kCertOk || reader.Extensions(&extensions_der) != 0 ||
      extensions.Parse(extensions_der) != 0 ||
      extensions.ReadBasicConstraints(&ca, &path_length) != 0 || !ca) {
    throw Error(EINVAL, path + " is not a CA certificate");
  }
}

Signer LoadSigner(const std::string& key_path, const std::string& certificate_path) {
  KeyContainer key = KeyContainer::Open(ReadBytes(key_path));
  CertificateFile certificate = ReadCertificateFile(certificate_path);
  RequireCa(certificate, certificate_path);
  // The container's signature-pair PUBLICKEYBLOB is compared byte for byte with the certificate's
  // key bits. The certificates this file writes store exactly that blob as their key.
  if (key.SignaturePublicKey() != certificate.public_key) {
    throw Error(EINVAL, "the key in " + key_path + " is not the key of " + certificate_path);
  }
  // The algorithm is derived from the key itself and must agree with the OID the certificate
  // names.
  SignatureAlgorithm algorithm = SignatureAlgorithmOf(certificate.public_key);
  if (algorithm.oid != certificate.key_oid) {
    throw Error(EINVAL, certificate_path + " names algorithm " + certificate.key_oid +
                            " for a key of " + algorithm.oid);
  }
  return {std::move(key), std::move(certificate), std::move(algorithm)};
}

Signer LoadSigner(const Options& o, const std::string& prefix) {
  // Option names are built from the prefix: "ca" reads --ca-key and --ca-cert, and "old" reads
  // --old-key and --old-cert.
  return LoadSigner(o.Required(prefix + "-key"), o.Required(prefix + "-cert"));
}

// The signed DER of `tbs` under `key`; the signature is checked against
// the authority's public key before it is handed out.
Bytes SignWith(const KeyContainer& key, const Authority& authority, const Bytes& tbs) {
  const SignatureAlgorithm algorithm = SignatureAlgorithmOf(authority.public_key);
  const Bytes signature = key.Sign(algorithm.digest_oid, tbs);
  // A signature that fails its own check is never encoded or written.
  if (!key.Verifies(algorithm.digest_oid, tbs, signature, authority.public_key)) {
    throw Error(EINVAL, "the signature made with " + key.name() + " does not verify");
  }
  return EncodeSigned(tbs, algorithm.oid, signature);
}

void PrintCertificate(const std::string& path, const Bytes& der) {
  // Any read error is remapped to EIO, because a file that was just written is expected to read
  // back.
  const CertificateFile c = [&] {
    try {
      return ReadCertificateFile(path);
    } catch (const Error&) {
      throw Error(EIO, path + " does not read back");
    }
  }();
  // The bytes on disk must equal exactly what was signed.
  if (c.der != der) throw Error(EIO, path + " does not read back as written");
  const SignatureAlgorithm algorithm = SignatureAlgorithmOf(c.public_key);
  std::printf("certificate: %s\n", path.c_str());
  std::printf("  serial: %s\n", SerialText(c.serial).c_str());
  std::printf("  subject: %s\n", NameText(c.subject).c_str());
  std::printf("  issuer: %s\n", NameText(c.issuer).c_str());
  std::printf("  valid: %s to %s\n", TimeText(c.not_before).c_str(), TimeText(c.not_after).c_str());
  std::printf("  key: set %d (ALG_ID 0x%X, %s)\n", algorithm.set->number, algorithm.set->alg_id,
              algorithm.set->domain);
  std::printf("  algorithm: %s, digest %s\n", c.key_oid.c_str(), algorithm.digest_oid.c_str());
  std::printf("  size: %zu bytes\n", der.size());
}

// The fields of a certificate of `key`'s signature pair: serial, validity,
// subject, its algorithm, and for a CA the path length; levels-above as the
// options give them.
CertificateFields FieldsOf(const Options& o, const Bytes& subject, uint64_t serial_number,
                           const std::pair<Bytes, Bytes>& validity, const KeyContainer& key,
                           bool ca) {
  CertificateFields f;
  const uint32_t pair =
      o.Has("exchange") ? KeyContainer::kExchangePair : KeyContainer::kSignaturePair;
  // With --key-serial, the serial is the pair's key digest made into a positive INTEGER; otherwise
  // it is the --serial number.
  f.serial = o.Has("key-serial") ? PositiveIntegerContent(key.KeyDigest(pair))
                                 : IntegerContent(serial_number);
  f.not_before = validity.first;
  f.not_after = validity.second;
  f.subject = subject;
  f.public_key = key.PublicKey(pair);
  // The key OID is derived from the blob itself, so set-8 keys get the provider's own scheme.
  f.key_oid = SignatureAlgorithmOf(f.public_key).oid;
  f.ca = ca;
  // Participants get no path length. For a CA it stays unset when --path-length is absent.
  if (ca) f.path_length = o.Number("path-length", 0, 255);
  f.levels_above = o.Number("levels-above", 1, 7);
  return f;
}

// A new key container and a certificate of its signature key: a root
// (self-signed) unless --ca-key and --ca-cert name the issuing CA.
void NewKeyAndCertificate(const Options& o, bool ca) {
  const Bytes subject = NameOf(o, "subject");
  const uint64_t serial_number = RequiredSerial(o);
  const std::string key_out = o.Required("key-out");
  const std::string cert_out = o.Required("cert-out");
  const ParameterSet& set = SetOf(o);
  const auto validity = ValidityOf(o, ca ? 3650 : 365);
  // The default container name comes from the serial: serial 17 gives "veltca-17".
  const std::string container =
      o.Value("container").value_or("veltca-" + std::to_string(serial_number));
  // The provider keeps the name as a PrintableString (X.680 41.4).
  constexpr std::string_view kPrintable =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 '()+,-./:=?";
  // Besides the character set, the name is held to 64 characters, well within the 260 that
  // ContainerName accepts on reading.
  if (container.empty() || container.size() > 64 ||
      container.find_first_not_of(kPrintable) != std::string::npos) {
    throw UsageError("--container wants 1 to 64 letters, digits, blanks or '()+,-./:=?");
  }
  // Only a CA given neither --ca-key nor --ca-cert is self-signed. A participant always loads an
  // issuing CA, and Required throws if its options are missing.
  const bool root = ca && !o.Has("ca-key") && !o.Has("ca-cert");
  std::optional<Signer> signer;
  // The issuer is loaded and checked before any keys are made, so a bad CA fails without
  // generating keys.
  if (!root) signer.emplace(LoadSigner(o, "ca"));
  // Checked before key generation so an existing file fails the command early.
  RefuseExisting(key_out);

  KeyContainer key = KeyContainer::Create(container, set);
  const CertificateFields f = FieldsOf(o, subject, serial_number, validity, key, ca);
  // A root is its own authority: its subject also stands as issuer, and its own serial and new
  // public key are used.
  const Authority authority =
      root ? Authority{subject, subject, f.serial, f.key_oid, f.public_key} : signer->AsAuthority();
  // The new key signs its own certificate when it is a root; otherwise the issuing CA's key signs.
  const Bytes der =
      SignWith(root ? key : signer->key, authority, EncodeTbsCertificate(f, authority));

  // Checked again just before writing, since the path may have appeared while the keys were being
  // made.
  RefuseExisting(key_out);
  // Mode 0600, because the container holds the private keys.
  WriteOutput(key_out, key.encoded(), 0600);
  WriteOutput(cert_out, der, 0644);
  std::printf("key container: %s (name %s, both pairs in set %d)\n", key_out.c_str(),
              key.name().c_str(), set.number);
  PrintCertificate(cert_out, der);
}

}  // namespace

void NewCa(const Options& o) {
  // One option without the other is refused here, because NewKeyAndCertificate treats either one
  // as naming an issuer.
  if (o.Has("ca-key") != o.Has("ca-cert")) throw UsageError("give --ca-key and --ca-cert together");
  NewKeyAndCertificate(o, true);
}

void NewParticipant(const Options& o) {
  if (o.Has("path-length")) throw UsageError("--path-length is for CA certificates");
  NewKeyAndCertificate(o, false);
}

void Issue(const Options& o) {
  const Bytes subject = NameOf(o, "subject");
  const uint64_t serial_number = RequiredSerial(o);
  const std::string cert_out = o.Required("cert-out");
  const bool ca = o.Has("ca");
  // A path length belongs only in CA certificates.
  if (o.Has("path-length") && !ca) throw UsageError("--path-length needs --ca");
  if (o.Has("exchange") && ca) throw UsageError("--exchange is for participant certificates");
  const auto validity = ValidityOf(o, ca ? 3650 : 365);
  const Signer signer = LoadSigner(o, "ca");
  // The subject key comes from an existing container, and its keys are not changed.
  const KeyContainer key = KeyContainer::Open(ReadBytes(o.Required("key")));
  const CertificateFields f = FieldsOf(o, subject, serial_number, validity, key, ca);
  const Authority authority = signer.AsAuthority();
  const Bytes der = SignWith(signer.key, authority, EncodeTbsCertificate(f, authority));
  WriteOutput(cert_out, der, 0644);
  PrintCertificate(cert_out, der);
}

void Cross(const Options& o) {
  const std::string old_by_new_out = o.Required("old-by-new");
  const std::string new_by_old_out = o.Required("new-by-old");
  const Signer old_ca = LoadSigner(o, "old");
  const Signer new_ca = LoadSigner(o, "new");
  if (old_ca.certificate.serial == new_ca.certificate.serial) {
    throw Error(EINVAL, "the old and the new CA certificate have the same serial number");
  }
  // Each key certified again by the other, under its own certificate's
  // serial number (its key identifier), subject and validity.
  const auto certify = [](const Signer& subject, const Signer& issuer) {
    CertificateFields f;
    f.serial = subject.certificate.serial;
    f.not_before = subject.certificate.not_before;
    f.not_after = subject.certificate.not_after;
    f.subject = subject.certificate.subject;
    f.public_key = subject.certificate.public_key;
    f.key_oid = subject.algorithm.oid;
    // Cross-certificates are always CA certificates, and no path length or levels-above is set on
    // them.
    f.ca = true;
    const Authority authority = issuer.AsAuthority();
    return SignWith(issuer.key, authority, EncodeTbsCertificate(f, authority));
  };
  const Bytes old_by_new = certify(old_ca, new_ca);
  const Bytes new_by_old = certify(new_ca, old_ca);
  WriteOutput(old_by_new_out, old_by_new, 0644);
  WriteOutput(new_by_old_out, new_by_old, 0644);
  PrintCertificate(old_by_new_out, old_by_new);
  PrintCertificate(new_by_old_out, new_by_old);
}

void Crl(const Options& o) {
  const std::string out = o.Required("out");
  CrlFields f;
  // When --number is absent the value falls back to kMaxCrlNumber + 1. Number never returns that
  // value, because its range ends at kMaxCrlNumber, so the check below detects the absence.
  f.number = o.Number("number", 0, kMaxCrlNumber).value_or(kMaxCrlNumber + 1);
  if (f.number > kMaxCrlNumber) throw UsageError("--number is required");
  f.this_update =
      o.Has("this-update") ? ParseTime(*o.Value("this-update"), "--this-update") : Now();
  if (o.Has("next-update") && o.Has("days")) throw UsageError("give --next-update or --days");
  // Without --next-update, the next update defaults to 30 days after this one.
  f.next_update =
      o.Has("next-update")
          ? ParseTime(*o.Value("next-update"), "--next-update")
          : f.this_update + static_cast<int64_t>(o.Number("days", 1, kMaxDays).value_or(30)) * kDay;
  if (f.next_update <= f.this_update) throw UsageError("the next update must follow this one");
  // --revoke SERIAL[:REASON[:DATE[:INVALIDITY-DATE]]], empty fields left out.
  for (const std::string& spec : o.All("revoke")) {
    std::vector<std::string> parts;
    size_t start = 0;
    // Splits at each colon: "5" gives one part, and "5::X" gives three, with the empty reason
    // skipped and X read as the date.
    for (size_t colon; (colon = spec.find(':', start)) != std::string::npos; start = colon + 1) {
      parts.push_back(spec.substr(start, colon - start));
    }
    parts.push_back(spec.substr(start));
    if (parts.size() > 4) throw UsageError("--revoke wants SERIAL[:REASON[:DATE[:INVALIDITY]]]");
    RevokedEntry e;
    // Only serials from 1 to kMaxSerial can be given here; larger serials are revoked through
    // --revoke-cert.
    e.serial = IntegerContent(ParseNumber(parts[0], 1, kMaxSerial, "--revoke's serial"));
    if (parts.size() > 1 && !parts[1].empty()) {
      e.reason = ReasonCode(parts[1]);
      if (!e.reason) throw UsageError("--revoke: unknown reason '" + parts[1].substr(0, 40) + "'");
    }
    // A revocation without its own date is dated at this update.
    e.date = parts.size() > 2 && !parts[2].empty() ? ParseTime(parts[2], "--revoke's date")
                                                   : f.this_update;
    if (parts.size() > 3 && !parts[3].empty()) {
      e.invalidity_date = ParseTime(parts[3], "--revoke's invalidity date");
    }
    f.entries.push_back(std::move(e));
  }
  // --revoke-cert FILE: the certificate's own serial, whatever its size
  // (one numbered by its key digest too), revoked at this update.
  for (const std::string& path : o.All("revoke-cert")) {
    RevokedEntry e;
    // The serial octets are taken as stored, so key-digest serials longer than 64 bits can be
    // revoked.
    e.serial = ReadCertificateFile(path).serial;
    e.date = f.this_update;
    f.entries.push_back(std::move(e));
  }
  // The CA is loaded only after all options are parsed, so usage errors surface before the key is
  // opened.
  const Signer signer = LoadSigner(o, "ca");
  const Authority authority = signer.AsAuthority();
  const Bytes der = SignWith(signer.key, authority, EncodeTbsCrl(f, authority));
  WriteOutput(out, der, 0644);
  std::printf("crl: %s\n", out.c_str());
  std::printf("  issuer: %s\n", NameText(authority.subject).c_str());
  std::printf("  authority serial: %s\n", SerialText(authority.serial).c_str());
  std::printf("  number: %llu\n", static_cast<unsigned long long>(f.number));
  std::printf("  updates: %s to %s\n", TimeText(TimeElement(f.this_update)).c_str(),
              TimeText(TimeElement(f.next_update)).c_str());
  for (const RevokedEntry& e : f.entries) {
    // The reason is printed only when one was given.
    std::printf("  revoked: %s on %s%s%s\n", SerialText(e.serial).c_str(),
                TimeText(TimeElement(e.date)).c_str(), e.reason ? ", " : "",
                e.reason ? ReasonName(*e.reason).c_str() : "");
  }
  std::printf("  size: %zu bytes\n", der.size());
}

}  // namespace velt::ca
