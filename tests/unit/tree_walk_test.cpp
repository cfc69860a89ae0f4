// Walking a tree with several threads gives the answers of walking it with one: the same
// entries at the same depths, the same size and the same check, never through a link,
// never onto another file system, and within the descriptors the process may hold.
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
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "main/location/location.h"
#include "platform/files/files.h"
#include "platform/files/tree.h"
// The budget the shared walk holds itself to, as the walk reckons it.
#include "platform/files/tree_parts.h"
#include "support/child.h"
#include "support/testing.h"

namespace hv {
namespace {

using testing::TempDir;
using testing::writeFile;

constexpr unsigned kThreadCounts[] = {1, 2, 4, 8};

// What a walk met: each entry's path below the top (from its folder's descriptor) and
// depth, sorted, whatever the order the threads met them in.
struct Met {
  std::vector<std::pair<std::string, int>> entries;
  std::vector<unsigned> workers;
  platform::WalkEnd end = platform::WalkEnd::done;
};

std::string pathOf(int dir, const char* name) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
  std::error_code ec;
  return std::filesystem::read_symlink(link, ec).string() + "/" + name;
}

// Walks `top` with `threads` threads, or with the one-thread walk when `threads` is 0.
Met walk(const std::string& top, unsigned threads) {
  Met met;
  std::mutex mutex;
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return met;
  platform::WalkHooks hooks;
  hooks.visit = [&](platform::WalkEntry& e) {
    std::string path = pathOf(e.dir, e.name);
    std::lock_guard lock(mutex);
    met.entries.emplace_back(path.substr(top.size()), e.depth);
    met.workers.push_back(e.worker);
    return platform::WalkStep::go;
  };
  met.end = threads == 0 ? platform::walkOpenFolder(fd, hooks)
                         : platform::walkOpenFolderShared(fd, hooks, threads);
  ::close(fd);
  std::sort(met.entries.begin(), met.entries.end());
  return met;
}

// Frameworks side by side, each with versioned folders, links inside and out, and a
// chain deeper than the folders one walk holds open.
void layOutBundle(const std::string& app, const std::string& outside) {
  writeFile(outside + "/big", std::string(5000, 'o'));
  for (int i = 0; i < 60; ++i) {
    const std::string fw = app + "/Contents/Frameworks/F" + std::to_string(i) + ".framework";
    for (int s = 0; s < 4; ++s)
      writeFile(fw + "/Versions/A/Resources/r" + std::to_string(s) + "/item",
                std::string(static_cast<size_t>(i * 7 + s), 'x'));
    ASSERT_EQ(::symlink("A", (fw + "/Versions/Current").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (fw + "/Outside").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/big").c_str(), (fw + "/Big").c_str()), 0);
  }
  std::string chain = app + "/Contents/Deep";
  for (int d = 0; d < 40; ++d) chain += "/d";
  writeFile(chain + "/bottom", "bottom");
}

// The sum std::filesystem gives, links not followed.
int64_t bytesBelow(const std::string& top) {
  namespace fs = std::filesystem;
  int64_t sum = 0;
  for (const auto& e : fs::recursive_directory_iterator(top))
    if (e.is_regular_file() && !e.is_symlink()) sum += static_cast<int64_t>(e.file_size());
  return sum;
}

TEST(TreeWalk, AnyNumberOfThreadsMeetsWhatOneThreadMeets) {
  TempDir t;
  const std::string app = t / "Halvik.app";
  layOutBundle(app, t / "outside");
  const Met alone = walk(app, 0);
  ASSERT_EQ(alone.end, platform::WalkEnd::done);
  ASSERT_GT(alone.entries.size(), 900u);
  for (unsigned threads : kThreadCounts) {
    SCOPED_TRACE("threads: " + std::to_string(threads));
    const Met shared = walk(app, threads);
    EXPECT_EQ(shared.end, platform::WalkEnd::done);
    EXPECT_EQ(shared.entries, alone.entries);
    for (unsigned w : shared.workers) EXPECT_LT(w, threads);
  }
  // Nothing of what the links point to is met, and the size leaves it out.
  for (const auto& [path, depth] : alone.entries) EXPECT_EQ(path.find("/big/"), std::string::npos);
  EXPECT_EQ(dirBytes(app), bytesBelow(app));
  EXPECT_FALSE(blocked(app).has_value());
}

// A stop from a hook on one thread ends the walk on all of them, and says so.
TEST(TreeWalk, AStopEndsTheWalkOnEveryThread) {
  TempDir t;
  const std::string app = t / "Halvik.app";
  layOutBundle(app, t / "outside");
  for (unsigned threads : kThreadCounts) {
    SCOPED_TRACE("threads: " + std::to_string(threads));
    int fd = ::open(app.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::atomic<int> seen = 0, afterStop = 0;
    std::atomic<bool> stopped = false;
    platform::WalkHooks hooks;
    hooks.visit = [&](platform::WalkEntry& e) {
      if (stopped) ++afterStop;
      if (++seen == 200 || std::string(e.name) == "bottom") {
        stopped = true;
        return platform::WalkStep::stop;
      }
      return platform::WalkStep::go;
    };
    EXPECT_EQ(platform::walkOpenFolderShared(fd, hooks, threads), platform::WalkEnd::stopped);
    ::close(fd);
    // Each other thread may finish the one entry it was at.
    EXPECT_LT(afterStop.load(), static_cast<int>(threads));
  }
}

// A folder swapped for a link while a thread is about to enter it is passed over: the
// link is not followed into what it points to.
TEST(TreeWalk, AFolderSwappedForALinkMeanwhileIsNotFollowed) {
  TempDir t;
  writeFile(t / "outside/precious", std::string(1000, 'p'));
  for (unsigned threads : kThreadCounts) {
    SCOPED_TRACE("threads: " + std::to_string(threads));
    const std::string tree = t / ("tree" + std::to_string(threads));
    for (int i = 0; i < 20; ++i) writeFile(tree + "/f" + std::to_string(i) + "/sub/inner", "in");
    std::atomic<int> swaps = 0;
    const std::string moved = t / ("moved" + std::to_string(threads));
    platform::treeTesting::beforeEntering = [&](int dir, const char* name) {
      int none = 0;
      if (std::string(name) != "sub" || !swaps.compare_exchange_strong(none, 1)) return;
      (void)!::renameat(dir, name, AT_FDCWD, moved.c_str());
      (void)!::symlinkat((t / "outside").c_str(), dir, name);
    };
    const Met met = walk(tree, threads);
    platform::treeTesting::beforeEntering = nullptr;
    EXPECT_EQ(swaps, 1);
    int inner = 0;
    for (const auto& [path, depth] : met.entries) {
      EXPECT_EQ(path.find("precious"), std::string::npos) << "the walk followed a link";
      if (path.find("/sub/inner") != std::string::npos) ++inner;
    }
    // The walk went on past the link, into every other folder.
    EXPECT_EQ(inner, 19);
    EXPECT_EQ(met.end, platform::WalkEnd::done);
  }
}

// A file system mounted inside the tree is not entered, with one thread or many. The
// mount is made in a private mount namespace of a child process.
TEST(TreeWalk, AFileSystemMountedInsideIsNotEntered) {
  if (!testing::isRoot()) GTEST_SKIP() << "needs root to mount a file system";
  TempDir t;
  const std::string tree = t / "tree";
  for (int i = 0; i < 10; ++i) writeFile(tree + "/f" + std::to_string(i) + "/a.txt", "aaaa");
  testing::makeDirs(tree + "/f3/mnt");
  constexpr int kCannotMount = 77;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", (tree + "/f3/mnt").c_str(), "tmpfs", 0, "size=1m") != 0)
      ::_exit(kCannotMount);
    writeFile(tree + "/f3/mnt/on-the-mount", std::string(3000, 'm'));
    bool fine = dirBytes(tree) == 40;
    for (unsigned threads : kThreadCounts) {
      for (const auto& [path, depth] : walk(tree, threads).entries)
        if (path.find("on-the-mount") != std::string::npos) fine = false;
    }
    ::_exit(fine ? 0 : 1);
  }
  std::optional<int> status = testing::waitForChild(pid, 60, "the walk beside a mount");
  ASSERT_TRUE(status && WIFEXITED(*status));
  if (WEXITSTATUS(*status) == kCannotMount)
    GTEST_SKIP() << "mounting in a private namespace is not allowed here";
  EXPECT_EQ(WEXITSTATUS(*status), 0) << "the walk went into the mounted file system";
}

int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Hundreds of folders side by side, each a chain deeper than one walk holds open: every
// entry is met, the size is right, and the walk never holds more than half the
// descriptors the process may have, however many threads are asked for.
TEST(TreeWalk, AWideAndDeepTreeIsWalkedWithinHalfTheDescriptors) {
  TempDir t;
  const std::string tree = t / "tree";
  for (int i = 0; i < 200; ++i) {
    std::string p = tree + "/f" + std::to_string(i);
    for (int depth = 0; depth < 40; ++depth) p += "/d";
    writeFile(p + "/leaf", "xy");
  }
  const size_t entries = 200 * 42;
  for (rlim_t limit : {64, 256}) {
    SCOPED_TRACE("descriptors: " + std::to_string(limit));
    int status = testing::withDescriptorLimit(limit, [&] {
      const int before = openDescriptors();
      std::atomic<int> most = 0;
      std::atomic<size_t> met = 0;
      std::mutex counting;  // one count of /proc/self/fd at a time
      int fd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      platform::WalkHooks hooks;
      hooks.visit = [&](platform::WalkEntry& e) {
        if (++met % 200 == 0 || std::string(e.name) == "leaf") {
          std::lock_guard lock(counting);
          // Less the listing of /proc/self/fd itself.
          most = std::max(most.load(), openDescriptors() - 1 - before);
        }
        return platform::WalkStep::go;
      };
      bool done = platform::walkOpenFolderShared(fd, hooks, 8) == platform::WalkEnd::done;
      ::close(fd);
      const bool within = most <= static_cast<int>(limit / 2);
      if (!within) std::fprintf(stderr, "held %d descriptors at once\n", most.load());
      return done && met == entries && within && dirBytes(tree) == 400 &&
             !blocked(tree).has_value() && openDescriptors() == before;
    });
    EXPECT_EQ(status, 0);
  }
}

// The folders below `tree` this process holds open now.
int foldersOpenBelow(const std::string& tree) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.rfind(tree + "/", 0) == 0) ++n;
  }
  return n;
}

