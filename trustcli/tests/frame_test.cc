// The client frame through libtrustcli.so's exports: settings, the context
// and session handles, the store layout, the debug log, the time texts and
// the code texts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "platform/files.h"
#include "testing/scoped_env.h"
#include "trustcli/tests/pki_world.h"
#include "trustcli/tests/trustcli_library.h"

namespace velt::trustcli::testing {
namespace {

// All tests share one PKI world built once for the suite, with the participant "desk" under "100".
class AClientFrame : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new PkiWorld;
    world_->Participant("desk", "100");
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  // Installs the desk key before each test, since a test may wipe it with a refused key or let it
  // be forgotten when its last context goes.
  void SetUp() override { UseKey("desk"); }
  static void UseKey(const std::string& name) {
    const Bytes key = world_->Key(name);
    // The provider opens a container only under the name it was made with.
    const std::string container = name == "desk" ? "veltca-100" : "veltca-" + name;
    ASSERT_EQ(Trust().setKeyParam(container.c_str(), key.data(), static_cast<uint32_t>(key.size())),
              0);
  }
  static std::string LogPath() { return world_->home() + "/Logs/trustcli/InitClient.log"; }
  static bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  }
  static PkiWorld* world_;
};

PkiWorld* AClientFrame::world_ = nullptr;

TEST_F(AClientFrame, ChecksItsHandlesAndKeyLengths) {
  const TrustApi& t = Trust();
  ClientContext* context = nullptr;
  // A null out-pointer gives 301 and a pointer to a null handle gives 385, for contexts and
  // sessions alike.
  EXPECT_EQ(t.InitClient(25, "desk", nullptr, nullptr, 0, nullptr), 301);
  EXPECT_EQ(t.DeinitClient(nullptr), 301);
  EXPECT_EQ(t.DeinitClient(&context), 385);
  CryptSession* session = nullptr;
  EXPECT_EQ(t.InitCrypt(nullptr, nullptr, &session), 385);
  EXPECT_EQ(t.DeinitCrypt(nullptr), 301);
  EXPECT_EQ(t.DeinitCrypt(&session), 385);

  const Bytes key = world_->Key("desk");
  struct Case {
    const char* what;
    size_t length;
    int set;
    int init;
  } cases[] = {
      {"31 bytes are too few", 31, 0, 338},
      // The container buffer holds 2,112 bytes: a longer key is refused
      // whole and the kept one is wiped, so nothing opens a cut container.
      {"2,113 bytes are too many", 2113, 338, 338},
      {"the whole container", key.size(), 0, 0},
  };
  // The cases depend on their order: each key is padded with 0x5A past the real key's bytes, the
  // 31-byte prefix is accepted but does not open, the 2,113-byte one is refused and wipes the kept
  // key, and the whole key restores it.
  for (const Case& c : cases) {
    Bytes bytes(c.length, 0x5A);
    std::memcpy(bytes.data(), key.data(), std::min(c.length, key.size()));
    EXPECT_EQ(t.setKeyParam("veltca-100", bytes.data(), static_cast<uint32_t>(bytes.size())), c.set)
        << c.what;
    EXPECT_EQ(t.InitClient(25, "desk", nullptr, nullptr, 0, &context), c.init) << c.what;
    // On success DeinitClient must null the caller's pointer; on failure InitClient must leave it
    // null.
    if (c.init == 0) {
      ASSERT_NE(context, nullptr);
      EXPECT_EQ(t.DeinitClient(&context), 0);
      EXPECT_EQ(context, nullptr);
    } else {
      EXPECT_EQ(context, nullptr) << c.what;
    }
  }
}

