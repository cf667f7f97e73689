#include "platform/ini_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/unique_fd.h"
#include "testing/temp_dir.h"

namespace velt {
namespace {

class AnIniFile : public ::testing::Test {
 protected:
  void Put(std::string_view content) { WriteFileAtomically(path_, content); }
  std::string Contents() { return ReadFile(path_); }

  testing::TempDir dir_;
  std::string path_ = dir_ / "DS3.ini";
  IniFile ini_{path_};
};

constexpr std::string_view kSample =
    "; service settings\n"
    "Orphan=before any section\n"
    "[Connection]\n"
    "  NodeAddr =  10.0.0.1  \n"
    "NodeDNSName=\n"
    "NodePort=9993\n"
    "NodeName=\"C=KZ;O=ORBEX3;CN=CENTRALNODE\"\n"
    "Quoted='single'\n"
    "Half=\"open\n"
    "NodePort=1111\n"
    ";NodeAddr=commented out\n"
    "no equals sign here\n"
    "\n"
    "[ Storage ]\n"
    "StorageType=2\n"
    "[connection]\n"
    "Late=second section of the same name\n";

TEST_F(AnIniFile, ReadsValuesAsTheWindowsRoutinesDo) {
  Put(kSample);
  struct Case {
    const char* section;
    const char* key;
    const char* want;
    const char* why;
  } cases[] = {
      {"Connection", "NodeAddr", "10.0.0.1", "blanks around key and value are trimmed"},
      {"CONNECTION", "nodeaddr", "10.0.0.1", "names compare without case"},
      {"Connection", "NodeDNSName", "", "present but empty is empty, not the default"},
      {"Connection", "NodePort", "9993", "the first of two equal keys wins"},
      {"Connection", "NodeName", "C=KZ;O=ORBEX3;CN=CENTRALNODE", "enclosing quotes go"},
      {"Connection", "Quoted", "single", "single quotes go too"},
      {"Connection", "Half", "\"open", "an unmatched quote stays"},
      {"Connection", "Late", "dflt", "only the first section of a name is read"},
      {"Connection", ";NodeAddr", "dflt", "a comment is not a key"},
      {"Storage", "StorageType", "2", "blanks inside the brackets are trimmed"},
      {"Connection", "Orphan", "dflt", "keys before any section belong to none"},
      {"Nowhere", "NodeAddr", "dflt", "absent section"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ini_.ReadString(c.section, c.key, "dflt"), c.want) << c.why;
  }
  EXPECT_EQ(ini_.ReadString("Nowhere", "x", "trailing  \t"), "trailing");
}

TEST_F(AnIniFile, TellsPresentButEmptyFromAbsent) {
  Put(kSample);
  EXPECT_TRUE(ini_.ValueExists("connection", "NODEDNSNAME"));
  EXPECT_FALSE(ini_.ValueExists("Connection", "Absent"));
  EXPECT_FALSE(ini_.ValueExists("Connection", "no equals sign here"));
  EXPECT_TRUE(ini_.SectionExists("STORAGE"));
  EXPECT_FALSE(ini_.SectionExists("Cryptography"));
}

TEST_F(AnIniFile, ReadsIntegersFromTheirLeadingDigits) {
  struct Case {
    const char* value;
    int want;
  } cases[] = {
      {"42", 42},
      {"  -7  ", -7},
      {"+5", 5},
      {"12abc", 12},
      {"abc", 77},
      {"", 77},
      {"-", 77},
      {"0x1F", 31},
      {"0X1f", 31},
      {"-0x10", -16},
      {"0x", 0},
      {"0xg", 0},
      {"4294967295", -1},
      {"\"15\"", 15},
      {"1.5", 1},
      {"007", 7},
      {"2147483647", 2147483647},
  };
  for (const auto& c : cases) {
    Put(std::string("[S]\nK=") + c.value + "\n");
    EXPECT_EQ(ini_.ReadInteger("S", "K", 77), c.want) << "value \"" << c.value << "\"";
  }
  EXPECT_EQ(ini_.ReadInteger("S", "Absent", 77), 77);
}

TEST_F(AnIniFile, ReadsBooleansAsIntegers) {
  Put("[S]\nOn=1\nOff=0\nTwo=2\nWord=true\nEmpty=\n");
  EXPECT_TRUE(ini_.ReadBool("S", "On", false));
  EXPECT_FALSE(ini_.ReadBool("S", "Off", true));
  EXPECT_TRUE(ini_.ReadBool("S", "Two", false));
  EXPECT_TRUE(ini_.ReadBool("S", "Word", true));  // no digits: the default
  EXPECT_FALSE(ini_.ReadBool("S", "Word", false));
  EXPECT_TRUE(ini_.ReadBool("S", "Empty", true));
  EXPECT_FALSE(ini_.ReadBool("S", "Absent", false));
  ini_.WriteBool("S", "On", false);
  ini_.WriteBool("S", "New", true);
  EXPECT_EQ(ini_.ReadString("S", "On", ""), "0");
  EXPECT_EQ(ini_.ReadString("S", "New", ""), "1");
}

TEST_F(AnIniFile, ReadsAFreshValueOnEveryCall) {
  EXPECT_EQ(ini_.ReadString("S", "K", "none"), "none");  // missing file
  Put("[S]\nK=1\n");
  EXPECT_EQ(ini_.ReadString("S", "K", "none"), "1");
  Put("[S]\nK=2\n");
  EXPECT_EQ(ini_.ReadString("S", "K", "none"), "2");
}

// What a read keeps is used again only while the file is the same one:
// every way another program may change it is seen by the next read, a copy
// of the object included.
TEST_F(AnIniFile, SeesEveryKindOfChangeByAnotherWriter) {
  IniFile copy = ini_;
  struct Case {
    const char* what;
    std::function<void()> change;
    const char* value;
  };
  const Case kCases[] = {
      {"replaced by a rename", [&] { Put("[S]\nK=2\n"); }, "2"},
      {"rewritten in place, same size",
       [&] {
         UniqueFd fd = UniqueFd::Open(path_, O_WRONLY | O_TRUNC | O_CLOEXEC);
         ASSERT_TRUE(fd.WriteAll(AsBytes("[S]\nK=3\n")));
       },
       "3"},
      {"rewritten in place, same size, last-write time put back",
       [&] {
         struct stat before;
         ASSERT_EQ(::stat(path_.c_str(), &before), 0);
         UniqueFd fd = UniqueFd::Open(path_, O_WRONLY | O_CLOEXEC);
         ASSERT_TRUE(fd.WriteAll(AsBytes("[S]\nK=4\n")));
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::futimens(fd.get(), times), 0);
       },
       "4"},
      {"removed", [&] { std::filesystem::remove(path_); }, "none"},
      {"written by this object", [&] { ini_.WriteString("S", "K", "5"); }, "5"},
  };
  Put("[S]\nK=1\n");
  ASSERT_EQ(ini_.ReadString("S", "K", "none"), "1");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    c.change();
    EXPECT_EQ(ini_.ReadString("S", "K", "none"), c.value);
    EXPECT_EQ(copy.ReadString("S", "K", "none"), c.value);
    EXPECT_EQ(ini_.ReadString("S", "K", "none"), c.value) << "read again, unchanged";
  }
}

