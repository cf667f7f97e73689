// The systemd unit shipped beside veltdir: its command line is one veltdir
// takes, and it keeps the service unit's confinement.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/ini_file.h"
#include "tools/veltdir/dir_options.h"

namespace velt {
namespace {

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

TEST(TheVeltdirUnit, StartsVeltdirWithACommandLineItTakes) {
  const IniFile unit(VELTDIR_UNIT_PATH);
  auto words = Words(unit.ReadString("Service", "ExecStart", ""));
  ASSERT_FALSE(words.empty());
  EXPECT_EQ(words.front(), "/usr/bin/veltdir");
  words.erase(words.begin());
  const TDirOptions options = ParseDirOptions(words);
  EXPECT_FALSE(options.socket.empty());
  EXPECT_FALSE(options.tcp);  // TCP only when asked for
  // The socket lies in the folder systemd makes for it.
  EXPECT_EQ(
      options.socket.rfind("/run/" + unit.ReadString("Service", "RuntimeDirectory", "") + "/", 0),
      0u);
  // The store and the log (in the home) are inside what the unit may write.
  const std::string writable = unit.ReadString("Service", "ReadWritePaths", "");
  EXPECT_EQ(options.root.rfind(writable, 0), 0u);
  EXPECT_NE(unit.ReadString("Service", "Environment", "").find("VELT_HOME=" + writable),
            std::string::npos);
}

TEST(TheVeltdirUnit, KeepsTheServicesConfinement) {
  const IniFile unit(VELTDIR_UNIT_PATH);
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, std::string>>{{"UMask", "0027"},
                                                        {"NoNewPrivileges", "yes"},
                                                        {"PrivateTmp", "yes"},
                                                        {"ProtectSystem", "strict"},
                                                        {"ProtectHome", "yes"},
                                                        {"KillSignal", "SIGTERM"},
                                                        {"User", "velt"}}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(unit.ReadString("Service", key, ""), value);
  }
  EXPECT_GE(unit.ReadInteger("Service", "TimeoutStopSec", 0), 2);
}

}  // namespace
}  // namespace velt
