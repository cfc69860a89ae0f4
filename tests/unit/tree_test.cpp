// Walking and deleting trees deeper than the descriptors a process may hold: every entry
// is seen, everything goes, a few descriptors suffice, and a tree moved during a walk
// ends it rather than leading it elsewhere.
#include "platform/files/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "main/location/location.h"
#include "main/uninstall/cleanup.h"
#include "platform/files/files.h"
#include "support/child.h"
#include "support/testing.h"

namespace hv {
namespace {

using testing::TempDir;

// A chain of `depth` folders named "d" below `top`, with a file of `bytes` bytes at the
// bottom, made through descriptors (the whole path is longer than any path the system
// takes at once).
void makeChain(const std::string& top, int depth, size_t bytes = 10) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << "level " << i;
    int sub = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(sub, 0);
    fd = sub;
  }
  int file = ::openat(fd, "bottom", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(file, 0);
  std::string data(bytes, 'x');
  ASSERT_TRUE(platform::writeAll(file, data));
  ::close(file);
  ::close(fd);
}

int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

constexpr int kDeep = 3000;

TEST(Tree, DeepChainIsWalkedWholeWithFewDescriptors) {
  TempDir t;
  makeChain(t.path(), kDeep, 1234);
  const int before = openDescriptors();
  int entries = 0, deepest = 0, mostOpen = 0;
  ASSERT_TRUE(platform::walkTree(t.path(), false, [&](platform::WalkEntry& e) {
    ++entries;
    deepest = std::max(deepest, e.depth);
    if (e.depth % 250 == 0) mostOpen = std::max(mostOpen, openDescriptors() - before);
    return platform::WalkStep::go;
  }));
  EXPECT_EQ(entries, kDeep + 1);
  EXPECT_EQ(deepest, kDeep + 1);
  // The top, the deepest sixteen levels, and the listing of /proc/self/fd itself.
  EXPECT_LE(mostOpen, 19);
  EXPECT_EQ(openDescriptors(), before) << "the walk left descriptors open";
  EXPECT_EQ(dirBytes(t.path()), 1234);
}

// With a limit of 64 descriptors a deep chain is still deleted whole, and a blocked check
// over it still says nothing stands in the way.
TEST(Tree, DeepChainIsDeletedUnderALowDescriptorLimit) {
  TempDir t;
  const std::string app = t / "Halvik.app";
  testing::makeDirs(app);
  makeChain(app, kDeep);
  EXPECT_EQ(testing::withDescriptorLimit(64, [&] { return !blocked(app).has_value(); }), 0);
  EXPECT_EQ(testing::withDescriptorLimit(64, [&] { return removeTree(app); }), 0);
  EXPECT_FALSE(std::filesystem::exists(app));
}

// A folder inside that cannot be opened for a reason other than permission (here: no
// descriptor left) stops the check with a refusal, before anything would be deleted.
TEST(Tree, AFolderThatCannotBeOpenedStopsBlocked) {
  TempDir t;
  const std::string app = t / "Halvik.app";
  testing::makeDirs(app);
  makeChain(app, 40);
  int status = testing::withDescriptorLimit(64, [&] {
    // Take every descriptor but two: the top and one level can be opened, no more.
    while (::dup(0) >= 0) {
    }
    ::close(63);
    ::close(62);
    return blocked(app) == Block::theirs;
  });
  EXPECT_EQ(status, 0);
}

// A part of the tree moved elsewhere while the walk is deep inside it: going back up
// through ".." would lead into the other folder, so the walk ends there.
TEST(Tree, ATreeMovedUnderTheWalkEndsIt) {
  TempDir t;
  const std::string top = t / "top";
  testing::makeDirs(top);
  testing::makeDirs(t / "elsewhere/untouched");
  makeChain(top, 60);
  bool moved = false, strayed = false;
  bool walked = platform::walkTree(top, false, [&](platform::WalkEntry& e) {
    if (std::string(e.name) == "untouched") strayed = true;
    if (e.depth == 50 && !moved) {
      // top/d/d/.../d (ten levels) goes into "elsewhere".
      std::string from = top;
      for (int i = 0; i < 10; ++i) from += "/d";
      moved = ::rename(from.c_str(), (t / "elsewhere/d").c_str()) == 0;
    }
    return platform::WalkStep::go;
  });
  ASSERT_TRUE(moved);
  EXPECT_FALSE(walked);
  EXPECT_FALSE(strayed) << "the walk went on in a folder outside the tree";
}

// Deletion never follows a link, at the top or inside, and leaves a mount alone.
TEST(Tree, DeletionRemovesLinksNotWhatTheyPointTo) {
  TempDir t;
  const std::string app = t / "Halvik.app";
  testing::makeDirs(app + "/Contents");
  testing::writeFile(t / "outside/keep.txt", "keep");
  ASSERT_EQ(::symlink((t / "outside").c_str(), (app + "/Contents/link").c_str()), 0);
  makeChain(app + "/Contents", 30);
  EXPECT_TRUE(removeTree(app));
  EXPECT_FALSE(std::filesystem::exists(app));
  EXPECT_EQ(testing::readFile(t / "outside/keep.txt"), "keep");
}

}  // namespace
}  // namespace hv
