// veltdir writes its log in the home's Logs folder, as the service does.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/files.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace velt {
namespace {

// Concatenates the text of every ".log" file directly in `folder`. The error_code form of the
// iterator means a folder that does not exist yet gives an empty string rather than an exception,
// so the wait below can poll before the server has made its log.
std::string LogText(const std::string& folder) {
  std::string text;
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(folder, ec))
    if (f.path().extension() == ".log") text += ReadFile(f.path().string());
  return text;
}

// Starts veltdir with a home folder given through VELT_HOME and expects its log under
// <home>/Logs/veltdir.
TEST(VeltdirsLog, LiesInTheHomesLogsFolder) {
  velt::testing::TempDir home;
  velt::testing::ChildProcess server(
      VELTDIR_PATH, {"--root", home / "store", "--base", "certs", "--socket", home / "dir.sock"},
      {{"VELT_HOME", home.path() + "/"}}, home / "veltdir.out");
  const std::string logs = home / "Logs/veltdir";
  // The server must first log its listening line. After SIGTERM it must exit within two seconds
  // and log "Stopped".
  ASSERT_TRUE(velt::testing::WaitUntil([&] {
    return LogText(logs).find("listening on " + home / "dir.sock") != std::string::npos;
  })) << LogText(logs);
  server.Signal(SIGTERM);
  ASSERT_TRUE(server.Wait(std::chrono::seconds(2)));
  EXPECT_NE(LogText(logs).find("Stopped"), std::string::npos);
}

}  // namespace
}  // namespace velt
