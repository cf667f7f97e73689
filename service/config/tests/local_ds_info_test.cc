/*
 * Exercises TLocalDSInfo over a DS3.ini file in a temporary directory. Each test writes the file
 * directly or through setters and then reads back through the accessors, which see the file as it
 * is at each call rather than a copy taken earlier. The cases pin the built-in defaults, how blank
 * and malformed values fall back, how CheckValues names entries whose reading differs from their
 * text, and when the connection timestamp is reported.
 */
#include "service/config/local_ds_info.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "testing/temp_dir.h"

namespace velt {
namespace {

// info_ is declared after dir_ because members are built in declaration order, so it receives the
// path of a directory that already exists.
class LocalDSInfoTest : public ::testing::Test {
 protected:
  // Replaces the whole file, so each call discards every section written before.
  void WriteIni(const std::string& text) { WriteFileAtomically(dir_ / "DS3.ini", text); }
  testing::TempDir dir_;
  TLocalDSInfo info_{dir_.path()};
};

TEST_F(LocalDSInfoTest, DefaultsWithoutAFile) {
  EXPECT_EQ(info_.NodeAddr(), "");
  EXPECT_EQ(info_.NodeDNSName(), TLocalDSInfo::kDefaultNodeDNSName);
  EXPECT_EQ(info_.NodeHost(), TLocalDSInfo::kDefaultNodeDNSName);
  EXPECT_EQ(info_.NodePort(), 9993);
  EXPECT_EQ(info_.NodeName(), "C=KZ;O=ORBEX3;CN=CENTRALNODE");
  EXPECT_EQ(info_.DSName(), "C=KZ;O=ORBEX3;CN=DEFAULT_CLIENT");
  EXPECT_EQ(info_.ProxyAddr(), "127.0.0.1");
  EXPECT_EQ(info_.ProxyPort(), 3128);
  EXPECT_FALSE(info_.UseProxy());
  EXPECT_FALSE(info_.AutoConnect());
  EXPECT_EQ(info_.StorageType(), 1);
  EXPECT_FALSE(info_.ShowDlgNotSentMessages());
  EXPECT_EQ(info_.KeysPath(), "");
  EXPECT_EQ(info_.CryptoSrvName(), "C=KZ;O=ORBEX3;CN=CRYPTOSRV");
  EXPECT_EQ(info_.CryptoSrvAppName(), "VOR");
  EXPECT_EQ(info_.CryptoSrvAppSession(), "FromBeyond");
  EXPECT_FALSE(info_.ChangeCertificate());
  // The directory-derived paths follow the configuration directory: LogRoot ends in a slash and
  // CACertDir does not.
  EXPECT_EQ(info_.CACertDir(), dir_.path() + "/CACert");
  EXPECT_EQ(info_.LogRoot(), dir_.path() + "/Logs/");
}

// A NodeDNSName that is present but empty differs from an absent one: present-but-empty makes
// NodeHost use NodeAddr, while an absent key keeps the default DNS name even with an address set.
TEST_F(LocalDSInfoTest, PresentButEmptyDnsNameSelectsTheAddress) {
  WriteIni("[Connection]\nNodeAddr=10.1.2.3\nNodeDNSName=\n");
  EXPECT_EQ(info_.NodeDNSName(), "");
  EXPECT_EQ(info_.NodeHost(), "10.1.2.3");
  WriteIni("[Connection]\nNodeAddr=10.1.2.3\n");
  EXPECT_EQ(info_.NodeHost(), TLocalDSInfo::kDefaultNodeDNSName);
  WriteIni("[Connection]\nNodeAddr=10.1.2.3\nNodeDNSName=node.example\n");
  EXPECT_EQ(info_.NodeHost(), "node.example");
}

// Names made only of spaces or tabs count as unset: the accessors return the defaults and
// DSNameSet stays false until a real name is stored.
TEST_F(LocalDSInfoTest, BlankNamesGiveTheDefaults) {
  EXPECT_FALSE(info_.DSNameSet());
  WriteIni("[Connection]\nNodeName=   \nDSName=\t \n");
  EXPECT_EQ(info_.NodeName(), "C=KZ;O=ORBEX3;CN=CENTRALNODE");
  EXPECT_EQ(info_.DSName(), "C=KZ;O=ORBEX3;CN=DEFAULT_CLIENT");
  EXPECT_FALSE(info_.DSNameSet());
  info_.SetDSName("C=KZ;O=BANK;CN=CLIENT1");
  EXPECT_EQ(info_.DSName(), "C=KZ;O=BANK;CN=CLIENT1");
  EXPECT_TRUE(info_.DSNameSet());
}

// A non-empty path gains a trailing separator of the kind it already uses, a backslash for the
// drive-letter path and a slash for the POSIX one; an empty path stays empty.
TEST_F(LocalDSInfoTest, KeysPathGainsATrailingSeparator) {
  struct Case {
    const char* stored;
    const char* read;
  } cases[] = {{"", ""},
               {"C:\\Keys", "C:\\Keys\\"},
               {"C:\\Keys\\", "C:\\Keys\\"},
               {"/var/lib/velt/keys", "/var/lib/velt/keys/"},
               {"/var/lib/velt/keys/", "/var/lib/velt/keys/"}};
  for (const auto& c : cases) {
    info_.SetKeysPath(c.stored);
    EXPECT_EQ(info_.KeysPath(), c.read) << c.stored;
  }
}

// The second instance over the same directory plays another writer. info_ must see its port and
// AutoConnect, while ChangeCertificate, which that writer did not touch, keeps info_'s earlier
// write.
TEST_F(LocalDSInfoTest, EveryReadSeesTheFileAsItIsNow) {
  info_.SetNodePort(7000);
  info_.SetAutoConnect(true);
  info_.SetChangeCertificate(true);
  EXPECT_EQ(info_.NodePort(), 7000);
  // Another writer (the console) changes the file behind our back.
  TLocalDSInfo other(dir_.path());
  other.SetNodePort(7001);
  other.SetAutoConnect(false);
  EXPECT_EQ(info_.NodePort(), 7001);
  EXPECT_FALSE(info_.AutoConnect());
  EXPECT_TRUE(info_.ChangeCertificate());
  std::string text = ReadFile(dir_ / "DS3.ini");
  EXPECT_NE(text.find("ChangeCertificate=1"), std::string::npos);
}

// Each expected BadValue holds section, key, raw text and how the value is read instead; an empty
// list means every value reads as written. The second half shows that CheckValues only reports:
// the accessors still return the same readings, for example ProxyPort=12ab reads 12 and the
// out-of-range 65536 comes back unchanged.
TEST_F(LocalDSInfoTest, ValuesReadOtherwiseThanWrittenAreNamedAndStillReadTheSame) {
  using Bad = TLocalDSInfo::BadValue;
  struct Case {
    const char* ini;
    std::vector<Bad> bad;
  } cases[] = {
      {"[Connection]\nNodePort=9000\nDSName=C=KZ;O=БАНК;CN=X\nUseProxy=1\n"
       "[Storage]\nStorageType=2\n[Cryptography]\nKeysPath=/k\n",
       {}},
      {"[Connection]\nNodePort=abc\n", {{"Connection", "NodePort", "abc", "9993"}}},
      {"[Connection]\nNodePort=12ab\n", {{"Connection", "NodePort", "12ab", "12"}}},
      {"[Connection]\nNodePort=70000\n",
       {{"Connection", "NodePort", "70000", "70000, вне 1..65535"}}},
      {"[Connection]\nProxyPort=\n", {{"Connection", "ProxyPort", "", "3128"}}},
      // Numbers past 32 bits would wrap (to port 1 here): the default stands.
      {"[Connection]\nNodePort=4294967297\n",
       {{"Connection", "NodePort", "4294967297", "9993, число вне 32 бит"}}},
      {"[Connection]\nProxyPort=-0x80000001\n",
       {{"Connection", "ProxyPort", "-0x80000001", "3128, число вне 32 бит"}}},
      {"[Storage]\nStorageType=99999999999999999999999\n",
       {{"Storage", "StorageType", "99999999999999999999999", "1, число вне 32 бит"}}},
      {"[Connection]\nAutoConnect=4294967296\n",
       {{"Connection", "AutoConnect", "4294967296", "0"}}},
      {"[Storage]\nStorageType=99\n",
       {{"Storage", "StorageType", "99", "99, хранилище не открывается"}}},
      {"[Connection]\nAutoConnect=yes\n", {{"Connection", "AutoConnect", "yes", "0"}}},
      {"[Connection]\nDSName=C=KZ;O=\xC1\xC0\xCD\xCA;CN=X\nNodeName=\xFF\n",
       {{"Connection", "NodeName", "\xFF", "как есть, не UTF-8"},
        {"Connection", "DSName", "C=KZ;O=\xC1\xC0\xCD\xCA;CN=X", "как есть, не UTF-8"}}},
  };
  for (const auto& c : cases) {
    WriteIni(c.ini);
    EXPECT_EQ(info_.CheckValues(), c.bad) << c.ini;
  }
  // The readers keep their rules.
  WriteIni("[Connection]\nNodePort=abc\nProxyPort=12ab\nDSName=\xFF\n[Storage]\nStorageType=99\n");
  EXPECT_EQ(info_.NodePort(), 9993);
  EXPECT_EQ(info_.ProxyPort(), 12);
  EXPECT_EQ(info_.DSName(), "\xFF");
  EXPECT_EQ(info_.StorageType(), 99);
  // 0x100000001 cut to 32 bits would be 1, so AutoConnect would read true; a value past 32 bits
  // keeps the default false instead.
  WriteIni("[Connection]\nNodePort=4294967297\nProxyPort=65536\nAutoConnect=0x100000001\n");
  EXPECT_EQ(info_.NodePort(), 9993);
  EXPECT_EQ(info_.ProxyPort(), 65536);
  EXPECT_FALSE(info_.AutoConnect());
}

// ConnectedSince reports the epoch, count 0, whenever ConnectionActive is false, also after
// MarkConnected once the flag is cleared by hand.
TEST_F(LocalDSInfoTest, ConnectedSinceOnlyWhileConnected) {
  EXPECT_EQ(info_.ConnectedSince().time_since_epoch().count(), 0);
  // Stepping one second back keeps the comparison from failing when the mark and now() fall in the
  // same clock tick.
  auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
  info_.MarkConnected();
  EXPECT_TRUE(info_.ConnectionActive);
  EXPECT_GT(info_.ConnectedSince(), before);
  info_.ConnectionActive = false;
  EXPECT_EQ(info_.ConnectedSince().time_since_epoch().count(), 0);
}

}  // namespace
}  // namespace velt
