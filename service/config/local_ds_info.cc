/*
 * Reads and writes the keys of DS3.ini through one IniFile, with nothing cached, and holds the
 * process-wide connection time, refusal counts and pending keys path. Numeric keys go through
 * ReadNumber, which asks LeadingNumberFits before IniFile::ReadInteger, so a wrapped value gives
 * way to the default. Text keys are either read as written or, through ReadNonBlank, fall back on
 * their default when blank. CheckValues calls the same public readers through member pointers, so
 * what it reports as used is exactly what the service gets.
 */
#include "service/config/local_ds_info.h"

#include <cstddef>

#include "platform/ascii.h"
#include "platform/files.h"
#include "platform/text_encoding.h"

namespace velt {
namespace {

constexpr const char* kConnection = "Connection";
constexpr const char* kStorage = "Storage";
constexpr const char* kCryptography = "Cryptography";

// Only space, tab, CR and LF count as blank; an empty value is blank.
bool IsBlank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

// Bytes below 0x80 pass one at a time; any other byte must start a sequence that
// Utf8SequenceLength accepts (a nonzero length), and the scan jumps past the whole sequence.
bool IsUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = Utf8SequenceLength(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The whole value is a number as ReadInteger reads one (sign, decimal or
// "0x" and hexadecimal digits), with nothing after it.
bool IsWholeInteger(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  // "0x" needs at least one byte after it to count as hexadecimal; "0x" alone stays decimal and
  // fails at "x".
  bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (hex) s.remove_prefix(2);
  if (s.empty()) return false;
  for (char c : s) {
    const bool digit = c >= '0' && c <= '9';
    const bool hex_letter = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit && !(hex && hex_letter)) return false;
  }
  return true;
}

// Whether the number at the start of `s`, read as IniFile::ReadInteger reads
// it, fits its 32 bits: the reader wraps one that does not ("4294967297" is
// 1), which must not pass for a value anybody wrote.
bool LeadingNumberFits(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  // The prefix counts only when a hex digit follows, so "0xg" reads as decimal 0 followed by text,
  // which fits.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && HexDigitValue(s[2]) >= 0) {
    base = 16;
    s.remove_prefix(2);
  }
  // INT_MIN..UINT32_MAX: "4294967295" has always been read as -1.
  const uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 32) - 1;
  uint64_t n = 0;
  for (char c : s) {
    const int d = HexDigitValue(c);
    // Reading stops at the first byte that is not a digit of the base, so "80abc" is judged on 80,
    // and "" or "abc" fit as 0.
    if (d < 0 || static_cast<unsigned>(d) >= base) break;
    n = n * base + static_cast<unsigned>(d);
    // Checking after every digit keeps n at most 2^32 - 1 before the next multiply, so the 64-bit
    // arithmetic cannot overflow; "4294967296" fails on its tenth digit, and so does
    // "-2147483649".
    if (n > limit) return false;
  }
  return true;
}

}  // namespace

TLocalDSInfo::TLocalDSInfo(const std::string& home)
    : home_(JoinPath(home, "")), ini_(JoinPath(home, "DS3.ini")) {}

std::string TLocalDSInfo::ReadNonBlank(const char* section, const char* key,
                                       const char* default_value) const {
  std::string v = ini_.ReadString(section, key, default_value);
  // The value as ReadString gives it is kept whenever it has any byte besides blanks.
  return IsBlank(v) ? default_value : v;
}

int TLocalDSInfo::ReadNumber(const char* section, const char* key, int default_value) const {
  // An absent key reads as "", which fits, so ReadInteger then returns the default itself; the
  // file is read twice per call.
  return LeadingNumberFits(ini_.ReadString(section, key, ""))
             ? ini_.ReadInteger(section, key, default_value)
             : default_value;
}

bool TLocalDSInfo::IniExists() const { return FileExists(ini_.path()); }

bool TLocalDSInfo::HasConnectionSection() const { return ini_.SectionExists(kConnection); }

