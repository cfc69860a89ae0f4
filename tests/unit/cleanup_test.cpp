// Deleting for good: removeAway over real trees (links, undeletable files as an
// unprivileged user), the data list in both modes and the clean step of an uninstall.
#include "main/uninstall/cleanup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "main/setup.h"
#include "platform/files/tree.h"
#include "support/child.h"
#include "support/process_helpers.h"
#include "support/scratch_setup.h"
#include "support/testing.h"

namespace hv {
namespace {

using testing::pathThere;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

bool removeAwayNow(const std::string& path) { return runMain(removeAway(path)); }

// Makes everything below `path` (and `path` itself) belong to the unprivileged account.
void giveToNobody(const std::string& path) {
  ASSERT_TRUE(testing::giveTree(path, testing::kNobody, testing::kNobody)) << path;
}

// ---- removeAway ---------------------------------------------------------------------------

// Whatever is at the path goes (or nothing was there), and what lies outside it stays.
TEST(RemoveAway, WhatIsAtThePathGoesAndNothingOutside) {
  const struct {
    const char* what;
    std::function<void(const TempDir&)> lay;
    std::string path;                                       // under the folder
    std::vector<std::pair<std::string, std::string>> stay;  // files and their text
  } cases[] = {
      {"nothing there", [](const TempDir&) {}, "missing", {}},
      {"nothing deeper either", [](const TempDir&) {}, "missing/deeper/still", {}},
      // A path through a file names nothing either.
      {"path through a file",
       [](const TempDir& t) { writeFile(t / "file", "x"); },
       "file/inside",
       {{"file", "x"}}},
      {"a whole tree, hidden files and all",
       [](const TempDir& t) {
         writeFile(t / "tree/a.txt", "a");
         writeFile(t / "tree/.hidden", "h");
         writeFile(t / "tree/sub/deeper/b.bin", std::string(100000, 'b'));
         testing::makeDirs(t / "tree/empty");
         ASSERT_EQ(::mkfifo((t / "tree/sub/fifo").c_str(), 0600), 0);
         // A folder this account may not read or enter, and a read-only file.
         writeFile(t / "tree/closed/c", "c");
         ::chmod((t / "tree/closed/c").c_str(), 0400);
         ::chmod((t / "tree/closed").c_str(), 0700);
       },
       "tree",
       {}},
      {"a file",
       [](const TempDir& t) { writeFile(t / "Preferences.plist", "p"); },
       "Preferences.plist",
       {}},
      {"a link to a folder goes, its target stays",
       [](const TempDir& t) {
         writeFile(t / "target/keep.txt", "keep");
         ASSERT_EQ(::symlink((t / "target").c_str(), (t / "link").c_str()), 0);
       },
       "link",
       {{"target/keep.txt", "keep"}}},
      // A link whose target is gone goes as well: it is something at the path.
      {"a dangling link",
       [](const TempDir& t) {
         ASSERT_EQ(::symlink((t / "nowhere").c_str(), (t / "dangling").c_str()), 0);
       },
       "dangling",
       {}},
      {"links inside the tree are not followed out",
       [](const TempDir& t) {
         writeFile(t / "outside/precious/file", "precious");
         writeFile(t / "outside/single", "single");
         writeFile(t / "tree/own", "own");
         testing::makeDirs(t / "tree/sub");
         ASSERT_EQ(::symlink((t / "outside/precious").c_str(), (t / "tree/sub/to-folder").c_str()),
                   0);
         ASSERT_EQ(::symlink((t / "outside/single").c_str(), (t / "tree/to-file").c_str()), 0);
         ASSERT_EQ(::symlink((t / "outside").c_str(), (t / "tree/to-parent").c_str()), 0);
       },
       "tree",
       {{"outside/precious/file", "precious"}, {"outside/single", "single"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    c.lay(t);
    if (::testing::Test::HasFatalFailure()) continue;
    EXPECT_TRUE(removeAwayNow(t / c.path));
    EXPECT_FALSE(pathThere(t / c.path));
    for (const auto& [rel, text] : c.stay) {
      EXPECT_TRUE(pathThere(t / rel)) << rel;
      EXPECT_EQ(readFile(t / rel), text) << rel;
    }
  }
}

TEST(RemoveAway, AFileThisAccountCannotDeleteLeavesTheFolderAndAnswersFalse) {
  if (!testing::isRoot()) GTEST_SKIP() << "needs root to prepare files another account owns";
  TempDir t;
  // The unprivileged account owns the tree and the folder holding it, except for one
  // subfolder of root's (0755) with a file in it.
  writeFile(t / "home/tree/mine.txt", "mine");
  writeFile(t / "home/tree/more/also.txt", "also");
  writeFile(t / "home/tree/roots/file", "root's");
  giveToNobody(t / "home");
  ASSERT_EQ(::chown((t / "home/tree/roots").c_str(), 0, 0), 0);
  ASSERT_EQ(::chown((t / "home/tree/roots/file").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod((t / "home/tree/roots").c_str(), 0755), 0);
  std::string tree = t / "home/tree";
  auto status = testing::asNobody([tree] { return removeAwayNow(tree); });
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1) << "removeAway should answer false";
  EXPECT_TRUE(pathThere(tree));
  EXPECT_EQ(readFile(t / "home/tree/roots/file"), "root's");
  // What could go, went.
  EXPECT_FALSE(pathThere(t / "home/tree/mine.txt"));
  EXPECT_FALSE(pathThere(t / "home/tree/more"));
}

TEST(RemoveAway, ALinkLeftBehindStillCounts) {
  if (!testing::isRoot()) GTEST_SKIP() << "needs root to prepare a folder another account owns";
  TempDir t;
  // A link to nothing in a folder the unprivileged account may not change: following it
  // would find nothing, but the link is still there.
  testing::makeDirs(t / "roots");
  std::string link = t / "roots/dangling";
  ASSERT_EQ(::symlink((t / "nowhere").c_str(), link.c_str()), 0);
  auto status = testing::asNobody([link] { return removeAwayNow(link); });
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1) << "removeAway should answer false";
  EXPECT_FALSE(testing::linkText(link).empty());
}

// A folder swapped for a link to somewhere else after the listing and before it is
// entered: the link goes as a link, and what it points to is never touched.
TEST(RemoveAway, AFolderSwappedForALinkMeanwhileIsNotFollowed) {
  TempDir t;
  writeFile(t / "tree/sub/inner.txt", "inner");
  writeFile(t / "outside/precious", "keep");
  int swaps = 0;
  platform::treeTesting::beforeEntering = [&](int dir, const char* name) {
    if (std::string(name) != "sub" || swaps++) return;
    ASSERT_EQ(::renameat(dir, name, AT_FDCWD, (t / "moved-sub").c_str()), 0);
    ASSERT_EQ(::symlinkat((t / "outside").c_str(), dir, name), 0);
  };
  bool gone = removeAwayNow(t / "tree");
  platform::treeTesting::beforeEntering = nullptr;
  EXPECT_EQ(swaps, 1) << "the removal never came to enter the folder";
  EXPECT_TRUE(gone);
  EXPECT_FALSE(pathThere(t / "tree"));
  EXPECT_EQ(readFile(t / "outside/precious"), "keep");
  EXPECT_EQ(readFile(t / "moved-sub/inner.txt"), "inner");
}

// A file system mounted inside the tree is not entered: what is on it stays, and the
// removal answers that the path is not gone. The mount is made in a private mount
// namespace of a child process, so nothing outside the test sees it.
TEST(RemoveAway, AFileSystemMountedInsideTheTreeIsNotEntered) {
  if (!testing::isRoot()) GTEST_SKIP() << "needs root to mount a file system";
  TempDir t;
  writeFile(t / "tree/a.txt", "a");
  testing::makeDirs(t / "tree/sub/mnt");
  const std::string tree = t / "tree", mnt = t / "tree/sub/mnt";
  constexpr int kCannotMount = 77;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0)
      ::_exit(kCannotMount);
    writeFile(mnt + "/on-the-mount", "there");
    // The blocking work itself: a forked child has no background threads to hand off to.
    bool gone = removeTree(tree);
    bool kept = readFile(mnt + "/on-the-mount") == "there";
    ::_exit(!gone && kept && !pathThere(tree + "/a.txt") ? 0 : 1);
  }
  std::optional<int> status = testing::waitForChild(pid, 30, "the removal beside a mount");
  ASSERT_TRUE(status && WIFEXITED(*status));
  if (WEXITSTATUS(*status) == kCannotMount)
    GTEST_SKIP() << "mounting in a private namespace is not allowed here";
  EXPECT_EQ(WEXITSTATUS(*status), 0)
      << "the removal went into the mounted file system, or did not remove the rest";
}

TEST(RemoveAway, ManyAtOnceEachAnswersForItsOwnPath) {
  TempDir t;
  std::vector<std::string> trees;
  for (int i = 0; i < 8; ++i) {
    trees.push_back(t / ("tree" + std::to_string(i)));
    for (int j = 0; j < 50; ++j) writeFile(trees.back() + "/d" + std::to_string(j) + "/f", "x");
  }
  auto all = [](std::vector<std::string> paths) -> Task<std::vector<bool>> {
    std::vector<Task<bool>> tasks;
    for (auto& p : paths) tasks.push_back(removeAway(p));
    std::vector<bool> out;
    for (auto& task : tasks) out.push_back(co_await std::move(task));
    co_return out;
  };
  auto answers = runMain(all(trees));
  for (size_t i = 0; i < trees.size(); ++i) {
    EXPECT_TRUE(answers[i]);
    EXPECT_FALSE(pathThere(trees[i]));
  }
}

// ---- the data list ------------------------------------------------------------------------

TEST(DataList, TenPlacesInOrderInBothModes) {
  TempDir scratch, home;
  const std::vector<std::string> rel = {
      "Caches/ai.halvik.desktop",
      "Caches/ai.halvik.desktop.ShipIt",
      "Caches/ai.halvik.desktop.ShipIt.hv",
      "Caches/ai.halvik.desktop.setup-hold",
      "Caches/halvik-desktop-updater",
      "HTTPStorages/ai.halvik.desktop",
      "Preferences/ai.halvik.desktop.plist",
      "Saved Application State/ai.halvik.desktop.savedState",
      "Logs/Halvik Desktop",
  };
  struct Mode {
    std::optional<std::string> apps;
    std::string support, library;
  };
  const Mode modes[] = {
      {std::nullopt, home.path() + "/Library/Application Support/Halvik Desktop",
       home.path() + "/Library"},
      {scratch.path() + "/", scratch.path() + "/.support/Halvik Desktop",
       scratch.path() + "/.library"},
  };
  for (const Mode& m : modes) {
    testing::startAs({"HalvikSetup"}, {{"HV_SETUP_TEST_APPS", m.apps}, {"HOME", home.path()}});
    EXPECT_EQ(supportDir(), m.support);
    EXPECT_EQ(libraryRoot(), m.library);
    std::vector<std::string> expected = {m.support};
    for (const auto& r : rel) expected.push_back(m.library + "/" + r);
    EXPECT_EQ(dataList(), expected);
  }
}

// ---- the clean step -----------------------------------------------------------------------

class CleanTest : public testing::ScratchSetupTest {
 protected:
  void SetUp() override {
    start({"HalvikSetup", "--mode", "uninstall"});
    // Every place filled, in the scratch folder and in the real home alike.
    for (const auto& lib : {scratch.path() + "/.library", home.path() + "/Library"}) {
      const std::string support = lib == scratch.path() + "/.library"
                                      ? scratch.path() + "/.support/Halvik Desktop"
                                      : home.path() + "/Library/Application Support/Halvik Desktop";
      places.push_back(support);
      writeFile(support + "/setup.json", "{}");
      writeFile(support + "/other", "o");
      for (const char* rel :
           {"Caches/ai.halvik.desktop/c", "Caches/ai.halvik.desktop.ShipIt/s",
            "Caches/ai.halvik.desktop.ShipIt.hv/s", "Caches/halvik-desktop-updater/pending/p",
            "HTTPStorages/ai.halvik.desktop/h",
            "Saved Application State/ai.halvik.desktop.savedState/w", "Logs/Halvik Desktop/log"}) {
        writeFile(lib + "/" + rel, "x");
        places.push_back(lib + "/" + std::string(rel).substr(0, std::string(rel).rfind('/')));
      }
      for (const char* rel :
           {"Caches/ai.halvik.desktop.setup-hold", "Preferences/ai.halvik.desktop.plist"}) {
        writeFile(lib + "/" + rel, "file");
        places.push_back(lib + "/" + rel);
      }
      // Neighbours that are not the app's.
      writeFile(lib + "/Caches/com.example.other/keep", "keep");
      writeFile(lib + "/Preferences/com.example.other.plist", "keep");
    }
  }

