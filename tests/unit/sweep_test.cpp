// The leftover sweep over real folders: which names count, whose owner is gone, which
// copies are the app's, and the old copy that is put back when it is the only one left.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "main/setup.h"
#include "main/uninstall/cleanup.h"
#include "platform/files/working_copy.h"
#include "support/process_helpers.h"
#include "support/scratch_setup.h"
#include "support/testing.h"

namespace hv {
namespace {

using testing::pathThere;
using testing::TempDir;

class SweepTest : public testing::ScratchSetupTest {
 protected:
  // A copy of the app (or of another app) with a file inside, so that a kept copy can be
  // told from a recreated one.
  // Under a working name it carries the mark of the process named there, as the copies a
  // setup process makes do.
  static void app(const std::string& path, const std::string& id = appId) {
    testing::makeBundle(path, id);
    testing::writeFile(path + "/Contents/MacOS/Halvik", "binary of " + path);
    mark(path);
  }
  // Marks the folder at `path` as the working copy of the process its name carries.
  static void mark(const std::string& path) {
    std::smatch m;
    std::string leaf = path.substr(path.rfind('/') + 1);
    static const std::regex working("^\\.halvik-(setup|old|remove)-([0-9]+)\\.app$");
    if (!std::regex_match(leaf, m, working) || m[2].str().size() > 10) return;
    std::string value = workMark(static_cast<int32_t>(std::stoll(m[2].str())));
    ASSERT_EQ(::setxattr(path.c_str(), platform::workMarkAttribute, value.data(), value.size(), 0),
              0)
        << path;
  }
  static std::string name(const std::string& kind, long pid) {
    return ".halvik-" + kind + "-" + std::to_string(pid) + ".app";
  }
  pid_t livePid() {
    pid_t pid = testing::startProgram("/bin/sleep", {"60"});
    children.push_back(pid);
    return pid;
  }

  // The background deletions have taken every path in `gone`; the rest stayed.
  static void expectSwept(const std::vector<std::string>& gone,
                          const std::vector<std::string>& kept) {
    EXPECT_TRUE(testing::waitUntil(
        [&] {
          for (const auto& p : gone)
            if (pathThere(p)) return false;
          return true;
        },
        10));
    for (const auto& p : gone) EXPECT_FALSE(pathThere(p)) << p << " should be gone";
    for (const auto& p : kept) EXPECT_TRUE(pathThere(p)) << p << " should stay";
  }

