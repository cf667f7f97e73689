// The fault-injecting file system itself: after a power cut the tree holds
// exactly what fsyncs of files and of directories made durable.
#include "testing/fault_injection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "platform/files.h"
#include "testing/temp_dir.h"

namespace velt::testing {
namespace {

// Relative path -> contents of every file under `root`; a directory is
// listed as "<dir>".
using Tree = std::map<std::string, std::string>;

Tree TreeOf(const std::string& root) {
  Tree tree;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    std::string rel = std::filesystem::relative(e.path(), root).string();
    tree[rel] = e.is_directory() ? "<dir>" : ReadFile(e.path().string());
  }
  return tree;
}

void Lay(const std::string& root, const Tree& tree) {
  for (const auto& [rel, data] : tree) {
    if (data == "<dir>")
      MakeDirectories(root + "/" + rel);
    else
      WriteFileAtomically(root + "/" + rel, data);
  }
}

// Writes `data` as the whole of `path` through `fs`; fsyncs it when `sync`.
void Write(FileSystem& fs, const std::string& path, std::string_view data, bool sync) {
  UniqueFd file = fs.Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_TRUE(file) << path;
  ASSERT_TRUE(fs.WriteAll(file, AsBytes(data)));
  if (sync) {
    ASSERT_TRUE(fs.Sync(file));
  }
}

struct Case {
  const char* what;
  Tree before;
  std::function<void(FileSystem& fs, const std::string& root)> act;
  Tree after;
};

TEST(AFaultInjectionFileSystem, KeepsAfterAPowerCutOnlyWhatFsyncsMadeDurable) {
  const Case cases[] = {
      {"a new file without any fsync is lost",
       {},
       [](FileSystem& fs, const std::string& r) { Write(fs, r + "/f", "data", false); },
       {}},
      {"a synced new file is lost without an fsync of its directory",
       {},
       [](FileSystem& fs, const std::string& r) { Write(fs, r + "/f", "data", true); },
       {}},
      {"a new file synced and named durably stays",
       {},
       [](FileSystem& fs, const std::string& r) {
         Write(fs, r + "/f", "data", true);
         SyncDirectory(r, fs);
       },
       {{"f", "data"}}},
      {"a durable name of a file never synced holds nothing",
       {},
       [](FileSystem& fs, const std::string& r) {
         Write(fs, r + "/f", "data", false);
         SyncDirectory(r, fs);
       },
       {{"f", ""}}},
      {"bytes written after the last fsync are dropped",
       {{"f", "old"}},
       [](FileSystem& fs, const std::string& r) { Write(fs, r + "/f", "new", false); },
       {{"f", "old"}}},
      {"bytes synced in place stay",
       {{"f", "old"}},
       [](FileSystem& fs, const std::string& r) { Write(fs, r + "/f", "new", true); },
       {{"f", "new"}}},
      {"a rename without an fsync of the directory is undone",
       {{"a", "A"}, {"b", "B"}},
       [](FileSystem& fs, const std::string& r) { ASSERT_TRUE(fs.Rename(r + "/a", r + "/b")); },
       {{"a", "A"}, {"b", "B"}}},
      {"a renamed file keeps the bytes it was synced with",
       {{"b", "B"}},
       [](FileSystem& fs, const std::string& r) {
         Write(fs, r + "/a", "A", true);
         ASSERT_TRUE(fs.Rename(r + "/a", r + "/b"));
         SyncDirectory(r, fs);
       },
       {{"b", "A"}}},
      {"a removal without an fsync of the directory is undone",
       {{"f", "F"}},
       [](FileSystem& fs, const std::string& r) { ASSERT_TRUE(fs.Unlink(r + "/f")); },
       {{"f", "F"}}},
      {"a removal and an fsync of the directory are durable",
       {{"f", "F"}},
       [](FileSystem& fs, const std::string& r) {
         ASSERT_TRUE(fs.Unlink(r + "/f"));
         SyncDirectory(r, fs);
       },
       {}},
      {"a new directory is lost, contents and all, without an fsync of its parent",
       {},
       [](FileSystem& fs, const std::string& r) {
         ASSERT_TRUE(fs.MakeDirectory(r + "/d", 0750));
         Write(fs, r + "/d/f", "data", true);
         SyncDirectory(r + "/d", fs);
       },
       {}},
      {"a new directory synced in its parent stays with what it synced",
       {},
       [](FileSystem& fs, const std::string& r) {
         ASSERT_TRUE(fs.MakeDirectory(r + "/d", 0750));
         Write(fs, r + "/d/f", "data", true);
         SyncDirectory(r + "/d", fs);
         SyncDirectory(r, fs);
       },
       {{"d", "<dir>"}, {"d/f", "data"}}},
      {"a removed directory comes back as its last fsync left it",
       {{"d", "<dir>"}, {"d/f", "F"}, {"d/g", "G"}},
       [](FileSystem& fs, const std::string& r) {
         ASSERT_TRUE(fs.Unlink(r + "/d/f"));
         SyncDirectory(r + "/d", fs);
         ASSERT_TRUE(fs.Unlink(r + "/d/g"));
         ASSERT_TRUE(fs.RemoveDirectory(r + "/d"));
       },
       {{"d", "<dir>"}, {"d/g", "G"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Lay(dir.path(), c.before);
    FaultInjectionFileSystem fs(dir.path());
    c.act(fs, dir.path());
    fs.PowerCut();
    EXPECT_EQ(TreeOf(dir.path()), c.after) << fs.OperationsText();
    // What survived is durable now: a second cut changes nothing.
    fs.PowerCut();
    EXPECT_EQ(TreeOf(dir.path()), c.after);
  }
}

TEST(AFaultInjectionFileSystem, RestoresTheLastWriteTimeOfTheLastFsync) {
  TempDir dir;
  FaultInjectionFileSystem fs(dir.path());
  UniqueFd file = fs.Open(dir / "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_TRUE(fs.WriteAll(file, AsBytes("data")));
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 123456789}};
  ASSERT_EQ(::futimens(file.get(), times), 0);
  ASSERT_TRUE(fs.Sync(file));
  SyncDirectory(dir.path(), fs);
  ASSERT_TRUE(fs.WriteAt(file, 4, AsBytes("more")));
  file.reset();
  fs.PowerCut();
  struct stat st;
  ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(ReadFile(dir / "f"), "data");
}

TEST(AFaultInjectionFileSystem, RecordsEveryCallInOrder) {
  TempDir dir;
  FaultInjectionFileSystem fs(dir.path());
  WriteFileAtomically(dir / "f", std::string_view("x"), 0644, fs);
  ASSERT_TRUE(fs.MakeDirectory(dir / "d", 0750));
  ASSERT_TRUE(fs.RemoveDirectory(dir / "d"));
  EXPECT_FALSE(fs.Unlink(dir / "none"));
  fs.PowerCut();
  std::vector<std::string> ops = fs.Operations();
  ASSERT_EQ(ops.size(), 9u) << fs.OperationsText();
  const std::string tmp = ops[0].substr(std::string("create ").size());
  EXPECT_EQ(ops[0], "create " + tmp);
  EXPECT_TRUE(tmp.starts_with("f.tmp.")) << tmp;
  EXPECT_EQ(ops[1], "write " + tmp);
  EXPECT_EQ(ops[2], "sync " + tmp);
  EXPECT_EQ(ops[3], "rename " + tmp + " f");
  EXPECT_EQ(ops[4], "syncdir .");
  EXPECT_EQ(ops[5], "mkdir d");
  EXPECT_EQ(ops[6], "rmdir d");
  EXPECT_EQ(ops[7], "unlink none failed");
  EXPECT_EQ(ops[8], "power cut");
}

}  // namespace
}  // namespace velt::testing