  void clean(bool removeData) { runMain(setup->clean(removeData)); }

  std::vector<std::string> places;  // the scratch ten first, then the home's ten
};

TEST_F(CleanTest, WithoutDataOnlyTheSettingsFileGoes) {
  ASSERT_EQ(places.size(), 20u);
  clean(false);
  EXPECT_FALSE(pathThere(scratch.path() + "/.support/Halvik Desktop/setup.json"));
  for (const auto& p : places) EXPECT_TRUE(pathThere(p)) << p;
  EXPECT_TRUE(pathThere(home.path() + "/Library/Application Support/Halvik Desktop/setup.json"));
  EXPECT_FALSE(setup->forgot);
}

TEST_F(CleanTest, WithDataTheTenScratchPlacesGoAndTheHomeIsUntouched) {
  clean(true);
  for (size_t i = 0; i < 10; ++i) EXPECT_FALSE(pathThere(places[i])) << places[i];
  for (size_t i = 10; i < 20; ++i) EXPECT_TRUE(pathThere(places[i])) << places[i];
  EXPECT_TRUE(pathThere(scratch.path() + "/.library/Caches/com.example.other/keep"));
  EXPECT_TRUE(pathThere(scratch.path() + "/.library/Preferences/com.example.other.plist"));
  EXPECT_TRUE(pathThere(home.path() + "/Library/Application Support/Halvik Desktop/setup.json"));
  EXPECT_TRUE(setup->forgot);
}

TEST_F(CleanTest, AnEntryThatStaysDoesNotStopTheNext) {
  if (!testing::isRoot()) GTEST_SKIP() << "needs root to prepare files another account owns";
  // Run the whole clean step as the unprivileged account, with the second entry
  // holding a folder of root's that it may not empty.
  giveToNobody(scratch.path());
  std::string stuck = scratch.path() + "/.library/Caches/ai.halvik.desktop/roots";
  writeFile(stuck + "/file", "root's");
  ASSERT_EQ(::chown(stuck.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown((stuck + "/file").c_str(), 0, 0), 0);
  hv::Setup* s = setup.get();
  auto status = testing::asNobody([s] {
    runMain(s->clean(true));
    return s->forgot;
  });
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << "forgot should be set once all ten were tried";
  EXPECT_TRUE(pathThere(stuck + "/file"));
  for (size_t i = 0; i < 10; ++i) {
    if (i == 1) continue;
    EXPECT_FALSE(pathThere(places[i])) << places[i];
  }
}

TEST_F(CleanTest, MissingEntriesChangeNothingForTheOthers) {
  std::error_code ec;
  std::filesystem::remove_all(places[0], ec);  // the support folder, settings file and all
  std::filesystem::remove_all(places[3], ec);  // the held copy of the helper's part
  clean(true);
  for (size_t i = 0; i < 10; ++i) EXPECT_FALSE(pathThere(places[i])) << places[i];
  EXPECT_TRUE(setup->forgot);
}

}  // namespace
}  // namespace hv