std::vector<TLocalDSInfo::BadValue> TLocalDSInfo::CheckValues() const {
  std::vector<BadValue> bad;
  // Only keys written in the file are checked, so an absent key never appears in the result even
  // when its default is in use.
  auto present = [&](const char* section, const char* key, std::string& value) {
    if (!ini_.ValueExists(section, key)) return false;
    value = ini_.ReadString(section, key, "");
    return true;
  };
  struct IntKey {
    const char* section;
    const char* key;
    // Pointer to the public reader, so the reported used value is the one every caller gets.
    int (TLocalDSInfo::*read)() const;
    // Ports must lie in 1..65535; the other key is the storage type, which must be 1 or 2, the
    // only settings StorageTypeCode maps to a storage.
    bool port;
  };
  for (const IntKey& k : {IntKey{kConnection, "NodePort", &TLocalDSInfo::NodePort, true},
                          IntKey{kConnection, "ProxyPort", &TLocalDSInfo::ProxyPort, true},
                          IntKey{kStorage, "StorageType", &TLocalDSInfo::StorageType, false}}) {
    std::string value;
    if (!present(k.section, k.key, value)) continue;
    const int used = (this->*k.read)();
    // Overflow is tested first because ReadNumber has already replaced such a value with the
    // default, so `used` shows the default and the note says why.
    if (!LeadingNumberFits(value)) {
      bad.push_back({k.section, k.key, value, std::to_string(used) + ", число вне 32 бит"});
    } else if (!IsWholeInteger(value)) {
      bad.push_back({k.section, k.key, value, std::to_string(used)});
    } else if (k.port && (used < 1 || used > 65535)) {
      bad.push_back({k.section, k.key, value, std::to_string(used) + ", вне 1..65535"});
    } else if (!k.port && used != 1 && used != 2) {
      bad.push_back({k.section, k.key, value, std::to_string(used) + ", хранилище не открывается"});
    }
  }
  struct BoolKey {
    const char* section;
    const char* key;
    bool (TLocalDSInfo::*read)() const;
  };
  for (const BoolKey& k :
       {BoolKey{kConnection, "UseProxy", &TLocalDSInfo::UseProxy},
        BoolKey{kConnection, "AutoConnect", &TLocalDSInfo::AutoConnect},
        BoolKey{kStorage, "ShowDlgNotSentMessages", &TLocalDSInfo::ShowDlgNotSentMessages},
        BoolKey{kCryptography, "ChangeCertificate", &TLocalDSInfo::ChangeCertificate}}) {
    std::string value;
    // A flag is reported when it is not a clean number or does not fit; `used` shows how the
    // reader turned it into 0 or 1 (any nonzero reading is true).
    if (present(k.section, k.key, value) && (!IsWholeInteger(value) || !LeadingNumberFits(value)))
      bad.push_back({k.section, k.key, value, (this->*k.read)() ? "1" : "0"});
  }
  const std::pair<const char*, const char*> texts[] = {{kConnection, "NodeAddr"},
                                                       {kConnection, "NodeDNSName"},
                                                       {kConnection, "NodeName"},
                                                       {kConnection, "DSName"},
                                                       {kConnection, "ProxyAddr"},
                                                       {kCryptography, "KeysPath"},
                                                       {kCryptography, "CryptoSrvName"},
                                                       {kCryptography, "CryptoSrvAppName"},
                                                       {kCryptography, "CryptoSrvAppSession"}};
  for (const auto& [section, key] : texts) {
    std::string value;
    // Text keys are read as written, so the only check is that their bytes are UTF-8.
    if (present(section, key, value) && !IsUtf8(value))
      bad.push_back({section, key, value, "как есть, не UTF-8"});
  }
  return bad;
}

std::string TLocalDSInfo::NodeAddr() const { return ini_.ReadString(kConnection, "NodeAddr", ""); }
void TLocalDSInfo::SetNodeAddr(const std::string& v) {
  ini_.WriteString(kConnection, "NodeAddr", v);
}

std::string TLocalDSInfo::NodeDNSName() const {
  return ini_.ReadString(kConnection, "NodeDNSName", kDefaultNodeDNSName);
}
void TLocalDSInfo::SetNodeDNSName(const std::string& v) {
  ini_.WriteString(kConnection, "NodeDNSName", v);
}

std::string TLocalDSInfo::NodeHost() const {
  std::string dns = NodeDNSName();
  // NodeDNSName falls back on its built-in name only when the key is absent, so NodeAddr is used
  // only when the key is present and empty.
  return dns.empty() ? NodeAddr() : dns;
}

int TLocalDSInfo::NodePort() const { return ReadNumber(kConnection, "NodePort", kDefaultNodePort); }
void TLocalDSInfo::SetNodePort(int v) { ini_.WriteInteger(kConnection, "NodePort", v); }

std::string TLocalDSInfo::NodeName() const {
  return ReadNonBlank(kConnection, "NodeName", kDefaultNodeName);
}
void TLocalDSInfo::SetNodeName(const std::string& v) {
  ini_.WriteString(kConnection, "NodeName", v);
}

std::string TLocalDSInfo::DSName() const {
  return ReadNonBlank(kConnection, "DSName", kDefaultDSName);
}
bool TLocalDSInfo::DSNameSet() const {
  // Reads with an empty default, so an absent key counts as unset just like a blank one.
  return !IsBlank(ini_.ReadString(kConnection, "DSName", ""));
}
void TLocalDSInfo::SetDSName(const std::string& v) { ini_.WriteString(kConnection, "DSName", v); }

std::string TLocalDSInfo::ProxyAddr() const {
  return ini_.ReadString(kConnection, "ProxyAddr", kDefaultProxyAddr);
}
void TLocalDSInfo::SetProxyAddr(const std::string& v) {
  ini_.WriteString(kConnection, "ProxyAddr", v);
}