TEST_F(AClientFrame, ForgetsTheContainerKeyWithTheLastContext) {
  const TrustApi& t = Trust();
  ClientContext *first = nullptr, *second = nullptr, *third = nullptr;
  ASSERT_EQ(t.InitClient(25, "desk", nullptr, nullptr, 0, &first), 0);
  ASSERT_EQ(t.InitClient(25, "desk", nullptr, nullptr, 0, &second), 0);
  EXPECT_EQ(t.DeinitClient(&first), 0);
  // Still succeeds because `second` keeps the key alive after `first` is gone.
  ASSERT_EQ(t.InitClient(25, "desk", nullptr, nullptr, 0, &third), 0);
  EXPECT_EQ(t.DeinitClient(&third), 0);
  EXPECT_EQ(t.DeinitClient(&second), 0);
  // With the last context gone the key is forgotten, so a new context cannot open the container;
  // SetUp restores it for the next test.
  EXPECT_EQ(t.InitClient(25, "desk", nullptr, nullptr, 0, &first), 338);
}

TEST_F(AClientFrame, NamesItsContainerAndMedium) {
  const TrustApi& t = Trust();
  ClientContext* context = nullptr;
  ASSERT_EQ(t.InitClient(25, "desk", nullptr, nullptr, 0, &context), 0);
  char text[TRUSTCLI_TEXT_FIELD] = {};
  // Selector 1 names the container and 3 the medium as "0"; a null buffer is accepted, and
  // selector 5 is refused with 315.
  EXPECT_EQ(t.GetContainerNameEx(context, 1, text), 0);
  EXPECT_STREQ(text, "veltca-100");
  EXPECT_EQ(t.GetContainerNameEx(context, 3, text), 0);
  EXPECT_STREQ(text, "0");
  EXPECT_EQ(t.GetContainerNameEx(context, 1, nullptr), 0);
  EXPECT_EQ(t.GetContainerNameEx(context, 5, text), 315);
  EXPECT_EQ(t.GetContainerNameEx(nullptr, 1, text), 385);
  uint32_t alg_id = 0;
  EXPECT_EQ(t.getKeyAlgId(nullptr, &alg_id), 0);
  EXPECT_EQ(alg_id, 0xAA3Au);  // the key set of the container (11)
  EXPECT_EQ(t.DeinitClient(&context), 0);
}

// A store path of `length` bytes in folders of 50 characters.
std::string LongPath(const std::string& base, size_t length) {
  // E.g. base "b" and length 10: one pass appends "/" and 9 "p" characters, giving 11 bytes, cut
  // back to "b/pppppppp".
  std::string path = base;
  while (path.size() < length)
    path += "/" + std::string(std::min<size_t>(50, length - path.size()), 'p');
  return path.substr(0, length);
}

TEST_F(AClientFrame, DerivesItsFoldersFromTheStorePath) {
  const TrustApi& t = Trust();
  struct Case {
    const char* what;
    std::string path;
    int init;
  } cases[] = {
      {"a trailing separator", world_->At("layout-a") + "/", 0},
      // Longer than the 256-byte fields a fixed layout would copy into.
      {"a path of 300 bytes", LongPath(world_->At("long"), 300), 0},
      {"a path of 5,000 bytes", LongPath(world_->At("longer"), 5000), 315},
      {"a control character", world_->At("bad\nname"), 315},
  };
  // A trailing slash and 300 bytes open, while 5,000 bytes or a newline are refused with 315 and
  // leave no context.
  for (const Case& c : cases) {
    ClientContext* context = nullptr;
    ASSERT_EQ(t.InitClient(25, "desk", c.path.c_str(), nullptr, 0, &context), c.init) << c.what;
    if (c.init != 0) {
      EXPECT_EQ(context, nullptr);
      continue;
    }
    std::string root = c.path;
    // The trailing separator is dropped so folder paths are built without a doubled slash.
    if (root.back() == '/') root.pop_back();
    // An empty store has no root entry yet: reachable, but not a store.
    EXPECT_EQ(t.AccessStore(context), 360) << c.what;
    // InitClient alone must make ROOT; CA, LOCAL and MY are checked only after InitCrypt.
    EXPECT_TRUE(Exists(root + "/ROOT")) << c.what;
    CryptSession* session = nullptr;
    EXPECT_EQ(t.InitCrypt(context, nullptr, &session), 0) << c.what;
    for (const char* folder : {"CA", "LOCAL", "MY"}) {
      EXPECT_TRUE(Exists(root + "/" + folder)) << c.what << " " << folder;
    }
    // The trailing slash must not produce a nested ROOT below an empty segment.
    EXPECT_FALSE(Exists(root + "//ROOT/ROOT"));
    EXPECT_EQ(t.setVerifyLevel(session, 0), 0);
    EXPECT_EQ(t.DeinitCrypt(&session), 0);
    EXPECT_EQ(session, nullptr);
    EXPECT_EQ(t.DeinitClient(&context), 0);
    // Deinitialising the only context forgets the key, so it is set again for the next case.
    UseKey("desk");
  }
  // A store with its root entry answers.
  world_->Fill("", "");
  ClientContext* context = nullptr;
  ASSERT_EQ(t.InitClient(25, "desk", world_->StorePath().c_str(), nullptr, 0, &context), 0);
  EXPECT_EQ(t.AccessStore(context), 0);
  EXPECT_EQ(t.DeinitClient(&context), 0);
  UseKey("desk");
  // A one-character path derives nothing.
  ASSERT_EQ(t.InitClient(25, "desk", "x", nullptr, 0, &context), 0);
  // The path opens, but no usable store comes of it, so AccessStore fails with some nonzero code.
  EXPECT_NE(t.AccessStore(context), 0);
  EXPECT_EQ(t.DeinitClient(&context), 0);
}

