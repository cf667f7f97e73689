// TLocalDSInfo: the service's configuration file DS3.ini and the
// process-wide state the other components read (connection flags, counters,
// the targets of posted messages).
//
// Every key is read from the file on each call and written at once (the
// file is shared with the options object and the console; nothing is
// cached). The counters and flags are atomics, so the object is used from
// the main thread, the session thread, the translators and bus calls
// without a lock of its own.
#ifndef VELT_SERVICE_CONFIG_LOCAL_DS_INFO_H_
#define VELT_SERVICE_CONFIG_LOCAL_DS_INFO_H_

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ini_file.h"
#include "platform/message_loop.h"

namespace velt {

class TLocalDSInfo {
 public:
  static constexpr const char* kProtocolName = "RUZOR 3.0";
  static constexpr int kClientTypeCode = 2;

  static constexpr const char* kDefaultNodeDNSName = "velt-node";
  static constexpr int kDefaultNodePort = 9993;
  static constexpr const char* kDefaultNodeName = "C=KZ;O=ORBEX3;CN=CENTRALNODE";
  static constexpr const char* kDefaultDSName = "C=KZ;O=ORBEX3;CN=DEFAULT_CLIENT";
  static constexpr const char* kDefaultProxyAddr = "127.0.0.1";
  static constexpr int kDefaultProxyPort = 3128;
  static constexpr int kDefaultStorageType = 1;
  static constexpr const char* kDefaultCryptoSrvName = "C=KZ;O=ORBEX3;CN=CRYPTOSRV";
  static constexpr const char* kDefaultCryptoSrvAppName = "VOR";
  static constexpr const char* kDefaultCryptoSrvAppSession = "FromBeyond";

  // `home` is the home directory (with or without a trailing "/").
  explicit TLocalDSInfo(const std::string& home);

  const std::string& home() const { return home_; }
  // "<home>/Logs/": the root of every log directory of the service.
  std::string LogRoot() const { return home_ + "Logs/"; }
  // "<home>/CACert", without a trailing separator.
  std::string CACertDir() const { return home_ + "CACert"; }
  std::string IniPath() const { return ini_.path(); }
  bool IniExists() const;
  bool HasConnectionSection() const;

  // A value of DS3.ini that its reader takes otherwise than it is written
  // (a port that is not a number, a storage type with no storage, a name
  // that is not UTF-8): `used` says what the reader gives instead.
  struct BadValue {
    std::string section;
    std::string key;
    std::string value;  // as written, not checked
    std::string used;
    bool operator==(const BadValue&) const = default;
  };
  // The keys this object reads, checked once; the readers are unchanged.
  std::vector<BadValue> CheckValues() const;

  // [Connection]
  std::string NodeAddr() const;
  void SetNodeAddr(const std::string& v);
  // The built-in name when the key is absent; "" when present but empty.
  std::string NodeDNSName() const;
  void SetNodeDNSName(const std::string& v);
  // The host to connect to: NodeDNSName, or NodeAddr when NodeDNSName is
  // present but empty.
  std::string NodeHost() const;
  int NodePort() const;
  void SetNodePort(int v);
  std::string NodeName() const;  // blank gives the default
  void SetNodeName(const std::string& v);
  std::string DSName() const;
  // Whether DS3.ini gives a name that is not blank (else DSName() is the
  // built-in one).
  bool DSNameSet() const;  // blank gives the default
  void SetDSName(const std::string& v);
  std::string ProxyAddr() const;
  void SetProxyAddr(const std::string& v);
  int ProxyPort() const;
  void SetProxyPort(int v);
  bool UseProxy() const;
  void SetUseProxy(bool v);
  // Connect at start and reconnect with backoff after a connection ends.
  bool AutoConnect() const;
  void SetAutoConnect(bool v);

  // [Storage]
  int StorageType() const;
  void SetStorageType(int v);
  bool ShowDlgNotSentMessages() const;
  void SetShowDlgNotSentMessages(bool v);

  // [Cryptography]
  // Gains a trailing separator when not empty ("/", or "\" for a path
  // written with backslashes only).
  std::string KeysPath() const;
  void SetKeysPath(const std::string& v);
  std::string CryptoSrvName() const;
  void SetCryptoSrvName(const std::string& v);
  std::string CryptoSrvAppName() const;
  void SetCryptoSrvAppName(const std::string& v);
  std::string CryptoSrvAppSession() const;
  void SetCryptoSrvAppSession(const std::string& v);
  bool ChangeCertificate() const;
  void SetChangeCertificate(bool v);

  // Process-wide state.
  std::atomic<bool> ConnectionActive{false};
  std::atomic<bool> ClosingFlag{false};
  std::atomic<int> ReceivedCount{0};
  std::atomic<int> SentCount{0};
  // Sets ConnectionActive and ConnectedSince to now.
  void MarkConnected();
  // The time of the current connection while ConnectionActive, otherwise the epoch (0).
  std::chrono::system_clock::time_point ConnectedSince() const;

  // Refusals of one outgoing message by the node, counted across sessions
  // (a node may close the connection after each). Returns the count
  // including this one.
  int CountRefusal(const std::string& message_id);
  void ForgetRefusals(const std::string& message_id);

  std::string PendingKeysPath() const;
  void SetPendingKeysPath(const std::string& v);

  // Targets of the posted messages 1034/1035 (global module) and 1036 (the
  // host's main target). Set on the main thread before workers start.
  MessageLoop* loop = nullptr;
  MessageTarget* GlobalWindow = nullptr;
  MessageTarget* MainWindow = nullptr;

 private:
  std::string ReadNonBlank(const char* section, const char* key, const char* default_value) const;
  // IniFile::ReadInteger, but `default_value` for a number too large for its
  // 32 bits instead of the number wrapped.
  int ReadNumber(const char* section, const char* key, int default_value) const;

  std::string home_;  // with a trailing "/"
  IniFile ini_;
  std::atomic<int64_t> connected_since_ms_{0};
  mutable std::mutex mu_;
  std::string pending_keys_path_;        // Guarded by mu_.
  std::map<std::string, int> refusals_;  // Guarded by mu_.
};

}  // namespace velt

#endif  // VELT_SERVICE_CONFIG_LOCAL_DS_INFO_H_
