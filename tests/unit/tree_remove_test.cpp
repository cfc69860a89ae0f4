// Deleting a tree with several threads gives the answers of deleting it with one: every
// odd tree goes whole, links are never followed out, what an account may not delete
// stays alike, and a low descriptor limit or no second thread changes nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/files/tree.h"
#include "support/child.h"
#include "support/odd_trees.h"
#include "support/testing.h"

namespace hv {
namespace {

using testing::TempDir;
using testing::writeFile;

// Empties the folder at `path` with `threads` threads (1: the one-thread walk itself).
bool emptyWith(const std::string& path, unsigned threads) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool clean = threads == 1 ? platform::emptyOpenFolderOnOneThread(fd)
                            : platform::emptyOpenFolder(fd, threads);
  ::close(fd);
  return clean;
}

// Everything left below `path`, as sorted paths relative to it (links not followed).
std::vector<std::string> leftBelow(const std::string& path) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec))
    out.push_back(fs::relative(it->path(), path).string());
  std::sort(out.begin(), out.end());
  return out;
}

constexpr unsigned kThreadCounts[] = {1, 2, 4};

TEST(TreeRemove, EveryOddTreeGoesWholeAndLinksLeadNowhere) {
  if (!testing::isRoot()) GTEST_SKIP() << "the trees hold other accounts' files and a device";
  for (const testing::OddTree& odd : testing::oddTrees()) {
    for (unsigned threads : kThreadCounts) {
      SCOPED_TRACE(std::string(odd.what) + ", threads: " + std::to_string(threads));
      TempDir t;
      const std::string tree = t / "tree";
      testing::makeDirs(tree);
      odd.make(tree);
      writeFile(t / "outside/keep", "keep");
      ASSERT_EQ(::symlink((t / "outside").c_str(), (tree + "/to-outside").c_str()), 0);
      ASSERT_EQ(::symlink("../outside/keep", (tree + "/to-file").c_str()), 0);
      EXPECT_TRUE(emptyWith(tree, threads));
      EXPECT_EQ(leftBelow(tree), std::vector<std::string>{});
      EXPECT_EQ(testing::readFile(t / "outside/keep"), "keep");
    }
  }
}

// As the account that owns the trees, closed folders keep what is in them: the threads
// answer as one thread does and leave exactly what it leaves.
TEST(TreeRemove, AsTheOwnerManyThreadsLeaveWhatOneLeaves) {
  if (!testing::isRoot()) GTEST_SKIP() << "needs root to prepare the trees and switch account";
  bool someStayed = false, someWent = false;
  for (const testing::OddTree& odd : testing::oddTrees()) {
    SCOPED_TRACE(odd.what);
    TempDir t;
    const std::string one = t / "one", many = t / "many";
    for (const std::string& tree : {one, many}) {
      testing::makeDirs(tree);
      odd.make(tree);
      // A folder of root's inside, which the owner of the rest may not empty.
      writeFile(tree + "/roots/file", "root's");
      ASSERT_TRUE(testing::giveTree(tree, testing::kNobody, testing::kNobody));
      ASSERT_EQ(::chown((tree + "/roots").c_str(), 0, 0), 0);
      ASSERT_EQ(::chown((tree + "/roots/file").c_str(), 0, 0), 0);
    }
    auto byOne = testing::asNobody([&] { return emptyWith(one, 1); });
    auto byMany = testing::asNobody([&] { return emptyWith(many, 4); });
    ASSERT_TRUE(byOne && byMany);
    EXPECT_EQ(*byOne, *byMany) << "one thread answered " << *byOne;
    EXPECT_EQ(*byMany, 1) << "the folder of root's cannot have gone";
    EXPECT_EQ(leftBelow(one), leftBelow(many));
    EXPECT_EQ(testing::readFile(many + "/roots/file"), "root's");
    const auto left = leftBelow(many).size();
    (left > 2 ? someStayed : someWent) = true;
  }
  // The table holds trees with closed folders and trees without.
  EXPECT_TRUE(someStayed);
  EXPECT_TRUE(someWent);
}

// Hundreds of folders side by side, each a chain deeper than the descriptors allowed:
// the folders handed between threads are kept within the limit.
TEST(TreeRemove, AWideAndDeepTreeGoesUnderALowDescriptorLimit) {
  TempDir t;
  const std::string tree = t / "tree";
  for (int i = 0; i < 200; ++i) {
    std::string p = tree + "/f" + std::to_string(i);
    for (int depth = 0; depth < 40; ++depth) p += "/d";
    writeFile(p + "/leaf", "x");
  }
  for (rlim_t limit : {64, 256}) {
    SCOPED_TRACE("descriptors: " + std::to_string(limit));
    const std::string copy = t / ("copy" + std::to_string(limit));
    ASSERT_EQ(std::system(("cp -a '" + tree + "' '" + copy + "'").c_str()), 0);
    EXPECT_EQ(testing::withDescriptorLimit(limit, [&] { return emptyWith(copy, 4); }), 0);
    EXPECT_EQ(leftBelow(copy), std::vector<std::string>{});
  }
}