int TLocalDSInfo::ProxyPort() const {
  return ReadNumber(kConnection, "ProxyPort", kDefaultProxyPort);
}
void TLocalDSInfo::SetProxyPort(int v) { ini_.WriteInteger(kConnection, "ProxyPort", v); }

// Flags are written by WriteBool but read as numbers, so any nonzero value written by hand, such
// as 2, reads as true.
bool TLocalDSInfo::UseProxy() const { return ReadNumber(kConnection, "UseProxy", 0) != 0; }
void TLocalDSInfo::SetUseProxy(bool v) { ini_.WriteBool(kConnection, "UseProxy", v); }

bool TLocalDSInfo::AutoConnect() const { return ReadNumber(kConnection, "AutoConnect", 0) != 0; }
void TLocalDSInfo::SetAutoConnect(bool v) { ini_.WriteBool(kConnection, "AutoConnect", v); }

int TLocalDSInfo::StorageType() const {
  return ReadNumber(kStorage, "StorageType", kDefaultStorageType);
}
void TLocalDSInfo::SetStorageType(int v) { ini_.WriteInteger(kStorage, "StorageType", v); }

bool TLocalDSInfo::ShowDlgNotSentMessages() const {
  return ReadNumber(kStorage, "ShowDlgNotSentMessages", 0) != 0;
}
void TLocalDSInfo::SetShowDlgNotSentMessages(bool v) {
  ini_.WriteBool(kStorage, "ShowDlgNotSentMessages", v);
}

std::string TLocalDSInfo::KeysPath() const {
  std::string v = ini_.ReadString(kCryptography, "KeysPath", "");
  // An empty path stays empty, and one already ending in either separator is kept as it is.
  if (v.empty() || v.back() == '/' || v.back() == '\\') return v;
  // The separator follows the path's style: "C:\keys" gains "\", while "a\b/c" and "keys" gain
  // "/".
  bool backslashes_only = v.find('\\') != std::string::npos && v.find('/') == std::string::npos;
  return v + (backslashes_only ? '\\' : '/');
}
void TLocalDSInfo::SetKeysPath(const std::string& v) {
  ini_.WriteString(kCryptography, "KeysPath", v);
}

std::string TLocalDSInfo::CryptoSrvName() const {
  return ini_.ReadString(kCryptography, "CryptoSrvName", kDefaultCryptoSrvName);
}
void TLocalDSInfo::SetCryptoSrvName(const std::string& v) {
  ini_.WriteString(kCryptography, "CryptoSrvName", v);
}

std::string TLocalDSInfo::CryptoSrvAppName() const {
  return ini_.ReadString(kCryptography, "CryptoSrvAppName", kDefaultCryptoSrvAppName);
}
void TLocalDSInfo::SetCryptoSrvAppName(const std::string& v) {
  ini_.WriteString(kCryptography, "CryptoSrvAppName", v);
}

std::string TLocalDSInfo::CryptoSrvAppSession() const {
  return ini_.ReadString(kCryptography, "CryptoSrvAppSession", kDefaultCryptoSrvAppSession);
}
void TLocalDSInfo::SetCryptoSrvAppSession(const std::string& v) {
  ini_.WriteString(kCryptography, "CryptoSrvAppSession", v);
}

bool TLocalDSInfo::ChangeCertificate() const {
  return ReadNumber(kCryptography, "ChangeCertificate", 0) != 0;
}
void TLocalDSInfo::SetChangeCertificate(bool v) {
  ini_.WriteBool(kCryptography, "ChangeCertificate", v);
}

void TLocalDSInfo::MarkConnected() {
  // The time is stored before the flag is raised; both are sequentially consistent atomics, so a
  // thread that sees ConnectionActive true also sees this connection's time.
  connected_since_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  ConnectionActive = true;
}

std::chrono::system_clock::time_point TLocalDSInfo::ConnectedSince() const {
  // connected_since_ms_ is not reset when the flag drops; this check alone hides a stale time.
  if (!ConnectionActive) return {};
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(connected_since_ms_));
}

int TLocalDSInfo::CountRefusal(const std::string& message_id) {
  // Only messages refused fewer times than it takes to set them aside are
  // listed; the bound holds against a node that refuses everything.
  constexpr size_t kMaxListed = 1000;
  std::lock_guard lock(mu_);
  // At 1000 listed messages, a new id clears every count before it is added, so earlier messages
  // start again from zero while an id already listed keeps counting; the map never holds more than
  // 1000 entries.
  if (refusals_.size() >= kMaxListed && refusals_.count(message_id) == 0) refusals_.clear();
  return ++refusals_[message_id];
}

void TLocalDSInfo::ForgetRefusals(const std::string& message_id) {
  std::lock_guard lock(mu_);
  refusals_.erase(message_id);
}

std::string TLocalDSInfo::PendingKeysPath() const {
  std::lock_guard lock(mu_);
  return pending_keys_path_;
}

void TLocalDSInfo::SetPendingKeysPath(const std::string& v) {
  std::lock_guard lock(mu_);
  pending_keys_path_ = v;
}

}  // namespace velt
