/*
 * Tests the small system queries together with the service error text table and the host
 * command-line parsing. The time-zone tests change TZ for the whole process and restore it
 * afterwards. The copy test runs in a throwaway directory.
 */
#include "service/config/system_info.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/files.h"
#include "service/config/service_errors.h"
#include "service/service_host.h"
#include "testing/temp_dir.h"

namespace velt {
namespace {

TEST(ServiceErrorText, TableAndGaps) {
  EXPECT_EQ(ServiceErrorText(1000), "Неформализованная ошибка");
  EXPECT_EQ(ServiceErrorText(1030), "Не корректная идентификационная последовательность");
  EXPECT_EQ(ServiceErrorText(1034), "Не найден временный файл сообщения");
  int with_text = 0;
  // Counts the codes 1000..1034 that have text: 25 of the 35, the rest being gaps such as the ones
  // listed below.
  for (int code = 1000; code <= 1034; ++code) with_text += !ServiceErrorText(code).empty();
  EXPECT_EQ(with_text, 25);
  for (int code : {999, 1002, 1008, 1010, 1013, 1018, 1028, 1035}) {
    EXPECT_EQ(ServiceErrorText(code), "") << code;
  }
}

TEST(SystemInfo, VersionAndOsKind) {
  EXPECT_EQ(GetProgramVersion(), "3.0.0.1");
  EXPECT_EQ(GetOSKind(), 0);
  EXPECT_EQ(OSKindName(GetOSKind()), "Неопределено");
  EXPECT_EQ(OSKindName(7), "WINDOWS_XP");
  EXPECT_EQ(OSKindName(128 + 8), "WINDOWS_NETSRV");  // taken modulo 128
  // rfind at position 0 is a prefix test: the kernel text must start with the kernel name followed
  // by a space.
  EXPECT_EQ(GetServicePack().rfind("Linux ", 0), 0u);
}

TEST(SystemInfo, TimeZoneHoursFromBias) {
  struct Case {
    int bias, daylight_bias, hours;
  } cases[] = {{-360, 0, 6}, {210, 0, -3}, {-180, -60, 4}, {300, -60, -4}, {0, 0, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(TimeZoneHoursFromBias(c.bias, c.daylight_bias), c.hours) << c.bias;
}

TEST(SystemInfo, TimeZoneHoursOfTheLocalZone) {
  struct Case {
    const char* tz;
    int hours;
  } cases[] = {{"<+06>-6", 6}, {"<-0330>3:30", -3}, {"UTC0", 0}, {"EST5EDT,M3.2.0,M11.1.0", -4}};
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    // tzset must follow setenv so the C library rereads TZ before GetTimeZoneHours asks for the
    // zone.
    tzset();
    EXPECT_EQ(GetTimeZoneHours(), c.hours) << c.tz;
  }
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(SystemInfo, CopyDirectoryFilesCopiesFilesOnly) {
  testing::TempDir dir;
  EXPECT_EQ(CopyDirectoryFiles(dir / "missing", dir / "out"), 0);
  EXPECT_FALSE(DirectoryExists(dir / "out"));
  MakeDirectories(dir / "src/sub");
  WriteFileAtomically(dir / "src/a.cer", std::string_view("A"));
  WriteFileAtomically(dir / "src/b.crl", std::string_view("B"));
  // The target already exists and holds a stale a.cer, so the copy has to overwrite it; the sub
  // directory in src must not be carried over.
  MakeDirectories(dir / "out/x/y");
  WriteFileAtomically(dir / "out/x/y/a.cer", std::string_view("old"));
  EXPECT_EQ(CopyDirectoryFiles(dir / "src", dir / "out/x/y"), 0);
  EXPECT_EQ(ReadFile(dir / "out/x/y/a.cer"), "A");
  EXPECT_EQ(ReadFile(dir / "out/x/y/b.crl"), "B");
  EXPECT_FALSE(DirectoryExists(dir / "out/x/y/sub"));
}

TEST(HostCommand, SwitchesInAnyCaseAndPrefixAnythingElseIsAUsageError) {
  struct Case {
    std::vector<std::string> args;
    HostCommand want;
  } cases[] = {{{}, HostCommand::kRun},
               {{"/INSTALL"}, HostCommand::kInstall},
               {{"-install"}, HostCommand::kInstall},
               {{"\\Install"}, HostCommand::kInstall},
               {{"/UnInstall"}, HostCommand::kUninstall},
               {{"-uNiNsTaLl"}, HostCommand::kUninstall},
               {{"--help"}, HostCommand::kHelp},
               {{"-h"}, HostCommand::kHelp},
               {{"install"}, HostCommand::kBadUsage},
               {{"/installx"}, HostCommand::kBadUsage},
               {{"--HELP"}, HostCommand::kBadUsage},
               {{"-"}, HostCommand::kBadUsage},
               {{""}, HostCommand::kBadUsage},
               {{"--foo", "-UNINSTALL"}, HostCommand::kBadUsage},
               {{"/install", "/install"}, HostCommand::kBadUsage}};
  for (const auto& c : cases)
    EXPECT_EQ(ParseHostCommand(c.args), c.want) << (c.args.empty() ? "" : c.args.back());
}

}  // namespace
}  // namespace velt