TEST_F(AnIniFile, WritesInPlaceKeepingEveryOtherLine) {
  Put("; head comment\r\n"
      "[Connection]\r\n"
      "  NodePort = 1 ; old\r\n"
      "; tail comment of Connection\r\n"
      "\r\n"
      "[Storage]\r\n"
      "StorageType=1\r\n"
      "\r\n");
  ini_.WriteInteger("connection", "NODEPORT", 9993);
  ini_.WriteString("Connection", "NodeAddr", "10.0.0.2");
  ini_.WriteString("Cryptography", "KeysPath", "/keys/");
  EXPECT_EQ(Contents(),
            "; head comment\r\n"
            "[Connection]\r\n"
            "  NodePort=9993\r\n"
            "; tail comment of Connection\r\n"
            "NodeAddr=10.0.0.2\r\n"
            "\r\n"
            "[Storage]\r\n"
            "StorageType=1\r\n"
            "\r\n"
            "[Cryptography]\r\n"
            "KeysPath=/keys/\r\n");
}

TEST_F(AnIniFile, KeepsTheLineEndStyleAndAMissingFinalLineEnd) {
  struct Case {
    const char* before;
    const char* after;
  } cases[] = {
      {"[A]\nx=1", "[A]\nx=1\ny=2\n"},
      {"[A]\r\nx=1", "[A]\r\nx=1\r\ny=2\r\n"},
      {"\xEF\xBB\xBF[A]\nx=1\n", "\xEF\xBB\xBF[A]\nx=1\ny=2\n"},
      {"", "[A]\ny=2\n"},
      {"[B]\r\n", "[B]\r\n\r\n[A]\r\ny=2\r\n"},
  };
  for (const auto& c : cases) {
    Put(c.before);
    ini_.WriteString("A", "y", "2");
    EXPECT_EQ(Contents(), c.after) << "before: " << c.before;
  }
}