// The folders a walk hands on are held open within its budget of units, never one more.
// On one thread the listing of the top hands on each sub-folder while the budget allows
// and walks the rest on the spot, so while an entry of one of those is visited the walk
// holds every unit it may, and that one folder besides.
TEST(TreeWalk, FoldersHandedOnStayWithinTheBudget) {
  TempDir t;
  const std::string tree = t / "tree";
  for (int i = 0; i < 40; ++i) writeFile(tree + "/f" + std::to_string(i) + "/leaf", "x");
  for (rlim_t limit : {64, 128}) {
    SCOPED_TRACE("descriptors: " + std::to_string(limit));
    int status = testing::withDescriptorLimit(limit, [&] {
      const platform::treeParts::Budget budget = platform::treeParts::budgetFor(1);
      int most = 0;
      size_t met = 0;
      int fd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      platform::WalkHooks hooks;
      hooks.visit = [&](platform::WalkEntry&) {
        ++met;
        most = std::max(most, foldersOpenBelow(tree));
        return platform::WalkStep::go;
      };
      bool done = platform::walkOpenFolderShared(fd, hooks, 1) == platform::WalkEnd::done;
      ::close(fd);
      // Forty folders are more than the budget: it was used up, so the bound was tried.
      const bool within = most <= budget.units + 1 && most >= budget.units;
      if (!within)
        std::fprintf(stderr, "held %d folders at once, with a budget of %d units\n", most,
                     budget.units);
      return done && met == 80 && within && budget.units + 1 < 40;
    });
    EXPECT_EQ(status, 0);
  }
}

}  // namespace
}  // namespace hv