  TempDir outside;
};

TEST_F(SweepTest, OnlyWholeLeftoverNamesCount) {
  const pid_t dead = testing::deadPid();
  const std::string d = std::to_string(dead);
  const std::string f = scratch.path();
  const std::vector<std::string> noLeftovers = {
      ".halvik-setup-" + d + ".APP",   // upper-case extension
      "halvik-setup-" + d + ".app",    // no leading dot
      ".halvik-setup-.app",            // no digits
      ".halvik-setup-" + d + "a.app",  // a letter among the digits
      ".Halvik-setup-" + d + ".app",   // the match is case-sensitive
      ".halvik-other-" + d + ".app",   // no such kind
      ".halvik-setup--" + d + ".app",  // no sign
      ".halvik-setup-+" + d + ".app",
      ".halvik-setup-" + d + ".app.bak",
      "x.halvik-setup-" + d + ".app",
      ".halvik-setup-99999999999.app",  // does not fit 32 bits
      ".halvik-setup-4294967338.app",   // 2^32 + 42: no wrapping around either
      ".halvik-setup-0.app",            // the null signal to 0 reaches our own group
  };
  std::vector<std::string> kept;
  for (const auto& n : noLeftovers) {
    app(f + "/" + n);
    kept.push_back(f + "/" + n);
  }
  // The same copy under a proper name with the same dead owner goes: the names above
  // stay because of their names alone.
  app(f + "/" + name("setup", dead));
  setup->sweep({f});
  expectSwept({f + "/" + name("setup", dead)}, kept);
}

TEST_F(SweepTest, LeadingZerosCountForNothing) {
  const pid_t live = livePid();
  const pid_t dead = testing::deadPid();
  const std::string f = scratch.path();
  std::string liveOne = f + "/.halvik-old-000" + std::to_string(live) + ".app";
  std::string deadOne = f + "/.halvik-remove-000" + std::to_string(dead) + ".app";
  app(liveOne);
  app(deadOne);
  setup->sweep({f});
  expectSwept({deadOne}, {liveOne});
}

TEST_F(SweepTest, OwnersThatLiveKeepTheirCopies) {
  const std::string f = scratch.path();
  const pid_t dead = testing::deadPid();
  std::vector<std::string> kept;
  for (const std::string kind : {"setup", "old", "remove"}) {
    for (long owner : {static_cast<long>(livePid()), static_cast<long>(::getpid())}) {
      kept.push_back(f + "/" + name(kind, owner));
      app(kept.back());
    }
  }
  // An installed copy, so that a stale "old" copy is surplus and goes too.
  app(f + "/Halvik.app");
  kept.push_back(f + "/Halvik.app");
  std::vector<std::string> gone;
  for (const std::string kind : {"setup", "old", "remove"}) {
    gone.push_back(f + "/" + name(kind, dead));
    app(gone.back());
  }
  setup->sweep({f});
  expectSwept(gone, kept);
}

// A sweep run by an ordinary account can't signal another account's processes: the null
// signal fails with EPERM, and such an owner still lives, so its copy stays. Root may
// signal anyone, so the sweep runs as the unprivileged account.
TEST_F(SweepTest, AnOwnerOfAnotherAccountThatLivesKeepsItsCopy) {
  if (!testing::isRoot())
    GTEST_SKIP() << "needs root to run a process another account can't signal";
  const std::string f = scratch.path() + "/shared";
  const std::string theirs = f + "/" + name("setup", livePid());
  const std::string stale = f + "/" + name("setup", testing::deadPid());
  app(theirs);
  app(stale);
  ASSERT_TRUE(testing::giveTree(f, testing::kNobody, testing::kNobody));
  hv::Setup* s = setup.get();
  auto status = testing::asNobody([s, f, theirs, stale] {
    s->sweep({f});
    // The dead owner's copy going shows that this account could delete here.
    if (!testing::waitUntil([&] { return !pathThere(stale); }, 10)) return false;
    // The deletions run one after the other; give a wrong one time to happen.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return pathThere(theirs + "/Contents/MacOS/Halvik");
  });
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << "the live owner's copy went, or the stale one stayed";
}

TEST_F(SweepTest, OnlyCopiesOfThisAppOrCutOffCopiesGo) {
  const std::string f = scratch.path();
  std::vector<pid_t> dead;
  for (int i = 0; i < 6; ++i) dead.push_back(testing::deadPid());
  std::string other = f + "/" + name("remove", dead[0]);
  std::string noId = f + "/" + name("remove", dead[1]);
  std::string broken = f + "/" + name("setup", dead[2]);
  std::string cutOff = f + "/" + name("setup", dead[3]);
  std::string empty = f + "/" + name("setup", dead[4]);
  std::string plainFile = f + "/" + name("remove", dead[5]);
  app(other, "com.example.other");
  app(noId, "");
  testing::writeFile(broken + "/Contents/Info.plist", "this is no property list");
  testing::writeFile(cutOff + "/Contents/MacOS/Halvik", "half a copy");
  mark(cutOff);
  testing::makeDirs(empty);
  mark(empty);
  // Only a folder can be a working copy: a file under the name stays.
  testing::writeFile(plainFile, "a file");
  setup->sweep({f});
  expectSwept({cutOff, empty}, {other, noId, broken, plainFile});
}

// A link is no working copy: it stays, and so does what it points to, even a folder
// carrying the very mark the link's name calls for.
TEST_F(SweepTest, ALinkUnderAWorkingNameStaysAndSoDoesWhatItPointsTo) {
  const std::string f = scratch.path();
  const pid_t dead = testing::deadPid();
  const std::string target = outside.path() + "/" + name("remove", dead);
  app(target);
  std::string link = f + "/" + name("remove", dead);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // A leftover that does go: once it has gone, the background deletions have run.
  std::string done = f + "/" + name("setup", testing::deadPid());
  app(done);
  setup->sweep({f});
  expectSwept({done}, {link, target + "/Contents/MacOS/Halvik"});
}

// Only a folder of this account carrying the mark of the process named in it goes: one
// without a mark, with another process's mark or another program's, or owned by another
// account, is left alone with everything inside.
TEST_F(SweepTest, OnlyMarkedFoldersOfThisAccountGo) {
  const std::string f = scratch.path();
  std::vector<pid_t> dead;
  for (int i = 0; i < 5; ++i) dead.push_back(testing::deadPid());
  std::string unmarked = f + "/" + name("setup", dead[0]);
  std::string otherPid = f + "/" + name("remove", dead[1]);
  std::string otherProgram = f + "/" + name("setup", dead[2]);
  std::string otherAccount = f + "/" + name("remove", dead[3]);
  std::string genuine = f + "/" + name("setup", dead[4]);
  for (const auto& p : {unmarked, otherPid, otherProgram, otherAccount, genuine})
    testing::writeFile(p + "/Contents/MacOS/Halvik", "work of " + p);
  auto setMark = [](const std::string& p, const std::string& value) {
    ASSERT_EQ(::setxattr(p.c_str(), platform::workMarkAttribute, value.data(), value.size(), 0), 0);
  };
  setMark(otherPid, workMark(dead[0]));
  setMark(otherProgram, "com.example.other " + std::to_string(dead[2]));
  mark(otherAccount);
  mark(genuine);
  std::vector<std::string> kept = {unmarked, otherPid, otherProgram};
  if (testing::isRoot()) {
    ASSERT_TRUE(testing::giveTree(otherAccount, testing::kNobody, testing::kNobody));
    kept.push_back(otherAccount);
  }
  setup->sweep({f});
  std::vector<std::string> keptFiles;
  for (const auto& p : kept) keptFiles.push_back(p + "/Contents/MacOS/Halvik");
  expectSwept({genuine}, keptFiles);
  EXPECT_FALSE(testing::waitUntil([&] { return !pathThere(kept.back()); }, 0.3));
}

TEST_F(SweepTest, TheSameFolderTwiceAndFoldersThatCannotBeRead) {
  const std::string f = scratch.path();
  std::string stale = f + "/" + name("setup", testing::deadPid());
  app(stale);
  setup->sweep({f, f, f + "/missing", "", f + "/Halvik.app"});
  expectSwept({stale}, {});
}

// ---- an old copy that is the only copy left -----------------------------------------------

TEST_F(SweepTest, AnOldCopyAloneGoesBackUnderTheAppsName) {
  const std::string f = scratch.path();
  std::string old = f + "/" + name("old", testing::deadPid());
  app(old);
  setup->sweep({f});
  // Put back at once, on the sweeping thread.
  EXPECT_FALSE(pathThere(old));
  EXPECT_EQ(testing::readFile(f + "/Halvik.app/Contents/MacOS/Halvik"), "binary of " + old);
}

// Something appears under the app's name between the look and the put-back (an empty
// folder, which a plain rename would replace): it stays, and the old copy waits.
TEST_F(SweepTest, AnOldCopyIsNeverPutBackOverWhatAppearedMeanwhile) {
  const std::string f = scratch.path();
  std::string old = f + "/" + name("old", testing::deadPid());
  app(old);
  struct stat made {};
  sweepTesting::beforePutBack = [&](const std::string& there) {
    ASSERT_EQ(::mkdir(there.c_str(), 0755), 0);
    ASSERT_EQ(::stat(there.c_str(), &made), 0);
  };
  setup->sweep({f});
  sweepTesting::beforePutBack = nullptr;
  ASSERT_NE(made.st_ino, 0u) << "the sweep never came to put the copy back";
  struct stat now {};
  ASSERT_EQ(::stat((f + "/Halvik.app").c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, made.st_ino) << "what appeared under the name was replaced";
  EXPECT_EQ(testing::readFile(old + "/Contents/MacOS/Halvik"), "binary of " + old);
}

// A leftover too large to go in a moment: the end of the run waits for its deletion, so
// no run leaves a leftover cut short.
TEST_F(SweepTest, TheEndOfTheRunWaitsForTheSweepsDeletion) {
  const std::string f = scratch.path();
  std::string big = f + "/" + name("setup", testing::deadPid());
  app(big);
  ASSERT_EQ(std::system(("cd '" + big +
                         "' && for i in $(seq 1 1500); do mkdir d && cd d || "
                         "exit 1; done && seq 1 3000 | xargs touch")
                            .c_str()),
            0);
  setup->sweep({f});
  setup->applicationWillTerminate();
  EXPECT_FALSE(pathThere(big)) << "the run ended with the leftover still there";
}

TEST_F(SweepTest, TheSecondNameIsUsedWhenTheFirstIsTakenByAnotherApp) {
  const std::string f = scratch.path();
  app(f + "/Halvik.app", "com.example.other");
  std::string old = f + "/" + name("old", testing::deadPid());
  app(old);
  setup->sweep({f});
  EXPECT_FALSE(pathThere(old));
  EXPECT_EQ(testing::readFile(f + "/Halvik Desktop.app/Contents/MacOS/Halvik"), "binary of " + old);
  EXPECT_EQ(testing::readFile(f + "/Halvik.app/Contents/MacOS/Halvik"),
            "binary of " + f + "/Halvik.app");
}

TEST_F(SweepTest, AnOldCopyBesideAnInstalledCopyIsDeleted) {
  for (const std::string installed : {"Halvik.app", "Halvik Desktop.app"}) {
    TempDir folder;
    const std::string f = folder.path();
    app(f + "/" + installed);
    std::string old = f + "/" + name("old", testing::deadPid());
    app(old);
    setup->sweep({f});
    expectSwept({old}, {f + "/" + installed});
    EXPECT_EQ(testing::readFile(f + "/" + installed + "/Contents/MacOS/Halvik"),
              "binary of " + f + "/" + installed);
    EXPECT_FALSE(
        pathThere(f + "/" + (installed == "Halvik.app" ? "Halvik Desktop.app" : "Halvik.app")));
  }
}

TEST_F(SweepTest, TwoOldCopiesAloneOneGoesBackTheOtherGoes) {
  const std::string f = scratch.path();
  std::string a = f + "/" + name("old", testing::deadPid());
  std::string b = f + "/" + name("old", testing::deadPid());
  app(a);
  app(b);
  setup->sweep({f});
  expectSwept({a, b}, {f + "/Halvik.app"});
  EXPECT_FALSE(pathThere(f + "/Halvik Desktop.app"));
}

TEST_F(SweepTest, AnOldCopyIsKeptWhenBothNamesHoldOtherThings) {
  const std::string f = scratch.path();
  app(f + "/Halvik.app", "com.example.other");
  testing::writeFile(f + "/Halvik Desktop.app", "a file that happens to have the name");
  std::string old = f + "/" + name("old", testing::deadPid());
  app(old);
  // A leftover that does go: once it has gone, the background deletions have run.
  std::string done = f + "/" + name("setup", testing::deadPid());
  app(done);
  setup->sweep({f});
  // Deleting it would lose the app; it waits for a sweep that can put it back.
  expectSwept({done}, {old + "/Contents/MacOS/Halvik"});
  // The deletions run in the order the folder listed them: give a later one time to show.
  EXPECT_FALSE(testing::waitUntil([&] { return !pathThere(old + "/Contents/MacOS/Halvik"); }, 0.3));
}

TEST_F(SweepTest, CutOffOrForeignOldCopiesAreNeverPutBack) {
  const std::string f = scratch.path();
  std::string cutOff = f + "/" + name("old", testing::deadPid());
  testing::writeFile(cutOff + "/Contents/MacOS/Halvik", "half");
  mark(cutOff);
  std::string foreign = f + "/" + name("old", testing::deadPid());
  app(foreign, "com.example.other");
  setup->sweep({f});
  expectSwept({cutOff}, {foreign});
  EXPECT_FALSE(pathThere(f + "/Halvik.app"));
  EXPECT_FALSE(pathThere(f + "/Halvik Desktop.app"));
}

// ---- the start-up sweep -------------------------------------------------------------------

TEST_F(SweepTest, StartUpSweepsTheScratchFolderOnly) {
  const std::string f = scratch.path();
  std::string top = f + "/" + name("setup", testing::deadPid());
  std::string deeper = f + "/sub/" + name("setup", testing::deadPid());
  std::string away = outside.path() + "/" + name("setup", testing::deadPid());
  for (const auto& p : {top, deeper, away}) app(p);
  setup->sweepLeft();
  expectSwept({top}, {deeper, away});
}

TEST_F(SweepTest, AnUninstallAlsoSweepsTheFolderOfTheBundleItRemoves) {
  const std::string f = scratch.path();
  start({"HalvikSetup", "--mode", "uninstall", "--dir", f + "/sub/Halvik.app"});
  std::string deeper = f + "/sub/" + name("remove", testing::deadPid());
  app(deeper);
  setup->sweepLeft();
  expectSwept({deeper}, {});
}

TEST_F(SweepTest, AnUninstallOutsideTheScratchFolderDoesNotReachOut) {
  start({"HalvikSetup", "--mode", "uninstall", "--dir", outside.path() + "/Halvik.app"});
  std::string away = outside.path() + "/" + name("remove", testing::deadPid());
  app(away);
  // A leftover in the scratch folder that does go shows the deletions have run.
  std::string done = scratch.path() + "/" + name("setup", testing::deadPid());
  app(done);
  setup->sweepLeft();
  expectSwept({done}, {away});
  // The deletions run in the order they were found: give a later one time to show.
  EXPECT_FALSE(testing::waitUntil([&] { return !pathThere(away); }, 0.3));
}

}  // namespace
}  // namespace hv