TEST_F(AClientFrame, LogsIntoTheHomesLogFolderOnlyWhenItsFileExists) {
  const TrustApi& t = Trust();
  ClientContext* context = nullptr;
  // No log file exists yet, so nothing may be written, neither under the home nor in the working
  // folder.
  ASSERT_EQ(t.InitClient(25, "desk", nullptr, "C=KZ;", 0, &context), 0);
  EXPECT_EQ(t.DeinitClient(&context), 0);
  EXPECT_FALSE(Exists(LogPath()));
  EXPECT_FALSE(Exists("InitClient.log"));

  MakeDirectories(world_->home() + "/Logs/trustcli");
  // An existing, empty log file switches logging on; the newline in the DName below must come out
  // escaped as \x0A inside one line.
  WriteFileAtomically(LogPath(), std::string(), 0640);
  UseKey("desk");
  ASSERT_EQ(t.InitClient(25, "desk", nullptr, "C=KZ;\nforged line", 0, &context), 0);
  EXPECT_EQ(t.DeinitClient(&context), 0);
  const std::string log = ReadFile(LogPath());
  ::unlink(LogPath().c_str());
  // The log must start with the thread id.
  EXPECT_EQ(log.rfind("thid=", 0), 0u) << log;
  EXPECT_NE(log.find("Begin...storePath=(null), DName=C=KZ;\\x0Aforged line\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("\nforged"), std::string::npos);
  // The key container's bytes are a secret: only its length is written.
  EXPECT_NE(log.find("containerKey length="), std::string::npos);
  EXPECT_EQ(log.find("containerKey="), std::string::npos);
  // The debug lock file goes into the log folder as well, never the working folder.
  EXPECT_TRUE(Exists(world_->home() + "/Logs/trustcli/debug_lock.txt"));
  EXPECT_FALSE(Exists("debug_lock.txt"));
}

// The provider's session key cache is one switch for the process: the
// first context turns it on, and only the last one to go turns it off.
TEST_F(AClientFrame, KeepsTheSessionCacheWhileAnyContextLives) {
  const TrustApi& t = Trust();
  MakeDirectories(world_->home() + "/Logs/trustcli");
  WriteFileAtomically(LogPath(), std::string(), 0640);
  ClientContext *first = nullptr, *second = nullptr;
  ASSERT_EQ(t.InitClient(25, "desk", nullptr, nullptr, 0, &first), 0);
  ASSERT_EQ(t.InitClient(25, "desk", nullptr, nullptr, 0, &second), 0);
  EXPECT_EQ(t.DeinitClient(&first), 0);
  // The log is read after each DeinitClient to see which one switches the cache off.
  const std::string after_first = ReadFile(LogPath());
  EXPECT_EQ(t.DeinitClient(&second), 0);
  const std::string after_both = ReadFile(LogPath());
  ::unlink(LogPath().c_str());
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    // Searching again from at + 1 counts every occurrence, overlapping ones included.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(after_first, "session key cache on"), 1u);
  EXPECT_EQ(count(after_first, "session key cache off"), 0u);
  EXPECT_EQ(count(after_both, "session key cache off"), 1u);
}

TEST_F(AClientFrame, WritesTimesIntoTheCallersBuffer) {
  const TrustApi& t = Trust();
  ::velt::testing::ScopedEnv tz("TZ", "<+06>-6");
  ::tzset();
  char local[TRUSTCLI_LOCAL_TIME_FIELD], gmt[TRUSTCLI_GMT_TIME_FIELD];
  // Taking the time before and after brackets the calls, so a second rolling over between them
  // still matches one of the two.
  const time_t before = std::time(nullptr);
  // Both calls return the caller's buffer on success.
  ASSERT_EQ(t.GetTimeLocal(local, sizeof local), local);
  ASSERT_EQ(t.GetTimeGMT(gmt, sizeof gmt), gmt);
  const time_t after = std::time(nullptr);
  auto expect = [](time_t when, const char* format, bool is_local) {
    std::tm tm{};
    if (is_local) {
      ::localtime_r(&when, &tm);
    } else {
      ::gmtime_r(&when, &tm);
    }
    char text[32];
    std::strftime(text, sizeof text, format, &tm);
    return std::string(text);
  };
  EXPECT_TRUE(local == expect(before, "%Y%m%d%H%M%S+0600", true) ||
              local == expect(after, "%Y%m%d%H%M%S+0600", true))
      << local;
  EXPECT_TRUE(gmt == expect(before, "%Y%m%d%H%M%SZ", false) ||
              gmt == expect(after, "%Y%m%d%H%M%SZ", false))
      << gmt;
  // A buffer one byte short of the field size, or a null buffer, yields nullptr.
  EXPECT_EQ(t.GetTimeLocal(local, TRUSTCLI_LOCAL_TIME_FIELD - 1), nullptr);
  EXPECT_EQ(t.GetTimeGMT(nullptr, 64), nullptr);
}

TEST_F(AClientFrame, GivesEachThreadItsOwnErrorText) {
  const TrustApi& t = Trust();
  // `mine` must still hold 301's text after another thread fetched 385's, so each thread has its
  // own text buffer.
  const char* mine = t.GetErrorString(301);
  std::string other;
  std::thread([&] { other = t.GetErrorString(385); }).join();
  EXPECT_STREQ(mine, "Параметр не должен быть равным NULL.");
  EXPECT_EQ(other, "Библиотека не была загружена или проинициализирована.");
  EXPECT_STREQ(t.GetErrorString(399), "Ошибка системного вызова (критические секции и др).");
  EXPECT_STREQ(t.GetErrorString(300),
               "Неизвестная или системная ошибка. Обращайтесь к разработчикам.");
  // These mode queries all report 0, and getContainersName overwrites the count 7 with 0 even with
  // no output array.
  EXPECT_EQ(t.IsRegistryLib(), 0);
  EXPECT_EQ(t.IsOnlineMode(), 0);
  EXPECT_EQ(t.IsArbitrLib(), 0);
  uint32_t count = 7;
  EXPECT_EQ(t.getContainersName(&count, nullptr), 0);
  EXPECT_EQ(count, 0u);
  // setInversed returns the value it was given.
  EXPECT_EQ(t.setInversed(1), 1);
  EXPECT_EQ(t.setInversed(0), 0);
}

}  // namespace
}  // namespace velt::trustcli::testing