TEST_F(AnIniFile, DeletesKeysAndErasesSections) {
  Put("[A]\nx=1\n; about y\ny=2\nX=3\n\n[B]\n; b\nz=1\n\n[C]\nw=1\n[b]\nq=1\n");
  ini_.DeleteKey("a", "X");
  EXPECT_EQ(Contents(), "[A]\n; about y\ny=2\n\n[B]\n; b\nz=1\n\n[C]\nw=1\n[b]\nq=1\n");
  ini_.EraseSection("B");
  EXPECT_EQ(Contents(), "[A]\n; about y\ny=2\n\n[C]\nw=1\n");
  std::string before = Contents();
  ini_.DeleteKey("A", "absent");
  ini_.DeleteKey("Absent", "y");
  ini_.EraseSection("Absent");
  EXPECT_EQ(Contents(), before);
}

TEST_F(AnIniFile, ListsSectionsAndKeysOnceInFileOrder) {
  Put(kSample);
  EXPECT_EQ(ini_.ReadSections(), (std::vector<std::string>{"Connection", "Storage"}));
  EXPECT_EQ(ini_.ReadSection("connection"),
            (std::vector<std::string>{"NodeAddr", "NodeDNSName", "NodePort", "NodeName", "Quoted",
                                      "Half"}));
  EXPECT_TRUE(ini_.ReadSection("Absent").empty());
}

TEST_F(AnIniFile, RefusesNamesAndValuesThatDoNotFitOnOneLine) {
  struct Case {
    const char* section;
    const char* key;
    const char* value;
    const char* why;
  } cases[] = {
      {"", "k", "v", "empty section"},
      {"a]b", "k", "v", "bracket ends the header early"},
      {"a\nb", "k", "v", "line break in a section"},
      {"S", "", "v", "empty key"},
      {"S", "a=b", "v", "equals sign in a key"},
      {"S", "[k", "v", "key that reads as a header"},
      {"S", ";k", "v", "key that reads as a comment"},
      {"S", "k", "a\r\nb", "line break in a value"},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(ini_.WriteString(c.section, c.key, c.value), Error) << c.why;
  }
  EXPECT_FALSE(FileExists(path_));
}

TEST_F(AnIniFile, ReplacesTheFileAtomicallyKeepingItsMode) {
  Put("[S]\nK=0\n");
  ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      if (!ini_.ValueExists("S", "K")) ++torn;
    }
  });
  for (int i = 1; i <= 200; ++i) ini_.WriteInteger("S", "K", i);
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(ini_.ReadInteger("S", "K", -1), 200);
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  for (auto& e : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().string().find(".tmp."), std::string::npos) << e.path();
  }
}

TEST_F(AnIniFile, LosesNoUpdateOfConcurrentWriterThreads) {
  constexpr int kThreads = 6;
  constexpr int kKeys = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      IniFile own(path_);  // one object per thread, as separate components hold
      for (int k = 0; k < kKeys; ++k) {
        own.WriteInteger("T" + std::to_string(t % 2), "K" + std::to_string(t * 100 + k), k);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeys; ++k) {
      EXPECT_EQ(
          ini_.ReadInteger("T" + std::to_string(t % 2), "K" + std::to_string(t * 100 + k), -1), k);
    }
  }
}

TEST_F(AnIniFile, LosesNoUpdateOfConcurrentWriterProcesses) {
  constexpr int kChildren = 3;
  constexpr int kKeys = 15;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int rc = 0;
      try {
        IniFile own(path_);
        for (int k = 0; k < kKeys; ++k) own.WriteInteger("P", "C" + std::to_string(c * 100 + k), k);
      } catch (...) {
        rc = 1;
      }
      ::_exit(rc);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(ini_.ReadSection("P").size(), static_cast<size_t>(kChildren * kKeys));
}

}  // namespace
}  // namespace velt
