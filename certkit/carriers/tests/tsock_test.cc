// The TCP carrier: straight to veltdir, and through HTTP CONNECT, SOCKS 4
// and SOCKS 5 proxies of the test, with and without credentials, checked
// byte for byte; the direct-host rules; the proxies' error texts.
#include "certkit/carriers/tsock.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "certkit/carriers/direct_hosts.h"
#include "certkit/carriers/proxy_settings.h"
#include "certkit/carriers/socket_io.h"
#include "certkit/carriers/tests/test_proxies.h"
#include "certkit/carriers/tests/veltdir_process.h"
#include "certkit/directory/tldc.h"
#include "certkit/provider/library_log.h"
#include "common/base64.h"
#include "platform/files.h"
#include "testing/loopback.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace velt::certkit::carriers {
namespace {

using testing::RelayProxy;
using testing::ScriptedServer;
using testing::VeltdirProcess;

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<uint8_t> PortBytes(int port) {
  return {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xFF)};
}

ProxySettings Proxy(int type, int port, std::string user = {}, std::string password = {}) {
  ProxySettings s;
  s.type = type;
  s.host = "127.0.0.1";
  s.port = std::to_string(port);
  s.user = std::move(user);
  s.password = std::move(password);
  // The targets of these tests are on the loopback: through the proxy too.
  s.local_through_proxy = true;
  return s;
}

// Settings of the given kind and credentials; the rest as ProxySettings has them.
ProxySettings Settings(int type, std::string user = {}, std::string password = {},
                       bool remote_resolve = false) {
  ProxySettings s;
  s.type = type;
  s.user = std::move(user);
  s.password = std::move(password);
  s.remote_resolve = remote_resolve;
  return s;
}

// Each test writes its library logs into a home of its own.
class ATcpCarrier : public ::testing::Test {
 protected:
  std::string SockLog() const {
    return ReadFileIfExists(home_ / "Logs/certkit/lib_sock.log").value_or("");
  }
  velt::testing::TempDir home_;
  velt::testing::ScopedEnv env_{"VELT_HOME", home_.path()};
};

TEST_F(ATcpCarrier, CarriesTheDirectoryClientToVeltdirDirectly) {
  VeltdirProcess veltdir;
  ldap::TLDC client(std::make_unique<TSOCK>());
  testing::RunDirectoryRoundTrip(client, "127.0.0.1", veltdir.port_text(), "direct");
}

