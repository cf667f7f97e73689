#include "platform/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace velt {
namespace {

class ARegistry : public ::testing::Test {
 protected:
  std::string Hive(std::string_view root) { return dir_ / (std::string(root) + ".hive"); }

  testing::TempDir dir_;
  testing::ScopedEnv registry_env_{"VELT_REGISTRY", dir_.path()};
};

TEST_F(ARegistry, RoundTripsValuesOfEveryKind) {
  RegistryKey key(RegistryRoot::kLocalMachine, "Software\\Orvalis\\Karst CSP");
  EXPECT_FALSE(key.Exists());
  EXPECT_FALSE(key.GetValue("Image Path").has_value());
  std::vector<uint8_t> bytes = {0, 1, 0xFE, 0xFF};
  key.SetString("Image Path", "/usr/lib/velt/libcryptprov.so");
  key.SetDword("Type", 25);
  key.SetDword("Max", 0xFFFFFFFFu);
  key.SetBinary("Seed", bytes);
  key.SetBinary("Nothing", {});
  key.SetString("", "default value");
  EXPECT_TRUE(key.Exists());
  EXPECT_EQ(key.GetString("Image Path"), "/usr/lib/velt/libcryptprov.so");
  EXPECT_EQ(key.GetDword("Type"), 25u);
  EXPECT_EQ(key.GetDword("Max"), 0xFFFFFFFFu);
  EXPECT_EQ(key.GetBinary("Seed"), bytes);
  EXPECT_EQ(key.GetBinary("Nothing"), std::vector<uint8_t>{});
  EXPECT_EQ(key.GetString(""), "default value");
  // A typed read of another kind is absent; GetValue shows the kind.
  EXPECT_FALSE(key.GetString("Type").has_value());
  EXPECT_FALSE(key.GetDword("Seed").has_value());
  EXPECT_EQ(key.GetValue("Type"), RegistryValue::Dword(25));
  // Replacing changes the kind too.
  key.SetString("Type", "25");
  EXPECT_EQ(key.GetValue("Type"), RegistryValue::String("25"));
}

TEST_F(ARegistry, KeepsEveryByteOfStringsAndBinaries) {
  std::string all_chars;
  std::vector<uint8_t> all_bytes;
  for (int b = 0; b < 256; ++b) {
    all_chars += static_cast<char>(b);
    all_bytes.push_back(static_cast<uint8_t>(b));
  }
  std::string odd_names[] = {all_chars, "\"quoted\" 100% \xD0\x9A\xD0\xB0\xD1\x80\xD1\x81\xD1\x82",
                             "\xE2\x82", "tab\there"};
  RegistryKey key(RegistryRoot::kCurrentUser, "Bytes\\" + std::string("\xD0\x9A\x25\x01", 4));
  key.SetBinary("all", all_bytes);
  for (const std::string& s : odd_names) key.SetString(s, s);
  EXPECT_EQ(key.GetBinary("all"), all_bytes);
  for (const std::string& s : odd_names) EXPECT_EQ(key.GetString(s), s);
  EXPECT_EQ(RegistryKey(RegistryRoot::kCurrentUser, "").SubKey("bytes").SubKeyNames(),
            std::vector<std::string>{std::string("\xD0\x9A\x25\x01", 4)});
  // Valid UTF-8 stays readable in the file; the broken sequence is escaped.
  std::string text = ReadFile(Hive("HKEY_CURRENT_USER"));
  EXPECT_NE(text.find("\xD0\x9A\xD0\xB0"), std::string::npos);
  EXPECT_NE(text.find("%E2%82"), std::string::npos);
}

TEST_F(ARegistry, IgnoresCaseOfKeysAndValueNamesButKeepsTheirSpelling) {
  RegistryKey::FromFullPath("HKEY_CLASSES_ROOT\\CLSID\\{ABC}\\InprocServer32")
      .SetString("ThreadingModel", "Apartment");
  RegistryKey other = RegistryKey::FromFullPath("hkcr\\clsid\\{abc}\\INPROCSERVER32");
  EXPECT_TRUE(other.Exists());
  EXPECT_EQ(other.GetString("threadingmodel"), "Apartment");
  other.SetString("THREADINGMODEL", "Both");
  EXPECT_EQ(other.ValueNames(), std::vector<std::string>{"ThreadingModel"});
  EXPECT_EQ(other.GetString("ThreadingModel"), "Both");
  EXPECT_EQ(RegistryKey(RegistryRoot::kClassesRoot, "clsid").SubKeyNames(),
            std::vector<std::string>{"{ABC}"});
  EXPECT_EQ(other.FullPath(), "HKEY_CLASSES_ROOT\\clsid\\{abc}\\INPROCSERVER32");
}

TEST_F(ARegistry, EnumeratesSubkeysSortedAndValuesInOrderOfCreation) {
  RegistryKey key(RegistryRoot::kLocalMachine, "\\List\\");
  for (const char* name : {"beta", "Alpha", "gamma", "Delta"}) key.SubKey(name).Create();
  key.SubKey("beta\\deeper").Create();
  for (const char* name : {"z", "a", "M"}) key.SetDword(name, 1);
  EXPECT_EQ(key.SubKeyNames(), (std::vector<std::string>{"Alpha", "beta", "Delta", "gamma"}));
  EXPECT_EQ(key.ValueNames(), (std::vector<std::string>{"z", "a", "M"}));
  EXPECT_TRUE(key.DeleteValue("A"));
  EXPECT_FALSE(key.DeleteValue("a"));
  EXPECT_EQ(key.ValueNames(), (std::vector<std::string>{"z", "M"}));
  EXPECT_TRUE(RegistryKey(RegistryRoot::kLocalMachine, "Absent").SubKeyNames().empty());
}

TEST_F(ARegistry, DeletesAKeyWithItsWholeSubtree) {
  RegistryKey clsid(RegistryRoot::kClassesRoot, "CLSID\\{X}");
  clsid.SetString("", "class");
  clsid.SubKey("InprocServer32").SetString("", "lib.so");
  clsid.SubKey("ProgID\\Deep\\Deeper").Create();
  RegistryKey sibling(RegistryRoot::kClassesRoot, "CLSID\\{Y}");
  sibling.SetString("", "kept");
  EXPECT_TRUE(RegistryKey(RegistryRoot::kClassesRoot, "clsid\\{x}").Delete());
  EXPECT_FALSE(clsid.Exists());
  EXPECT_FALSE(clsid.SubKey("ProgID\\Deep").Exists());
  EXPECT_EQ(sibling.GetString(""), "kept");
  EXPECT_FALSE(clsid.Delete());
  EXPECT_THROW(RegistryKey(RegistryRoot::kClassesRoot, "").Delete(), Error);
}

TEST_F(ARegistry, FollowsVeltRegistryOnEveryCall) {
  RegistryKey key(RegistryRoot::kLocalMachine, "K");
  key.SetDword("v", 7);
  EXPECT_TRUE(FileExists(Hive("HKEY_LOCAL_MACHINE")));
  EXPECT_FALSE(FileExists(Hive("HKEY_CLASSES_ROOT")));
  testing::TempDir other;
  ::setenv("VELT_REGISTRY", (other / "nested/reg").c_str(), 1);
  EXPECT_EQ(RegistryHivePath(RegistryRoot::kLocalMachine),
            other / "nested/reg/HKEY_LOCAL_MACHINE.hive");
  EXPECT_FALSE(key.Exists());
  key.SetDword("v", 8);  // creates the directory
  EXPECT_EQ(key.GetDword("v"), 8u);
  ::setenv("VELT_REGISTRY", dir_.path().c_str(), 1);
  EXPECT_EQ(key.GetDword("v"), 7u);
  ::unsetenv("VELT_REGISTRY");
  EXPECT_EQ(RegistryDirectory(), "/etc/velt/registry");
}

TEST_F(ARegistry, WritesTheDocumentedTextForm) {
  RegistryKey key(RegistryRoot::kClassesRoot, "CLSID\\{B}\\InprocServer32");
  key.SetString("", "lib \"x\" 100%");
  key.SetDword("Flags", 42);
  key.SetBinary("Seed", std::vector<uint8_t>{0x00, 0xAB, 0x10});
  key.SetBinary("None", {});
  RegistryKey(RegistryRoot::kClassesRoot, "a").Create();
  EXPECT_EQ(ReadFile(Hive("HKEY_CLASSES_ROOT")),
            "velt-registry 1\n"
            "key \"\"\n"
            "key \"a\"\n"
            "key \"CLSID\"\n"
            "key \"CLSID\\{B}\"\n"
            "key \"CLSID\\{B}\\InprocServer32\"\n"
            "value \"\" string \"lib %22x%22 100%25\"\n"
            "value \"Flags\" dword 0x0000002A\n"
            "value \"Seed\" binary 00AB10\n"
            "value \"None\" binary -\n");
}

TEST_F(ARegistry, ReadsAHandWrittenHive) {
  WriteFileAtomically(Hive("HKEY_LOCAL_MACHINE"),
                      std::string_view("velt-registry 1\n"
                                       "# written by hand\n"
                                       "\n"
                                       "key \"Software\\Orvalis\\Karst CSP\"\n"
                                       "value \"Type\" dword 0x0000001a\n"
                                       "value \"Image Path\" string \"/opt/x%2Fy.so\"\n"
                                       "value \"Seed\" binary ff00"));
  RegistryKey key(RegistryRoot::kLocalMachine, "software\\orvalis\\karst csp");
  EXPECT_EQ(key.GetDword("type"), 26u);
  EXPECT_EQ(key.GetString("Image Path"), "/opt/x/y.so");
  EXPECT_EQ(key.GetBinary("Seed"), (std::vector<uint8_t>{0xFF, 0x00}));
  EXPECT_TRUE(RegistryKey(RegistryRoot::kLocalMachine, "Software").Exists());
}

TEST_F(ARegistry, RefusesAMalformedHiveNamingTheLine) {
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"velt-registry 2\n", "unknown version"},
      {"velt-registry 1\nvalue \"a\" dword 0x00000001\n", "value before any key"},
      {"velt-registry 1\nkey \"a\"\nvalue \"a\" dword 0x0000001\n", "dword of 7 digits"},
      {"velt-registry 1\nkey \"a\"\nvalue \"a\" dword 0x000000011\n", "dword of 9 digits"},
      {"velt-registry 1\nkey \"a\"\nvalue \"a\" string \"x\" \n", "text after the value"},
      {"velt-registry 1\nkey \"a\"\nvalue \"a\" string \"x%G1\"\n", "bad escape"},
      {"velt-registry 1\nkey \"a\"\nvalue \"a\" string \"x\ty\"\n", "raw control byte"},
      {"velt-registry 1\nkey \"a\"\nvalue \"a\" string \"\xC0\xAF\"\n", "overlong UTF-8"},
      {"velt-registry 1\nkey \"a\"\nvalue \"a\" string \"open\n", "unterminated quote"},
      {"velt-registry 1\nkey \"a\"\nvalue \"a\" number 1\n", "unknown kind"},
      {"velt-registry 1\nkey \"a\"\nvalue \"a\" binary 0\n", "odd hex digit"},
      {"velt-registry 1\nkey \"a\\\\b\"\n", "empty name in a path"},
      {"velt-registry 1\nkey \"a\"\nkey \"A\"\n", "key listed twice"},
      {"velt-registry 1\nkey \"a\"\nvalue \"v\" binary -\nvalue \"V\" binary -\n",
       "value listed twice"},
      {"velt-registry 1\nkey  \"a\"\n", "two blanks"},
      {"velt-registry 1\r\nkey \"a\"\r\n", "CR LF line ends"},
  };
  RegistryKey key(RegistryRoot::kLocalMachine, "a");
  for (const auto& c : cases) {
    WriteFileAtomically(Hive("HKEY_LOCAL_MACHINE"), std::string_view(c.text));
    try {
      key.Exists();
      ADD_FAILURE() << "accepted: " << c.why;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("HKEY_LOCAL_MACHINE.hive line "), std::string::npos)
          << c.why << ": " << e.what();
    }
  }
}

