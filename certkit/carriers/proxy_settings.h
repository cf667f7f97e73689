// The proxy settings of the TCP carrier, as the store keeps them for it:
// the proxy kind, where it is, the credentials it may ask for, and which
// targets are reached without it. A plain value; the checks are stateless
// and thread-safe.
#ifndef VELT_CERTKIT_CARRIERS_PROXY_SETTINGS_H_
#define VELT_CERTKIT_CARRIERS_PROXY_SETTINGS_H_

#include <cstddef>
#include <string>

namespace velt::certkit::carriers {

struct ProxySettings {
  // 0 none, 1 HTTP CONNECT, 2 SOCKS 4 (4A for names), 3 SOCKS 5. 4 is
  // accepted by CheckProxySettings but names no proxy the carrier speaks: a
  // connection through it fails as a proxy step that cannot start.
  int type = 0;
  std::string host;
  std::string port;  // decimal text
  std::string user;
  std::string password;  // a secret: never logged
  // Targets reached without the proxy: entries split at blanks and ';', each
  // may begin or end with '*'.
  std::string direct_hosts;
  // Sends "localhost" and "127.0.0.1" through the proxy too.
  bool local_through_proxy = false;
  // Hands the target name to the proxy instead of resolving it here.
  bool remote_resolve = false;
};

inline constexpr int kProxyTypeNone = 0;
inline constexpr int kProxyTypeHttp = 1;
inline constexpr int kProxyTypeSocks4 = 2;
inline constexpr int kProxyTypeSocks5 = 3;

// Sizes the settings may have.
inline constexpr size_t kMaxProxyHost = 259;
inline constexpr size_t kMaxProxyCredential = 128;  // user name, password
inline constexpr size_t kMaxDirectHosts = 256;
// The code of settings refused.
inline constexpr int kBadProxySettings = 24;

// 0 when the settings may be used; kBadProxySettings when the type is
// outside 0..4, a proxy is named without a host, or a text is longer than
// its size above (refused rather than cut, so that a cut password never
// fails authentication in a way nobody can explain).
int CheckProxySettings(const ProxySettings& settings);

}  // namespace velt::certkit::carriers

#endif  // VELT_CERTKIT_CARRIERS_PROXY_SETTINGS_H_