TEST_F(ATcpCarrier, RefusesBadTargetsWithTheirCodes) {
  const int closed = velt::testing::FreeLoopbackPort();
  struct Case {
    const char* why;
    std::string host;
    std::string port;
    int code;
  } const cases[] = {
      {"empty host", "", "389", kBadAddress},
      {"blank in host", "a b", "389", kBadAddress},
      {"CR LF in host", "a\r\nHost: x", "389", kBadAddress},
      {"host of 260 bytes", std::string(260, 'a'), "389", kBadAddress},
      {"port not a number", "127.0.0.1", "ldap", kBadPort},
      {"port 0", "127.0.0.1", "0", kBadPort},
      {"port beyond 65535", "127.0.0.1", "65536", kBadPort},
      {"name that does not resolve", "no-such-host.invalid", "389", kResolveFailed},
      {"nobody listening", "127.0.0.1", std::to_string(closed), kConnectFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TSOCK carrier;
    EXPECT_EQ(carrier.Connect(c.host, c.port, 5000), c.code);
    uint8_t byte = 0;
    EXPECT_EQ(carrier.ReadData(std::span(&byte, 1)), kNotConnected);
  }
  EXPECT_NE(SockLog().find("TSOCK : Error = -16 : 111"), std::string::npos) << SockLog();
}

TEST_F(ATcpCarrier, ClosesTheConnectionWhenAReadEndsEarly) {
  ScriptedServer server({ScriptedServer::Step{3, {0x30, 0x03}}});
  TSOCK carrier;
  ASSERT_EQ(carrier.Connect("127.0.0.1", std::to_string(server.port()), 5000), 0);
  ASSERT_EQ(carrier.WriteData(Bytes("abc")), 0);
  uint8_t two[2];
  ASSERT_EQ(carrier.ReadData(two), 0);
  EXPECT_EQ(two[0], 0x30);
  // The server keeps the connection but sends nothing more: the time limit.
  TSOCK quick;
  ScriptedServer silent({ScriptedServer::Step{1, {}}});
  ASSERT_EQ(quick.Connect("127.0.0.1", std::to_string(silent.port()), 200), 0);
  ASSERT_EQ(quick.WriteData(Bytes("x")), 0);
  EXPECT_EQ(quick.ReadData(two), kTimedOut);
  EXPECT_EQ(quick.ReadData(two), kNotConnected);
}

// --- Through proxies -------------------------------------------------------

struct ProxyCase {
  const char* name;
  RelayProxy::Kind kind;
  int type;
  std::string user;
  std::string password;
};

class ATcpCarrierThroughAProxy : public ATcpCarrier,
                                 public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(ATcpCarrierThroughAProxy, CarriesTheDirectoryClientToVeltdir) {
  const ProxyCase& c = GetParam();
  VeltdirProcess veltdir;
  RelayProxy proxy(c.kind, c.user, c.password);
  auto carrier = std::make_unique<TSOCK>();
  const ProxySettings settings = Proxy(c.type, proxy.port(), c.user, c.password);
  ASSERT_EQ(CheckProxySettings(settings), 0);
  carrier->SetProxy(settings);
  ldap::TLDC client(std::move(carrier));
  testing::RunDirectoryRoundTrip(client, "127.0.0.1", veltdir.port_text(), c.name);
  EXPECT_EQ(proxy.target(), "127.0.0.1");
  EXPECT_GE(proxy.served(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    EachProxy, ATcpCarrierThroughAProxy,
    ::testing::Values(
        ProxyCase{"Http", RelayProxy::kHttp, kProxyTypeHttp, "", ""},
        ProxyCase{"HttpWithCredentials", RelayProxy::kHttp, kProxyTypeHttp, "user", "pa:ss"},
        ProxyCase{"Socks4", RelayProxy::kSocks4, kProxyTypeSocks4, "", ""},
        ProxyCase{"Socks4WithUser", RelayProxy::kSocks4, kProxyTypeSocks4, "user", ""},
        ProxyCase{"Socks5", RelayProxy::kSocks5, kProxyTypeSocks5, "", ""},
        ProxyCase{"Socks5WithCredentials", RelayProxy::kSocks5, kProxyTypeSocks5, "user",
                  "secret"}),
    [](const auto& info) { return std::string(info.param.name); });

// What a carrier sends to a proxy, for a target port `target`.
struct HandshakeCase {
  const char* why;
  RelayProxy::Kind kind;
  ProxySettings settings;  // type, user, password, resolution
  std::string target;
  std::vector<uint8_t> (*expected)(int target_port);
};

TEST_F(ATcpCarrier, SendsEachProxyItsHandshakeByteForByte) {
  VeltdirProcess veltdir;
  const HandshakeCase cases[] = {
      {"HTTP without credentials: no authorization line, and the empty line", RelayProxy::kHttp,
       Settings(kProxyTypeHttp), "127.0.0.1",
       [](int p) {
         const std::string where = "127.0.0.1:" + std::to_string(p);
         return Bytes("CONNECT " + where + " HTTP/1.1\r\nHost: " + where + "\r\n\r\n");
       }},
      {"HTTP with credentials: Base64 of user:password, then the empty line", RelayProxy::kHttp,
       Settings(kProxyTypeHttp, "Aladdin", "open sesame"), "127.0.0.1",
       [](int p) {
         const std::string where = "127.0.0.1:" + std::to_string(p);
         return Bytes("CONNECT " + where + " HTTP/1.1\r\nHost: " + where +
                      "\r\nProxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
       }},
      {"HTTP with a password only", RelayProxy::kHttp, Settings(kProxyTypeHttp, "", "pw"),
       "127.0.0.1",
       [](int p) {
         const std::string where = "127.0.0.1:" + std::to_string(p);
         return Bytes("CONNECT " + where + " HTTP/1.1\r\nHost: " + where +
                      "\r\nProxy-Authorization: Basic OnB3\r\n\r\n");
       }},
      {"SOCKS 4: version, connect, port, address, user, 0", RelayProxy::kSocks4,
       Settings(kProxyTypeSocks4, "bob"), "127.0.0.1",
       [](int p) {
         return std::vector<uint8_t>{4, 1} + PortBytes(p) +
                std::vector<uint8_t>{127, 0, 0, 1, 'b', 'o', 'b', 0};
       }},
      {"SOCKS 4A: a name resolved by the proxy follows the user", RelayProxy::kSocks4,
       Settings(kProxyTypeSocks4, "", "", /*remote_resolve=*/true), "localhost",
       [](int p) {
         return std::vector<uint8_t>{4, 1} + PortBytes(p) + std::vector<uint8_t>{0, 0, 0, 1, 0} +
                Bytes("localhost") + std::vector<uint8_t>{0};
       }},
      {"SOCKS 5 without credentials: method none, IPv4 connect", RelayProxy::kSocks5,
       Settings(kProxyTypeSocks5), "127.0.0.1",
       [](int p) {
         return std::vector<uint8_t>{5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1} + PortBytes(p);
       }},
      {"SOCKS 5 with credentials: both methods, then RFC 1929 user and password",
       RelayProxy::kSocks5, Settings(kProxyTypeSocks5, "user", "secret"), "127.0.0.1",
       [](int p) {
         return std::vector<uint8_t>{5, 2, 0, 2, 1, 4} + Bytes("user") + std::vector<uint8_t>{6} +
                Bytes("secret") + std::vector<uint8_t>{5, 1, 0, 1, 127, 0, 0, 1} + PortBytes(p);
       }},
      {"SOCKS 5 with a name resolved by the proxy: address type 3", RelayProxy::kSocks5,
       Settings(kProxyTypeSocks5, "", "", /*remote_resolve=*/true), "localhost",
       [](int p) {
         return std::vector<uint8_t>{5, 1, 0, 5, 1, 0, 3, 9} + Bytes("localhost") + PortBytes(p);
       }},
  };
  for (const HandshakeCase& c : cases) {
    SCOPED_TRACE(c.why);
    RelayProxy proxy(c.kind, c.settings.user, c.settings.password);
    ProxySettings settings = c.settings;
    settings.host = "127.0.0.1";
    settings.port = std::to_string(proxy.port());
    settings.local_through_proxy = true;
    TSOCK carrier;
    carrier.SetProxy(settings);
    ASSERT_EQ(carrier.Connect(c.target, veltdir.port_text(), 5000), 0)
        << carrier.last_proxy_error();
    EXPECT_EQ(proxy.handshake(), c.expected(veltdir.port()));
    carrier.Disconnect();
  }
}

TEST_F(ATcpCarrier, KeepsProxyPasswordsOutOfItsLog) {
  VeltdirProcess veltdir;
  const std::string password = "Pw-never-logged";
  const std::string basic = Base64Encode(AsBytes("user:" + password));
  for (auto kind : {RelayProxy::kHttp, RelayProxy::kSocks5}) {
    const int type = kind == RelayProxy::kHttp ? kProxyTypeHttp : kProxyTypeSocks5;
    // Accepted once, refused once (the proxy wants another password).
    RelayProxy good(kind, "user", password);
    RelayProxy refusing(kind, "user", "other");
    for (RelayProxy* proxy : {&good, &refusing}) {
      TSOCK carrier;
      carrier.SetProxy(Proxy(type, proxy->port(), "user", password));
      const int code = carrier.Connect("127.0.0.1", veltdir.port_text(), 5000);
      EXPECT_EQ(code, proxy == &good ? 0 : TSOCK::kProxyFailed);
    }
  }
  const std::string log = SockLog();
  EXPECT_NE(log.find("Proxy error: "), std::string::npos) << log;
  EXPECT_NE(log.find("TSOCK : Proxy request = CONNECT 127.0.0.1:"), std::string::npos) << log;
  EXPECT_EQ(log.find(password), std::string::npos) << log;
  EXPECT_EQ(log.find(basic), std::string::npos) << log;
  EXPECT_EQ(log.find("Proxy-Authorization"), std::string::npos) << log;
}

// --- The direct-host rules -------------------------------------------------

TEST(DirectHosts, DecideWhichTargetsSkipTheProxy) {
  struct Case {
    const char* why;
    std::string list;
    bool local_through_proxy;
    std::string target;
    std::string dotted;
    bool direct;
  } const cases[] = {
      {"localhost is direct", "", false, "localhost", "127.0.0.1", true},
      {"LOCALHOST in any case", "", false, "LocalHost", "", true},
      {"127.0.0.1 is direct", "", false, "127.0.0.1", "127.0.0.1", true},
      {"unless local targets go through the proxy", "", true, "localhost", "127.0.0.1", false},
      {"127.0.0.1 through the proxy too", "", true, "127.0.0.1", "127.0.0.1", false},
      {"an empty list sends others through the proxy", "", false, "ldap.bank.kz", "", false},
      {"an exact name", "ldap.bank.kz", false, "ldap.bank.kz", "", true},
      {"names ignore case", "LDAP.Bank.KZ", false, "ldap.bank.kz", "", true},
      {"an exact name matches only itself", "ldap.bank.kz", false, "ldap2.bank.kz", "", false},
      {"a leading star and a domain suffix", "*.bank.kz", false, "ldap.bank.kz", "", true},
      {"the suffix must end the name", "*.bank.kz", false, "ldap.bank.kz.evil", "", false},
      {"a trailing star: an address prefix", "10.1.*", false, "ca", "10.1.2.3", true},
      {"an address prefix that does not match", "10.1.*", false, "ca", "10.10.2.3", false},
      {"the resolved address matches an exact entry", "192.0.2.7", false, "ca", "192.0.2.7", true},
      {"stars at both ends: a part of the name", "*bank*", false, "ldap.bank.kz", "", true},
      {"a star alone: everything", "*", false, "anything", "", true},
      {"entries split at blanks", "a.kz *.bank.kz", false, "x.bank.kz", "", true},
      {"entries split at ';'", "a.kz;*.bank.kz", false, "x.bank.kz", "", true},
      {"empty entries are skipped", " ; ;a.kz", false, "b.kz", "", false},
      {"a listed localhost with the flag set", "localhost", true, "localhost", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ProxySettings s = Proxy(kProxyTypeHttp, 8080);
    s.direct_hosts = c.list;
    s.local_through_proxy = c.local_through_proxy;
    EXPECT_EQ(ReachDirectly(s, c.target, c.dotted), c.direct);
  }
}

TEST_F(ATcpCarrier, ReachesADirectHostWithoutItsProxy) {
  VeltdirProcess veltdir;
  // The proxy port is closed: only a direct connection succeeds.
  ProxySettings s = Proxy(kProxyTypeSocks5, velt::testing::FreeLoopbackPort());
  s.local_through_proxy = false;
  TSOCK carrier;
  carrier.SetProxy(s);
  EXPECT_EQ(carrier.Connect("localhost", veltdir.port_text(), 5000), 0);
  s.local_through_proxy = true;
  carrier.SetProxy(s);
  EXPECT_EQ(carrier.Connect("localhost", veltdir.port_text(), 5000), TSOCK::kProxyNotStarted);
  s.direct_hosts = "*host";
  carrier.SetProxy(s);
  EXPECT_EQ(carrier.Connect("localhost", veltdir.port_text(), 5000), 0);
}

TEST(ProxySettingsCheck, AcceptsTypesZeroToFourWithAHost) {
  auto with = [](int type, std::string host, std::string user = {}, std::string password = {},
                 std::string direct = {}) {
    ProxySettings s = Settings(type, std::move(user), std::move(password));
    s.host = std::move(host);
    s.port = "80";
    s.direct_hosts = std::move(direct);
    return s;
  };
  struct Case {
    const char* why;
    ProxySettings s;
    int code;
  } const cases[] = {
      {"no proxy", with(0, ""), 0},
      {"HTTP", with(1, "proxy"), 0},
      {"SOCKS 4", with(2, "proxy"), 0},
      {"SOCKS 5", with(3, "proxy"), 0},
      {"type 4", with(4, "proxy"), 0},
      {"type 5", with(5, "proxy"), kBadProxySettings},
      {"type -1", with(-1, "proxy"), kBadProxySettings},
      {"a proxy without a host", with(1, ""), kBadProxySettings},
      {"a host of 259 bytes", with(1, std::string(259, 'h')), 0},
      {"a host of 260 bytes", with(1, std::string(260, 'h')), kBadProxySettings},
      {"a user of 128 bytes", with(1, "proxy", std::string(128, 'u')), 0},
      {"a user of 129 bytes", with(1, "proxy", std::string(129, 'u')), kBadProxySettings},
      {"a password of 129 bytes", with(1, "proxy", "u", std::string(129, 'p')), kBadProxySettings},
      {"a direct list of 256 bytes", with(1, "proxy", "u", "p", std::string(256, 'd')), 0},
      {"a direct list of 257 bytes", with(1, "proxy", "u", "p", std::string(257, 'd')),
       kBadProxySettings},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(CheckProxySettings(c.s), c.code);
  }
}

// --- Proxy error texts -----------------------------------------------------

struct ErrorCase {
  const char* why;
  int type;
  std::string user;
  std::vector<ScriptedServer::Step> script;
  int code;
  std::string text;
};

TEST_F(ATcpCarrier, ReportsEachProxyFailureWithItsText) {
  const size_t h = ScriptedServer::kHeader;
  using V = std::vector<uint8_t>;
  const ErrorCase cases[] = {
      {"HTTP: no HTTP answer",
       1,
       "",
       {{h, Bytes("SSH-2.0-x\r\n\r\n")}},
       32,
       "Proxy error: HTTP response was absent"},
      {"HTTP: a malformed version",
       1,
       "",
       {{h, Bytes("HTTP/x 200 OK\r\n\r\n")}},
       32,
       "Proxy error: HTTP response was absent"},
      {"HTTP: refused",
       1,
       "",
       {{h, Bytes("HTTP/1.1 403 Forbidden\r\nX: y\r\n\r\n")}},
       32,
       "Proxy error: HTTP/1.1 403 Forbidden"},
      {"HTTP: a control byte of the status is replaced",
       1,
       "",
       {{h, Bytes("HTTP/1.0 502 Bad\x1b[31m\r\n\r\n")}},
       32,
       "Proxy error: HTTP/1.0 502 Bad?[31m"},
      {"HTTP: closed before the header ends",
       1,
       "",
       {{h, Bytes("HTTP/1.1 200 OK\r\n"), /*close=*/true}},
       32,
       "Proxy error: the proxy closed the connection"},
      {"SOCKS 5: closed before the method",
       3,
       "",
       {{3, V{5}, /*close=*/true}},
       32,
       "Proxy error: the proxy closed the connection"},
      {"SOCKS 4: wrong version",
       2,
       "",
       {{9, V{4, 90, 0, 0, 0, 0, 0, 0}}},
       32,
       "Proxy error: SOCKS proxy responded with unexpected reply code version"},
      {"SOCKS 4: IDENTD wanted",
       2,
       "",
       {{9, V{0, 92, 0, 0, 0, 0, 0, 0}}},
       32,
       "Proxy error: SOCKS server wanted IDENTD on client"},
      {"SOCKS 4: IDENTD disagrees",
       2,
       "",
       {{9, V{0, 93, 0, 0, 0, 0, 0, 0}}},
       32,
       "Proxy error: Username and IDENTD on client don't agree"},
      {"SOCKS 4: refused",
       2,
       "",
       {{9, V{0, 91, 0, 0, 0, 0, 0, 0}}},
       32,
       "Proxy error: Error while communicating with proxy"},
      {"SOCKS 5: wrong version",
       3,
       "",
       {{3, V{4, 0}}},
       32,
       "Proxy error: SOCKS proxy returned unexpected version"},
      {"SOCKS 5: credentials chosen but not offered",
       3,
       "",
       {{3, V{5, 2}}},
       32,
       "Proxy error: Server chose username/password authentication but we didn't offer it!"},
      {"SOCKS 5: GSSAPI",
       3,
       "",
       {{3, V{5, 1}}},
       32,
       "Proxy error: We don't support GSSAPI authentication"},
      {"SOCKS 5: CHAP",
       3,
       "",
       {{3, V{5, 3}}},
       32,
       "Proxy error: Trying to handle a SOCKS5 CHAP request in telnet-only build"},
      {"SOCKS 5: no acceptable method",
       3,
       "",
       {{3, V{5, 0xFF}}},
       32,
       "Proxy error: SOCKS proxy did not accept our authentication"},
      {"SOCKS 5: sub-negotiation version",
       3,
       "u",
       {{4, V{5, 2}}, {5, V{5, 0}}},
       32,
       "Proxy error: SOCKS password subnegotiation contained wrong version number"},
      {"SOCKS 5: password refused",
       3,
       "u",
       {{4, V{5, 2}}, {5, V{1, 1}}},
       32,
       "Proxy error: SOCKS proxy refused password authentication"},
      {"SOCKS 5: connect reply version",
       3,
       "",
       {{3, V{5, 0}}, {10, V{4, 0, 0, 1, 0}}},
       32,
       "Proxy error: SOCKS proxy returned wrong version number"},
      {"SOCKS 5: IPv6 bound address",
       3,
       "",
       {{3, V{5, 0}}, {10, V{5, 0, 0, 4, 0}}},
       32,
       "Proxy error: SOCKS proxy returned unrecognised address format"},
      {"SOCKS 5: unknown reply code",
       3,
       "",
       {{3, V{5, 0}}, {10, V{5, 9, 0, 1, 0}}},
       32,
       "Proxy error: Unrecognised SOCKS error code 9"},
      {"HTTP: silent", 1, "", {{h, {}}}, 32, "Proxy error: no answer in time"},
      {"type 4 speaks no proxy", 4, "", {}, 31, "Proxy error: unexpected proxy error"},
  };
  static const char* const kReplyTexts[] = {
      "General SOCKS server failure", "Connection not allowed by ruleset",
      "Network unreachable",          "Host unreachable",
      "Connection refused",           "TTL expired",
      "Command not supported",        "Address type not supported"};
  std::vector<ErrorCase> all(std::begin(cases), std::end(cases));
  for (uint8_t code = 1; code <= 8; ++code) {
    all.push_back({kReplyTexts[code - 1],
                   3,
                   "",
                   {{3, V{5, 0}}, {10, V{5, code, 0, 1, 0}}},
                   32,
                   std::string("Proxy error: ") + kReplyTexts[code - 1]});
  }
  for (const ErrorCase& c : all) {
    SCOPED_TRACE(c.why);
    ScriptedServer proxy(c.script);
    TSOCK carrier;
    carrier.SetProxy(Proxy(c.type, proxy.port(), c.user));
    EXPECT_EQ(carrier.Connect("127.0.0.1", "389", 500), c.code);
    EXPECT_EQ(carrier.last_proxy_error(), c.text);
    EXPECT_NE(SockLog().find(c.text), std::string::npos);
  }
}

TEST_F(ATcpCarrier, RefusesAnEndlessProxyAnswerHeader) {
  // A header that never ends: refused at the bound, long before the time
  // limit of the connection.
  std::vector<uint8_t> endless = Bytes("HTTP/1.1 200 OK\r\n");
  while (endless.size() < 20 * 1024) endless = endless + Bytes("X-Padding: 0123456789abcdef\r\n");
  ScriptedServer proxy({{ScriptedServer::kHeader, endless}});
  TSOCK carrier;
  carrier.SetProxy(Proxy(kProxyTypeHttp, proxy.port()));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(carrier.Connect("127.0.0.1", "389", 60000), TSOCK::kProxyFailed);
  EXPECT_EQ(carrier.last_proxy_error(), "Proxy error: HTTP response header too long");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(ATcpCarrier, LeavesTheBytesAfterAProxyAnswerToTheProtocol) {
  using V = std::vector<uint8_t>;
  struct Case {
    const char* why;
    int type;
    std::vector<ScriptedServer::Step> script;
  } const cases[] = {
      {"HTTP", 1, {{ScriptedServer::kHeader, Bytes("HTTP/1.1 200 OK\r\n\r\nLDAP")}}},
      {"SOCKS 4", 2, {{9, V{0, 90, 1, 2, 3, 4, 5, 6, 'L', 'D', 'A', 'P'}}}},
      {"SOCKS 5, IPv4 bound address",
       3,
       {{3, V{5, 0}}, {10, V{5, 0, 0, 1, 1, 2, 3, 4, 5, 6, 'L', 'D', 'A', 'P'}}}},
      {"SOCKS 5, named bound address",
       3,
       {{3, V{5, 0}}, {10, V{5, 0, 0, 3, 3, 'a', 'b', 'c', 0, 1, 'L', 'D', 'A', 'P'}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ScriptedServer proxy(c.script);
    TSOCK carrier;
    carrier.SetProxy(Proxy(c.type, proxy.port()));
    ASSERT_EQ(carrier.Connect("127.0.0.1", "389", 5000), 0) << carrier.last_proxy_error();
    uint8_t first[4];
    ASSERT_EQ(carrier.ReadData(first), 0);
    EXPECT_EQ(std::string(first, first + 4), "LDAP");
  }
}

}  // namespace
}  // namespace velt::certkit::carriers