// A folder swapped for a link while a helper thread is about to enter it: the link goes
// as a link, what it points to is never touched.
TEST(TreeRemove, AFolderSwappedForALinkMeanwhileIsNotFollowed) {
  TempDir t;
  const std::string tree = t / "tree";
  for (int i = 0; i < 20; ++i) writeFile(tree + "/f" + std::to_string(i) + "/sub/inner", "in");
  writeFile(t / "outside/precious", "keep");
  std::atomic<int> swaps = 0;
  platform::treeTesting::beforeEntering = [&](int dir, const char* name) {
    if (std::string(name) != "sub" || swaps++) return;
    (void)!::renameat(dir, name, AT_FDCWD, (t / "moved-sub").c_str());
    (void)!::symlinkat((t / "outside").c_str(), dir, name);
  };
  bool clean = emptyWith(tree, 4);
  platform::treeTesting::beforeEntering = nullptr;
  EXPECT_GE(swaps, 1);
  EXPECT_TRUE(clean);
  EXPECT_EQ(leftBelow(tree), std::vector<std::string>{});
  EXPECT_EQ(testing::readFile(t / "outside/precious"), "keep");
  EXPECT_EQ(testing::readFile(t / "moved-sub/inner"), "in");
}

// An account that may start no more threads still has everything deleted, by the one
// thread it has.
TEST(TreeRemove, WithoutASecondThreadTheCallerDoesItAll) {
  if (!testing::isRoot()) GTEST_SKIP() << "needs root to prepare the tree and switch account";
  TempDir t;
  const std::string tree = t / "tree";
  for (int i = 0; i < 30; ++i) writeFile(tree + "/f" + std::to_string(i) + "/a/b", "x");
  ASSERT_TRUE(testing::giveTree(tree, testing::kNobody, testing::kNobody));
  auto status = testing::asNobody([&] {
    struct rlimit none = {0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) return false;
    return emptyWith(tree, 4);
  });
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(leftBelow(tree), std::vector<std::string>{});
}

// Files made in folders the parallel pass had already listed are still deleted: the last
// pass, on one thread, finds them.
TEST(TreeRemove, EntriesMadeBehindTheListingAreDeletedToo) {
  TempDir t;
  const std::string tree = t / "tree";
  for (int i = 0; i < 8; ++i) writeFile(tree + "/f" + std::to_string(i) + "/sub/inner", "in");
  std::atomic<int> made = 0;
  platform::treeTesting::beforeEntering = [&](int, const char* name) {
    if (std::string(name) != "sub" || made++) return;
    // The top was listed long ago: this file is behind its listing.
    writeFile(tree + "/late", "late");
  };
  bool clean = emptyWith(tree, 4);
  platform::treeTesting::beforeEntering = nullptr;
  EXPECT_GE(made, 1);
  EXPECT_TRUE(clean);
  EXPECT_EQ(leftBelow(tree), std::vector<std::string>{});
}

// A file system mounted inside the tree is not the tree's: nothing in it is deleted, and
// the removal says it could not take everything. Run in a child of its own mount space.
TEST(TreeRemove, AMountInsideTheTreeIsNotEntered) {
  if (!testing::isRoot()) GTEST_SKIP() << "mounting needs root";
  TempDir t;
  const std::string tree = t / "tree";
  writeFile(tree + "/a/file", "a");
  testing::makeDirs(tree + "/a/mounted");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", (tree + "/a/mounted").c_str(), "tmpfs", 0, "size=1m") != 0)
      ::_exit(77);
    writeFile(tree + "/a/mounted/theirs", "theirs");
    const bool clean = emptyWith(tree, 4);
    const bool kept = testing::readFile(tree + "/a/mounted/theirs") == "theirs";
    ::_exit(!clean && kept ? 0 : kept ? 2 : 1);
  }
  std::optional<int> ended = testing::waitForChild(pid, 60, "a removal with a mount inside");
  ASSERT_TRUE(ended);
  ASSERT_TRUE(WIFEXITED(*ended));
  if (WEXITSTATUS(*ended) == 77) GTEST_SKIP() << "no mount space of its own here";
  EXPECT_NE(WEXITSTATUS(*ended), 1) << "the mounted file system was emptied";
  EXPECT_NE(WEXITSTATUS(*ended), 2) << "the removal said it took everything";
}

}  // namespace
}  // namespace hv
