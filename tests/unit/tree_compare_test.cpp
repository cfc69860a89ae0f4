// The content check an install makes before it leaves a copy alone, on real trees: each
// way a copy can differ from its model, and what does not count as a difference. Also the
// look at who holds a lock, from the kernel's own table.
#include "platform/files/tree_compare.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/processes/lock_probe.h"
#include "support/testing.h"

using namespace hv::testing;
namespace fs = std::filesystem;

namespace {

// Builds the tree the tests below copy and then alter: a large executable, an empty file, a deeply
// nested one, a relative link and a folder with nothing in it. The cases in
// ACopyIsJudgedFileByFile reach these items by path, so a path renamed here must be renamed there
// too.
void makeModel(const std::string& top) {
  writeFile(top + "/Contents/Info.plist", "<plist>1.4.0</plist>");
  // 3 MiB of 'x' plus three bytes makes 3,145,731 bytes, so a reader working in 1 MiB pieces still
  // has a short last piece to compare.
  writeFile(top + "/Contents/MacOS/Halvik", std::string(3 << 20, 'x') + "end");
  ::chmod((top + "/Contents/MacOS/Halvik").c_str(), 0755);
  writeFile(top + "/Contents/Resources/empty", "");
  writeFile(top + "/Contents/Resources/deep/a/b/c.txt", "deep");
  fs::create_symlink("MacOS/Halvik", top + "/Contents/link");
  // An empty folder holds no file whose absence could give its loss away; only comparing the
  // folders themselves shows it.
  makeDirs(top + "/Contents/Frameworks");
}

TEST(TreeCompare, ACopyIsJudgedFileByFile) {
  // `change` gets the top of a fresh copy and alters it in place; `same` is the answer sameTree
  // must then give.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    bool same;
  };
  const std::vector<Case> cases = {
      {"an exact copy", [](const std::string&) {}, true},
      {"one byte changed at the end of a big file",
       [](const std::string& c) {
         std::string data = readFile(c + "/Contents/MacOS/Halvik");
         // The last byte goes from 'd' to 'E' and the size stays the same, so a check of sizes
         // alone would miss it.
         data.back() = 'E';
         writeFile(c + "/Contents/MacOS/Halvik", data);
       },
       false},
      {"a file cut short",
       [](const std::string& c) { fs::resize_file(c + "/Contents/MacOS/Halvik", 10); }, false},
      {"a file missing",
       [](const std::string& c) { fs::remove(c + "/Contents/Resources/deep/a/b/c.txt"); }, false},
      {"the executable deleted",
       [](const std::string& c) { fs::remove(c + "/Contents/MacOS/Halvik"); }, false},
      {"a folder missing", [](const std::string& c) { fs::remove_all(c + "/Contents/Frameworks"); },
       false},
      {"a link pointing elsewhere",
       [](const std::string& c) {
         fs::remove(c + "/Contents/link");
         fs::create_symlink("MacOS/Other", c + "/Contents/link");
       },
       false},
      {"a file where a link was",
       [](const std::string& c) {
         fs::remove(c + "/Contents/link");
         // The file holds the very text the link stored, 12 bytes either way, so what differs is
         // the kind of item.
         writeFile(c + "/Contents/link", "MacOS/Halvik");
       },
       false},
      {"something more in the copy",
       [](const std::string& c) { writeFile(c + "/Contents/extra", "x"); }, false},
      {"a folder more in the copy",
       [](const std::string& c) { makeDirs(c + "/Contents/Plugins"); }, false},
      {"an empty file given content",
       [](const std::string& c) { writeFile(c + "/Contents/Resources/empty", "x"); }, false},
      {"the program without its execute bit",
       [](const std::string& c) {
         // Takes 0755 to 0655: group and others may still execute, so asking whether any execute
         // bit is set would not notice.
         fs::permissions(c + "/Contents/MacOS/Halvik", fs::perms::owner_exec,
                         fs::perm_options::remove);
       },
       false},
      {"a file made writable by everyone",
       [](const std::string& c) { ::chmod((c + "/Contents/Info.plist").c_str(), 0666); }, false},
      {"a folder made writable by everyone",
       [](const std::string& c) { ::chmod((c + "/Contents/MacOS").c_str(), 0777); }, false},
      {"the same bytes and modes at another time",
       [](const std::string& c) {
         fs::last_write_time(c + "/Contents/Info.plist",
                             fs::file_time_type::min() + std::chrono::hours(1));
       },
       true},
  };
  TempDir dir;
  const std::string model = dir / "Model.app";
  makeModel(model);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string copy = dir / "Copy.app";
    // All cases share one path, so what the last one changed must go first; fs::copy would also
    // report an error on files already there.
    fs::remove_all(copy);
    // Without copy_symlinks the link would arrive as a regular file, and even the untouched copy
    // would differ from the model.
    fs::copy(model, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    c.change(copy);
    EXPECT_EQ(hv::platform::sameTree(model, copy), c.same);
  }
  // The copy's top is judged as every item below it.
  {
    const std::string copy = dir / "Copy.app";
    fs::remove_all(copy);
    fs::copy(model, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    ASSERT_EQ(::chmod(copy.c_str(), 0777), 0);
    EXPECT_FALSE(hv::platform::sameTree(model, copy));
  }
  // A missing tree on either side is answered with false.
  EXPECT_FALSE(hv::platform::sameTree(model, dir / "Nowhere.app"));
  EXPECT_FALSE(hv::platform::sameTree(dir / "Nowhere.app", model));
}

// Each item must belong to the account asked about: one item of another account's is
// enough for no match.
TEST(TreeCompare, AnItemOfAnotherAccountIsNoMatch) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: no item can be given to another account";
  TempDir dir;
  const std::string model = dir / "Model.app";
  makeModel(model);
  const std::string copy = dir / "Copy.app";
  fs::copy(model, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // The third argument is the account that must own the items; root made both trees, so 0 matches.
  EXPECT_TRUE(hv::platform::sameTree(model, copy, 0u));
  ASSERT_EQ(::lchown((copy + "/Contents/Resources/deep/a/b/c.txt").c_str(), 65534, 65534), 0);
  EXPECT_FALSE(hv::platform::sameTree(model, copy, 0u));
  // With no account named, ownership doesn't count, and bytes and modes are still equal.
  EXPECT_TRUE(hv::platform::sameTree(model, copy));
  // The one file given away does belong to 65534, but the rest are still root's, so this fails
  // too.
  EXPECT_FALSE(hv::platform::sameTree(model, copy, 65534u));
}

TEST(TreeCompare, AFileThatCantBeReadIsNoMatch) {
  TempDir dir;
  const std::string model = dir / "Model.app";
  makeModel(model);
  const std::string copy = dir / "Copy.app";
  fs::copy(model, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  ASSERT_EQ(::chmod((copy + "/Contents/Info.plist").c_str(), 0), 0);
  // Root can read a file whatever its mode, so the comparison runs as an unprivileged account. A
  // true answer from the callable comes back as status 0.
  std::optional<int> judged = asNobody([&] { return !hv::platform::sameTree(model, copy); });
  if (!judged) GTEST_SKIP() << "not root: the check can't run as another account";
  EXPECT_EQ(*judged, 0);
}

TEST(LockProbe, TheHolderOfAnFlockIsSeenWithoutTakingIt) {
  TempDir dir;
  const std::string path = dir / "lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // The file is open here but not locked: an open descriptor alone makes no holder.
  EXPECT_FALSE(hv::platform::flockHolder(path).has_value());
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(hv::platform::flockHolder(path), static_cast<int32_t>(::getpid()));
  // Looking took nothing: another open description still can't have it.
  int other = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  // An flock belongs to the open file description, not the process, so a second open is refused
  // even within this same process.
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
  ::flock(fd, LOCK_UN);
  EXPECT_FALSE(hv::platform::flockHolder(path).has_value());
  ::close(fd);
  EXPECT_FALSE(hv::platform::flockHolder(dir / "missing").has_value());
}

TEST(LockProbe, TheTableIsReadLineByLine) {
  // Laid out as /proc/locks: the fifth column is the holder's pid, then the device's major and
  // minor in hex and the inode in decimal. A line with "->" is a waiter, not a holder.
  const std::string table =
      "1: POSIX  ADVISORY  WRITE 11 fe:00:42 0 EOF\n"
      "2: FLOCK  ADVISORY  WRITE 22 fe:01:42 0 EOF\n"
      "3: FLOCK  ADVISORY  WRITE 33 fe:00:42 0 EOF\n"
      "3: -> FLOCK  ADVISORY  WRITE 44 fe:00:42 0 EOF\n"
      "garbage\n";
  EXPECT_EQ(hv::platform::flockHolderIn(table, 0xfe, 0, 42), 33);
  // The same inode number on another device is another file.
  EXPECT_EQ(hv::platform::flockHolderIn(table, 0xfe, 1, 42), 22);
  EXPECT_FALSE(hv::platform::flockHolderIn(table, 0xfe, 0, 43).has_value());
  EXPECT_FALSE(hv::platform::flockHolderIn("", 0xfe, 0, 42).has_value());
}

}  // namespace
