#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/error.h"
#include "testing/temp_dir.h"

namespace velt {
namespace {

TEST(Files, AtomicWriteReplacesAndLeavesNoTemporary) {
  testing::TempDir dir;
  std::string path = dir / "a.txt";
  WriteFileAtomically(path, std::string_view("first"));
  WriteFileAtomically(path, std::string_view("second"));
  EXPECT_EQ(ReadFile(path), "second");
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(Files, MissingFileErrorNamesThePath) {
  testing::TempDir dir;
  EXPECT_FALSE(ReadFileIfExists(dir / "none").has_value());
  try {
    ReadFile(dir / "none");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ENOENT);
    EXPECT_NE(std::string(e.what()).find(dir / "none"), std::string::npos);
  }
}

TEST(Files, MakeDirectoriesCreatesTheWholePath) {
  testing::TempDir dir;
  MakeDirectories(dir / "a\\b/c/");
  EXPECT_TRUE(DirectoryExists(dir / "a/b/c"));
  MakeDirectories(dir / "a/b/c");  // existing is fine
}

TEST(Files, JoinPathTable) {
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  } cases[] = {
      {"/home", "DS3.ini", "/home/DS3.ini"},
      {"/home/", "/Logs\\system\\", "/home/Logs/system/"},
      {"/home/Logs/", "\\transin\\", "/home/Logs/transin/"},
      {"", "x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
}

TEST(Files, DirNameTable) {
  EXPECT_EQ(DirName("/a/b/c"), "/a/b");
  EXPECT_EQ(DirName("/a"), "/");
  EXPECT_EQ(DirName("c"), ".");
  EXPECT_EQ(DirName("a\\b"), "a");
}

}  // namespace
}  // namespace velt