TEST_F(ARegistry, RefusesPathsWithEmptyNamesOrNoRoot) {
  EXPECT_THROW(RegistryKey(RegistryRoot::kLocalMachine, "a\\\\b"), Error);
  EXPECT_THROW(RegistryKey::FromFullPath("HKEY_NOWHERE\\a"), Error);
  EXPECT_EQ(RegistryKey::FromFullPath("HKLM").path(), "");
  EXPECT_EQ(RegistryKey::FromFullPath("\\HKCU\\a\\b\\").path(), "a\\b");
}

TEST_F(ARegistry, LosesNoUpdateOfConcurrentWriters) {
  constexpr int kThreads = 4;
  constexpr int kValues = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      RegistryKey key(RegistryRoot::kLocalMachine, "Shared\\T" + std::to_string(t % 2));
      for (int v = 0; v < kValues; ++v) key.SetDword("v" + std::to_string(t * 100 + v), v);
    });
  }
  for (auto& th : threads) th.join();
  size_t total = 0;
  for (const char* k : {"Shared\\T0", "Shared\\T1"}) {
    total += RegistryKey(RegistryRoot::kLocalMachine, k).ValueNames().size();
  }
  EXPECT_EQ(total, static_cast<size_t>(kThreads * kValues));
}

}  // namespace
}  // namespace velt
