// The staged copy and the swap, run in process on the main loop over real folders: a
// setup bundle carrying a payload, an install folder in the scratch folder, the real copy
// tool, and a paced copy tool (this test program started under another name) where a test
// needs the copy to be caught half way. The scene is support/stage_scene.h.
#include "main/install/stage.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "main/apps/discovery.h"
#include "main/hold/give_back.h"
#include "main/location/location.h"
#include "main/log.h"
#include "main/setup.h"
#include "main/uninstall/cleanup.h"
#include "platform/files/files.h"
#include "platform/files/quarantine.h"
#include "platform/files/seal.h"
#include "platform/files/working_copy.h"
#include "platform/processes/child.h"
#include "support/process_helpers.h"
#include "support/recording_page.h"
#include "support/refused_calls.h"
#include "support/stage_scene.h"
#include "support/testing.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::pathThere;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Every item below `top` (and `top` itself as "."), with its type, mode, and its content or
// where it leads. Names are taken as listed: a link is never resolved.
std::map<std::string, std::string> treeOf(const std::string& top) {
  std::map<std::string, std::string> out;
  auto describe = [](const fs::path& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return std::string("?");
    std::string d = std::to_string(st.st_mode);
    if (S_ISLNK(st.st_mode)) d += " -> " + testing::linkText(p);
    if (S_ISREG(st.st_mode)) {
      // Long contents by length and hash, so a difference stays readable.
      std::string text = readFile(p);
      d += text.size() <= 64 ? " " + text
                             : " " + std::to_string(text.size()) + " bytes #" +
                                   std::to_string(std::hash<std::string>()(text));
    }
    return d;
  };
  out["."] = describe(top);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::end(it);
       it.increment(ec))
    out[it->path().lexically_relative(top).string()] = describe(it->path());
  return out;
}

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

ino_t inodeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool mark(const std::string& path, const char* name = platform::quarantineAttribute) {
  return ::lsetxattr(path.c_str(), name, "0081;5f", 7, 0) == 0;
}

const char* const kStopped = "Something stopped the installation before it finished.";
const char* const kStillOpen = "Halvik is still open. Quit it, then try again.";

class StageTest : public testing::StageScene {};

// ---- the copy and the exchange ------------------------------------------------------------

TEST_F(StageTest, AFreshInstallLeavesTheNewCopyAndNothingElse) {
  const std::string held = holdOnePart();
  setup->copied = false;
  auto result = run();
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(treeOf(dest), treeOf(payload));
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{"Halvik.app"});
  EXPECT_EQ(setup->installed, dest);
  EXPECT_TRUE(setup->copied);
  EXPECT_FALSE(setup->inner);
  // The hold ended by discarding the held update.
  EXPECT_FALSE(setup->holding);
  EXPECT_FALSE(pathThere(held));
  // A copy this small sends at most a few samples, then the check's own event.
  ASSERT_FALSE(page->events.empty());
  EXPECT_TRUE(isVerifiedEvent(page->events.back().v, payloadSize())) << page->events.back().v;
  checkCopyEvents(copyEvents(true), payloadSize());
}

// A payload holding a chain of folders deeper than the descriptors the program may have
// at once installs whole.
TEST_F(StageTest, APayloadDeeperThanTheDescriptorLimitIsInstalledWhole) {
  const std::string chain = payload + "/Contents/Resources";
  ASSERT_EQ(std::system(("mkdir -p '" + chain + "' && cd '" + chain +
                         "' && for i in $(seq 1 1500); do mkdir d && cd d || exit 1; done && "
                         "echo deep > bottom.txt")
                            .c_str()),
            0);
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = {std::min<rlim_t>(saved.rlim_cur, 1024), saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto result = run();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(result, std::nullopt);
  const auto installed = treeOf(dest);
  std::string bottom = "Contents/Resources";
  for (int i = 0; i < 1500; ++i) bottom += "/d";
  EXPECT_EQ(installed.count(bottom + "/bottom.txt"), 1u) << "the bottom was not installed";
  EXPECT_TRUE(installed == treeOf(payload)) << "the installed copy differs from the payload";
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{"Halvik.app"});
}

// A payload that is a link to the app is copied as the folder it leads to: the installed
// copy is a real, whole folder that outlives the setup bundle.
TEST_F(StageTest, APayloadThatIsALinkIsInstalledAsTheFolderItLeadsTo) {
  testing::TempDir elsewhere;
  const std::string real = elsewhere / "Halvik.app";
  usePayload([&](const std::string& p) {
    makeApp(real, appId);
    testing::makeDirs(parentOf(p));
    ASSERT_EQ(::symlink(real.c_str(), p.c_str()), 0);
  });
  EXPECT_EQ(run(), std::nullopt);
  struct stat st;
  ASSERT_EQ(::lstat(dest.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode)) << "the installed copy is not a folder";
  EXPECT_EQ(treeOf(dest), treeOf(real));
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{"Halvik.app"});
  // The setup bundle and what its link led to go; the installed app stays whole.
  const std::map<std::string, std::string> before = treeOf(dest);
  std::filesystem::remove_all(real);
  EXPECT_EQ(treeOf(dest), before);
  EXPECT_TRUE(isOurs(dest));
}

TEST_F(StageTest, AnUpdateSetsTheOldCopyAsideAndRemovesIt) {
  struct Case {
    const char* what;
    const char* name;
    bool stuck;  // a file in the old copy can't be deleted, so the set-aside copy stays
  } cases[] = {
      {"the first name", "Halvik.app", false},
      {"the second name", "Halvik Desktop.app", false},
      {"an old copy that can't all be deleted", "Halvik.app", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    testing::makeDirs(folder);
    dest = folder + "/" + c.name;
    installOld(dest);
    const std::string stuck = dest + "/Contents/Resources/old-only.txt";
    if (c.stuck && !testing::setFlags("+i", stuck)) {
      std::cout << "[ skipped case ] " << c.what << ": chattr +i is not possible here\n";
      continue;
    }
    const ino_t before = inodeOf(dest);
    auto result = run();
    EXPECT_EQ(result, std::nullopt);
    EXPECT_EQ(treeOf(dest), treeOf(payload));
    EXPECT_NE(inodeOf(dest), before) << "the new copy came by rename, not into the old folder";
    EXPECT_EQ(setup->installed, dest);
    if (c.stuck) {
      // It was set aside under the old name, and the removal left what it could not take.
      EXPECT_EQ(inodeOf(old()), before);
      EXPECT_EQ(readFile(old() + "/Contents/Resources/old-only.txt"), "the old copy");
      EXPECT_EQ(namesIn(folder), (std::vector<std::string>{oldName(::getpid()), c.name}));
      testing::setFlags("-i", old() + "/Contents/Resources/old-only.txt");
    } else {
      EXPECT_EQ(namesIn(folder), std::vector<std::string>{c.name});
    }
  }
}

TEST_F(StageTest, ADanglingLinkUnderTheAppsNameGivesWayToTheCopy) {
  // The name counts as free (nothing is found there), but a rename can't go over the link.
  ASSERT_EQ(::symlink("/nonexistent/Halvik.app", dest.c_str()), 0);
  auto result = run();
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(treeOf(dest), treeOf(payload));
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{"Halvik.app"});
}

// Copies an earlier process with our id left (carrying its mark) are cleared first.
TEST_F(StageTest, LeftoversUnderOurOwnIdAreClearedFirst) {
  makeApp(staged(), appId);
  writeFile(staged() + "/Contents/Resources/left.txt", "left");
  makeApp(old(), appId);
  ASSERT_TRUE(testing::markWorking(staged(), ::getpid()));
  ASSERT_TRUE(testing::markWorking(old(), ::getpid()));
  installOld(dest);
  auto result = run();
  EXPECT_EQ(result, std::nullopt);
  // Not a copy inside the leftover, nor a merge with it: exactly the payload.
  EXPECT_EQ(treeOf(dest), treeOf(payload));
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{"Halvik.app"});
  EXPECT_NE(hv::platform::workingCopyDoubt(dest, workMark(::getpid())), std::nullopt)
      << "the installed copy still carries the working-copy mark";
}

// Anything else under our working names (a folder without our mark, a file, a link) is no
// copy of ours: it is left alone, and without the name the install stops before it copies.
TEST_F(StageTest, WhatIsNoWorkingCopyOfOursIsLeftAloneAndStopsTheInstall) {
  struct Case {
    const char* what;
    std::function<void(const std::string& staged)> make;
  } cases[] = {
      {"a folder without the mark", [](const std::string& s) { makeApp(s, appId); }},
      {"a folder with another process's mark",
       [](const std::string& s) {
         makeApp(s, appId);
         testing::markWorking(s, ::getpid() + 1);
       }},
      {"a file", [](const std::string& s) { writeFile(s, "a file"); }},
      {"a dangling link",
       [](const std::string& s) { (void)::symlink("/nonexistent/Halvik.app", s.c_str()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    testing::makeDirs(folder);
    installOld(dest);
    const auto before = treeOf(dest);
    c.make(staged());
    struct stat there;
    ASSERT_EQ(::lstat(staged().c_str(), &there), 0);
    auto result = run();
    EXPECT_EQ(result, Setup::fail(kStopped));
    EXPECT_EQ(treeOf(dest), before);
    struct stat after;
    ASSERT_EQ(::lstat(staged().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, there.st_ino) << "what was at the staged name was replaced";
  }
}

TEST_F(StageTest, ACopyThatFailsOrIsNotTheAppIsRefusedAndRemoved) {
  TempDir tools;
  writeFile(tools / "plain", "not a program");
  writeFile(tools / "killed", "#!/bin/sh\nkill -KILL $$\n");
  writeFile(tools / "half",
            "#!/bin/sh\nmkdir -p \"$4\" && cp -a \"$3/Contents\" \"$4/\"\nexit 1\n");
  ::chmod((tools / "killed").c_str(), 0755);
  ::chmod((tools / "half").c_str(), 0755);
  const std::string stoppedDitto = std::string(kStopped) + " (ditto)";
  auto ours = [](const std::string& p) { makeApp(p, appId); };
  struct Case {
    const char* what;
    std::string tool;
    std::function<void(const std::string&)> payload;
    std::string message;
    bool started;
  } cases[] = {
      {"the tool ends with status 1", "/bin/false", ours, kStopped, true},
      {"the tool is killed", tools / "killed", ours, kStopped, true},
      {"the tool copies half, then fails", tools / "half", ours, kStopped, true},
      {"another app's payload", stageTesting::copyTool,
       [](const std::string& p) { makeApp(p, "com.example.other"); }, kStopped, true},
      {"a payload without an identifier", stageTesting::copyTool,
       [](const std::string& p) { makeApp(p, ""); }, kStopped, true},
      {"a payload without Info.plist", stageTesting::copyTool,
       [](const std::string& p) {
         makeApp(p, appId);
         fs::remove(p + "/Contents/Info.plist");
       },
       kStopped, true},
      {"the tool is missing", tools / "missing", ours, stoppedDitto, false},
      {"the tool may not be run", tools / "plain", ours, stoppedDitto, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    testing::makeDirs(folder);
    installOld(dest);
    const auto before = treeOf(dest);
    usePayload(c.payload);
    const std::string held = holdOnePart();
    stageTesting::copyTool = c.tool;
    auto result = run();
    EXPECT_EQ(result, Setup::fail(c.message));
    EXPECT_EQ(treeOf(dest), before);
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"Halvik.app"});
    EXPECT_EQ(setup->copied, c.started) << "the cancel point comes with the end of the copy";
    EXPECT_FALSE(setup->inner);
    EXPECT_FALSE(setup->installed);
    EXPECT_TRUE(setup->holding) << "the hold is the install's to give back";
    EXPECT_TRUE(pathThere(held));
    for (const Event& e : page->events) EXPECT_FALSE(isVerifiedEvent(e.v, payloadSize()));
  }
}

// A payload that no longer matches the seal it carries is refused once its copy is made,
// before anything is exchanged: each kind of damage, by the copy made in process and by
// the copy program, with the installed copy left as it was and the staged copy gone.
TEST_F(StageTest, APayloadThatDiffersFromItsSealIsRefusedBeforeTheSwap) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> damage;
  } cases[] = {
      {"one byte changed",
       [](const std::string& p) { writeFile(p + "/Contents/Resources/ui/index.html", "<p>hellO</p>"); }},
      {"a file missing", [](const std::string& p) { fs::remove(p + "/Contents/Data/part01.bin"); }},
      {"an extra file", [](const std::string& p) { writeFile(p + "/Contents/Resources/more", "x"); }},
      {"an extra folder", [](const std::string& p) { testing::makeDirs(p + "/Contents/PlugIns"); }},
      {"a changed mode",
       [](const std::string& p) { ::chmod((p + "/Contents/MacOS/Halvik").c_str(), 0644); }},
      {"a folder's changed mode",
       [](const std::string& p) { ::chmod((p + "/Contents/Resources/empty").c_str(), 0777); }},
      {"a retargeted link",
       [](const std::string& p) {
         fs::remove(p + "/Contents/Resources/start");
         fs::create_symlink("ui/other.html", p + "/Contents/Resources/start");
       }},
      {"a file where a folder was",
       [](const std::string& p) {
         fs::remove(p + "/Contents/Resources/empty");
         writeFile(p + "/Contents/Resources/empty", "");
       }},
      {"the seal itself edited",
       [](const std::string& p) {
         const std::string seal = p + "/" + platform::sealPath;
         std::string text = readFile(seal);
         text.replace(text.find(" 0644 "), 6, " 0600 ");
         writeFile(seal, text);
       }},
      {"the seal removed",
       [](const std::string& p) { fs::remove(p + "/" + platform::sealPath); }},
  };
  for (const std::string& tool : {std::string(), std::string("/bin/cp")}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (tool.empty() ? ", copied in process" : ", by cp"));
      fs::remove_all(folder);
      testing::makeDirs(folder);
      installOld(dest);
      // An older version, none of whose files holds what the damaged one was sealed with:
      // where the installed copy does, an update takes it from there instead
      // (update_writes_test).
      writeFile(dest + "/Contents/Resources/ui/index.html", "<p>older</p>");
      const auto before = treeOf(dest);
      usePayload([&](const std::string& p) {
        makeApp(p, appId, 3, 70000);
        std::string why;
        ASSERT_TRUE(platform::writeSeal(p, &why)) << why;
        c.damage(p);
      });
      stageTesting::copyTool = tool;
      auto result = run();
      // A seal removed leaves a payload without one, installed as it is; anything else
      // is refused.
      if (std::string(c.what) == "the seal removed") {
        EXPECT_EQ(result, std::nullopt);
        continue;
      }
      EXPECT_EQ(result, Setup::fail(damagedSetup));
      EXPECT_EQ(treeOf(dest), before);
      EXPECT_EQ(namesIn(folder), std::vector<std::string>{"Halvik.app"});
      EXPECT_FALSE(setup->installed);
      EXPECT_NE(readFile(logPath()).find("differs from the payload\u2019s seal"),
                std::string::npos);
    }
  }
  // The same payload undamaged is installed, its seal with it.
  fs::remove_all(folder);
  testing::makeDirs(folder);
  usePayload([&](const std::string& p) {
    makeApp(p, appId, 3, 70000);
    ASSERT_TRUE(platform::writeSeal(p));
  });
  stageTesting::copyTool = "";
  EXPECT_EQ(run(), std::nullopt);
  EXPECT_EQ(readFile(dest + "/" + platform::sealPath), readFile(payload + "/" + platform::sealPath));
}

TEST_F(StageTest, ACopyThatRunsOutOfRoomIsRefusedAsTheToolsFailureWas) {
  // The install folder on a small file system of its own: the data does not fit, or the
  // names do not; the copy made in process answers as `cp -a` does.
  usePayload([](const std::string& p) { makeApp(p, appId, 3, 1 << 20); });
  struct Case {
    const char* what;
    const char* options;
  } cases[] = {
      {"a full volume", "size=1m"},
      {"no room for another name", "nr_inodes=12"},
  };
  for (const auto& c : cases) {
    for (const std::string copier : {"", "/bin/cp"}) {
      SCOPED_TRACE(std::string(c.what) + " with " +
                   (copier.empty() ? "the copy in process" : copier));
      fs::remove_all(folder);
      testing::makeDirs(folder);
      if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, c.options) != 0)
        GTEST_SKIP() << "mounting a small file system is not allowed here";
      stageTesting::copyTool = copier;
      const std::string held = holdOnePart();
      setup->copied = false;
      auto result = run();
      EXPECT_EQ(result, Setup::fail(kStopped));
      EXPECT_TRUE(namesIn(folder).empty()) << "the partial copy was left";
      EXPECT_TRUE(setup->copied);
      EXPECT_FALSE(setup->inner);
      EXPECT_FALSE(setup->installed);
      EXPECT_TRUE(pathThere(held));
      ::umount2(folder.c_str(), MNT_DETACH);
    }
  }
}

TEST_F(StageTest, WhatThisAccountCannotReadOrMakeIsRefusedAsTheToolsFailureWas) {
  if (!testing::isRoot()) GTEST_SKIP() << "needs root to prepare files another account owns";
  // Run as an unprivileged account: a file of the payload it can't read, found after
  // read-only folders were already closed; and an install folder it can't write in.
  usePayload([](const std::string& p) {
    makeApp(p, appId, 3, 5000);
    ::chmod((p + "/Contents/Resources/ui").c_str(), 0555);
    ::chmod((p + "/Contents/Data").c_str(), 0555);
  });
  const std::string secret = payload + "/Contents/Resources/private.key";
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  ASSERT_TRUE(testing::giveTree(folder, testing::kNobody, testing::kNobody));
  const std::string closed = scratch.path() + "/Closed";
  testing::makeDirs(closed);
  hv::Setup* s = setup.get();
  const std::string f = folder, d = dest;
  for (const std::string copier : {"", "/bin/cp"}) {
    SCOPED_TRACE(copier.empty() ? "the copy in process" : copier);
    stageTesting::copyTool = copier;
    // `cp -a` gives a folder its read-only mode as soon as it is full, so what it leaves
    // may hold folders this account can no longer empty; the copy in process leaves none.
    const bool clean = copier.empty();
    auto status = testing::asNobody([s, f, d, closed, clean] {
      const int64_t size = std::max<int64_t>(dirBytes(s->payload), 1);
      bool ok = runMain(s->stageAndSwap(f, d, size, kId)) == Setup::fail(kStopped) &&
                (!clean || namesIn(f).empty());
      ok = ok &&
           runMain(s->stageAndSwap(closed, closed + "/Halvik.app", size, kId)) ==
               Setup::fail(kStopped) &&
           namesIn(closed).empty();
      return ok && !s->installed;
    });
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << "not refused as the tool's failure, or something was left";
    for (const std::string& left : namesIn(folder)) fs::remove_all(folder + "/" + left);
  }
}

TEST_F(StageTest, TheDestinationHoldingAnotherAppIsLeftAloneAndTheHelperLetGo) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"another vendor's app", [](const std::string& d) { makeApp(d, "com.example.other"); }},
      {"an app without an identifier", [](const std::string& d) { makeApp(d, ""); }},
      {"a folder without Info.plist",
       [](const std::string& d) { writeFile(d + "/readme", "mine"); }},
      {"a plain file", [](const std::string& d) { writeFile(d, "a file named like the app"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    testing::makeDirs(folder);
    c.make(dest);
    const auto before = treeOf(dest);
    const std::string held = holdOnePart();
    setup->frozen = testing::deadPid();  // a helper held stopped, gone by now
    auto result = run();
    EXPECT_EQ(result, Setup::fail(refusal::namesTaken));
    EXPECT_EQ(treeOf(dest), before);
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"Halvik.app"});
    EXPECT_FALSE(setup->installed);
    // The helper is let go of; what it set aside stays for the install's ending steps.
    EXPECT_EQ(setup->frozen, 0);
    EXPECT_TRUE(setup->holding);
    EXPECT_TRUE(pathThere(held));
  }
}

TEST_F(StageTest, QuarantineGoesFromTheCopyAndOtherAttributesStay) {
  if (!testing::userAttrsHere(folder))
    GTEST_SKIP() << "the scratch folder takes no user attributes";
  for (const std::string rel : {"", "/Contents", "/Contents/Info.plist", "/Contents/MacOS/Halvik",
                                "/Contents/Resources/ui/index.html"}) {
    ASSERT_TRUE(mark(payload + rel)) << rel;
    ASSERT_TRUE(mark(payload + rel, "user.kept"));
  }
  // A read-only file: the mark must go from it all the same.
  ::chmod((payload + "/Contents/Resources/ui/index.html").c_str(), 0444);
  // The copy in process leaves the mark out; after `cp -a` it is taken off.
  for (const std::string copier : {"", "/bin/cp"}) {
    SCOPED_TRACE(copier.empty() ? "the copy in process" : copier);
    fs::remove_all(folder);
    testing::makeDirs(folder);
    stageTesting::copyTool = copier;
    auto result = run();
    ASSERT_EQ(result, std::nullopt);
    for (const auto& [rel, what] : treeOf(dest)) {
      SCOPED_TRACE(rel);
      EXPECT_FALSE(testing::hasAttr(dest + "/" + rel, platform::quarantineAttribute));
    }
    for (const std::string rel : {"", "/Contents", "/Contents/MacOS/Halvik"}) {
      EXPECT_TRUE(testing::hasAttr(dest + rel, "user.kept")) << rel;
      EXPECT_TRUE(testing::hasAttr(payload + rel, platform::quarantineAttribute))
          << "the payload keeps it";
    }
    EXPECT_EQ(treeOf(dest), treeOf(payload));
  }
}

// ---- progress, cancel and a copy of the app starting meanwhile ---------------------------------

TEST_F(StageTest, ProgressGrowsAndTurnsToPlaceAtTheSplit) {
  for (const std::string copier : {"in process", "cp"}) {
    SCOPED_TRACE(copier);
    fs::remove_all(folder);
    testing::makeDirs(folder);
    useSlowPayload();
    useSlow(copier);
    setup->copied = false;
    auto result = run();
    ASSERT_EQ(result, std::nullopt);
    EXPECT_EQ(treeOf(dest), treeOf(payload));
    const int64_t size = payloadSize();
    ASSERT_GE(page->events.size(), 4u);
    EXPECT_TRUE(isVerifiedEvent(page->events.back().v, size)) << page->events.back().v;
    auto events = copyEvents(true);
    EXPECT_GE(checkCopyEvents(events, size), 1) << "no event came late enough to check the rate";
    bool unpack = false, place = false;
    for (const Event& e : events) (e.v["phase"] == "unpack" ? unpack : place) = true;
    EXPECT_TRUE(unpack);
    EXPECT_TRUE(place);
  }
}

TEST_F(StageTest, MoreBytesThanTheSizeStayAtTheTopOfTheRange) {
  useSlowPayload();
  useSlowCopier();
  const int64_t size = payloadSize() / 4;
  auto result = run(size);
  ASSERT_EQ(result, std::nullopt);
  auto events = copyEvents(true);
  checkCopyEvents(events, size);
  int over = 0;
  for (const Event& e : events) {
    if (e.v["done"].get<int64_t>() < size) continue;
    ++over;
    EXPECT_EQ(e.v["phase"], "place");
    EXPECT_EQ(e.v["percent"], 93.0);
  }
  EXPECT_GE(over, 2);
  EXPECT_TRUE(isVerifiedEvent(page->events.back().v, size));
}

TEST_F(StageTest, ACancelDuringTheCopyStopsItAndRemovesTheStagedCopy) {
  for (const std::string copier : {"in process", "cp"}) {
    SCOPED_TRACE(copier);
    fs::remove_all(folder);
    testing::makeDirs(folder);
    useSlowPayload();
    installOld(dest);
    // A read-only folder in the payload, which the copy closes as soon as it is full.
    ::chmod((payload + "/Contents/Resources/ui").c_str(), 0555);
    const auto before = treeOf(dest);
    pid_t tool = 0;
    bool caught = false;
    useSlow(copier, [&](const Event&) {
      // What the cancel rule does, on the first sample.
      if (setup->cancelAsked) return;
      ASSERT_TRUE(setup->inner);
      if (auto child = std::dynamic_pointer_cast<platform::Child>(setup->inner))
        tool = child->pid();
      caught = true;
      setup->cancelAsked = true;
      EXPECT_TRUE(setup->inner->terminate());
      if (gate) gate->openAll();
    });
    setup->copied = false;
    setup->cancelAsked = false;
    auto result = run();
    EXPECT_EQ(result, (json{{"ok", false}, {"cancelled", true}}));
    ASSERT_TRUE(caught) << "the copy ended before the first sample";
    EXPECT_EQ(tool > 0, copier == "cp");
    // The copy may take a moment to end; no sample can have reached the split meanwhile.
    for (const Event& e : page->events) EXPECT_EQ(e.v["phase"], "unpack");
    EXPECT_FALSE(setup->copied);
    EXPECT_FALSE(setup->inner);
    if (tool) EXPECT_EQ(testing::procState(tool), 0) << "the copy tool is gone and reaped";
    EXPECT_EQ(treeOf(dest), before);
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"Halvik.app"});
    ::chmod((payload + "/Contents/Resources/ui").c_str(), 0755);
  }
}

TEST_F(StageTest, ACancelBeforeTheCopyStartsNothing) {
  TempDir marks;
  writeFile(marks / "tool", "#!/bin/sh\ntouch '" + (marks / "ran") + "'\n");
  ::chmod((marks / "tool").c_str(), 0755);
  stageTesting::copyTool = marks / "tool";
  makeApp(staged(), appId);  // a leftover under our id
  ASSERT_TRUE(testing::markWorking(staged(), ::getpid()));
  setup->cancelAsked = true;
  auto result = run();
  EXPECT_EQ(result, (json{{"ok", false}, {"cancelled", true}}));
  EXPECT_FALSE(pathThere(staged()));
  EXPECT_TRUE(namesIn(folder).empty());
  EXPECT_TRUE(page->events.empty());
  EXPECT_FALSE(setup->copied);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(pathThere(marks / "ran")) << "the copy tool was started";
}

TEST_F(StageTest, TheAppStartedDuringTheCopyStopsTheExchange) {
  useSlowPayload();
  installOld(dest);
  const auto before = treeOf(dest);
  const ino_t inode = inodeOf(dest);
  pid_t app = 0;
  useSlowCopier([&](const Event&) {
    if (app) return;
    // The user opens a copy of the app from somewhere else in the scratch folder.
    std::string bundle = scratch.path() + "/Elsewhere/Halvik.app";
    testing::makeBundle(bundle, appId, "Halvik");
    testing::copyProgram("/bin/sleep", bundle + "/Contents/MacOS/Halvik");
    app = testing::startProgram(bundle + "/Contents/MacOS/Halvik", {"60"});
    children.push_back(app);
    EXPECT_TRUE(testing::waitUntil([&] { return halvikPids().count(app) > 0; }, 10));
  });
  const std::string held = holdOnePart();
  auto result = run();
  EXPECT_EQ(result, Setup::fail(kStillOpen));
  EXPECT_GT(app, 0);
  EXPECT_EQ(treeOf(dest), before);
  EXPECT_EQ(inodeOf(dest), inode);
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{"Halvik.app"});
  EXPECT_FALSE(setup->installed);
  EXPECT_TRUE(setup->holding);
  EXPECT_TRUE(pathThere(held));
}

TEST_F(StageTest, AVirtualClockWaitsForTheCopyInsteadOfRacingAhead) {
  // A copy that takes half a second of real time.
  TempDir tools;
  writeFile(tools / "late-cp", "#!/bin/sh\nsleep 0.5\nexec cp \"$@\"\n");
  ::chmod((tools / "late-cp").c_str(), 0755);
  stageTesting::copyTool = tools / "late-cp";
  useVirtualTime(true);
  const double start = now();
  auto result = run();
  const double spent = now() - start;
  useVirtualTime(false);
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(treeOf(dest), treeOf(payload));
  // The first sample's pause ends only once the copy has: no sample of a copy that ended,
  // and the clock moved by that one pause, not by a sample every few microseconds.
  ASSERT_EQ(page->events.size(), 1u);
  EXPECT_TRUE(isVerifiedEvent(page->events[0].v, payloadSize()));
  EXPECT_LT(spent, 1.0);
}

// ---- the old copy that can't be set aside ----------------------------------------------------

TEST_F(StageTest, AnOldCopyThisAccountMayNotMoveIsLeftInPlace) {
  if (!testing::isRoot()) GTEST_SKIP() << "needs root to prepare a copy another account owns";
  // A shared folder (sticky, like /tmp) where anyone may add, but only an item's owner may
  // move it: the installed copy is root's, the run is nobody's.
  installOld(dest);
  ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
  // Everything in the payload readable by the unprivileged account.
  ASSERT_EQ(::chmod((payload + "/Contents/Resources/private.key").c_str(), 0644), 0);
  const auto before = treeOf(dest);
  hv::Setup* s = setup.get();
  const std::string f = folder, d = dest;
  auto status = testing::asNobody([s, f, d] {
    auto result = runMain(s->stageAndSwap(f, d, std::max<int64_t>(dirBytes(s->payload), 1), kId));
    const std::string staged = f + "/" + stagedName(::getpid());
    const std::string old = f + "/" + oldName(::getpid());
    return result == Setup::fail(refusal::theirsInstall) && !pathThere(staged) && !pathThere(old) &&
           !s->installed;
  });
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << "not refused with the account message, or something was left";
  EXPECT_EQ(treeOf(dest), before);
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{"Halvik.app"});
}

TEST_F(StageTest, AnOldNameThatCannotBeClearedStopsTheExchangeUntouched) {
  if (!testing::isRoot()) GTEST_SKIP() << "needs root to make a folder that can't be deleted";
  installOld(dest);
  const auto before = treeOf(dest);
  testing::makeDirs(old() + "/Contents");
  if (!testing::setFlags("+i", old())) GTEST_SKIP() << "chattr +i is not possible here";
  auto result = run();
  testing::setFlags("-i", old());
  // Set aside over something already there would lose it: refused, and nothing replaced.
  EXPECT_EQ(result, Setup::fail(kStopped));
  EXPECT_EQ(treeOf(dest), before);
  EXPECT_TRUE(pathThere(old() + "/Contents"));
  EXPECT_FALSE(pathThere(staged()));
  EXPECT_FALSE(setup->installed);
}

// The new copy can't be renamed into place after the old one was set aside: the old copy,
// the user's only one, goes back under its name, whole.
TEST_F(StageTest, ANewCopyThatCannotGoInPutsTheOldCopyBack) {
  installOld(dest);
  const auto before = treeOf(dest);
  const ino_t was = inodeOf(dest);
  TempDir away;
  bool between = false;
  stageTesting::betweenRenames = [&] {
    between = true;
    // The moment between the two renames: the old copy is aside, the name is free.
    EXPECT_FALSE(pathThere(dest));
    EXPECT_EQ(inodeOf(old()), was);
    // The staged copy goes, so the second rename fails.
    ASSERT_EQ(::rename(staged().c_str(), (away.path() + "/taken").c_str()), 0);
  };
  auto result = run();
  EXPECT_TRUE(between) << "the exchange never reached its second rename";
  EXPECT_EQ(result, Setup::fail(kStopped));
  EXPECT_EQ(inodeOf(dest), was);
  EXPECT_EQ(treeOf(dest), before);
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{"Halvik.app"});
  EXPECT_FALSE(setup->installed);
}

// ---- the small reckonings -----------------------------------------------------------------------

TEST(CopyProgress, FractionAndEstimate) {
  struct Fraction {
    int64_t copied, size;
    double fraction;
  } fractions[] = {
      {0, 100, 0}, {50, 100, 0.5}, {100, 100, 1}, {150, 100, 1}, {-5, 100, 0}, {57, 100, 0.57},
  };
  for (const auto& f : fractions)
    EXPECT_DOUBLE_EQ(copyFraction(f.copied, f.size), f.fraction) << f.copied << "/" << f.size;

  struct Estimate {
    int64_t size, copied;
    double elapsed;
    int64_t eta;
  } estimates[] = {
      {100, 50, 0.0, 12},    // nothing known yet
      {100, 50, 0.5, 12},    // the warm-up itself is not past
      {100, 50, 0.51, 3},    // 50 left at 98 per second: 1 s, plus 2
      {100, 25, 1.0, 5},     // 75 left at 25 per second: 3 s exactly
      {1000, 10, 1.0, 101},  // 990 left at 10 per second
      {1000, 0, 3.0, 12},    // no rate yet
      {100, 100, 2.0, 2},    // all there: only the margin
      {100, 200, 1.0, 2},    // over by a little: rounds up to 0
      {10, 1000, 10.0, -7},  // far over: below 0, shown as 0
  };
  for (const auto& e : estimates)
    EXPECT_EQ(copyEstimate(e.size, e.copied, e.elapsed), e.eta)
        << e.size << " " << e.copied << " " << e.elapsed;
}

TEST(CopyHook, NamesTheCopyProgramOnlyInTestMode) {
  TempDir apps;
  struct Case {
    const char* what;
    std::optional<std::string> testApps, hook;
    std::string tool;
  } cases[] = {
      {"no hook", apps.path(), std::nullopt, ""},
      {"the hook in test mode", apps.path(), "/bin/cp", "/bin/cp"},
      {"the hook outside test mode", std::nullopt, "/bin/cp", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::startAs({"HalvikSetup"},
                     {{"HV_SETUP_TEST_APPS", c.testApps}, {"HV_SETUP_TEST_COPY", c.hook}});
    EXPECT_EQ(copyTool(), c.tool);
  }
  testing::startAs({"HalvikSetup"},
                   {{"HV_SETUP_TEST_APPS", std::nullopt}, {"HV_SETUP_TEST_COPY", std::nullopt}});
}

TEST_F(StageTest, TheEventNeverShowsANegativeEstimate) {
  // Far more copied than the size gives an estimate below 0; the page sees 0.
  ASSERT_LT(copyEstimate(10, 1000, 10.0), 0);
  setup->progress(kId, "place", 93, 1000, 10, copyEstimate(10, 1000, 10.0));
  ASSERT_EQ(page->events.size(), 1u);
  EXPECT_EQ(page->events[0].v["etaSec"], 0);
}

TEST(RenameNew, NeverReplacesAnything) {
  // Where the kernel offers the no-replace rename, and where it doesn't (an older kernel
  // answers ENOSYS, a file system without it EINVAL): then the rename looks first.
  struct Kernel {
    const char* what;
    int refusal;  // renameat2's answer, 0 when it runs
  } kernels[] = {
      {"renameat2 with RENAME_NOREPLACE", 0},
      {"no renameat2 (ENOSYS)", ENOSYS},
      {"no RENAME_NOREPLACE (EINVAL)", EINVAL},
  };
  struct Case {
    const char* what;
    std::function<void(const std::string&)> target;  // what is at `to` beforehand
    int error;
  } cases[] = {
      {"nothing", [](const std::string&) {}, 0},
      {"a file", [](const std::string& to) { writeFile(to, "there"); }, EEXIST},
      {"an empty folder", [](const std::string& to) { testing::makeDirs(to); }, EEXIST},
      {"a dangling link", [](const std::string& to) { ::symlink("/nonexistent", to.c_str()); },
       EEXIST},
  };
  for (const auto& k : kernels) {
    SCOPED_TRACE(k.what);
    TempDir t;
    int n = 0;
    for (const auto& c : cases) {
      const std::string from = t / ("from" + std::to_string(n)),
                        to = t / ("to" + std::to_string(n));
      ++n;
      writeFile(from + "/inside", "moving");
      c.target(to);
    }
    // The renames, run where the kernel answers as this case says; every departure from
    // what is expected is one line.
    auto renames = [&] {
      std::string problems;
      int i = 0;
      for (const auto& c : cases) {
        const std::string from = t / ("from" + std::to_string(i)),
                          to = t / ("to" + std::to_string(i));
        ++i;
        const auto before = pathThere(to) ? treeOf(to) : std::map<std::string, std::string>{};
        const int error = platform::renameNew(from, to);
        const bool moved =
            !pathThere(from) && pathThere(to + "/inside") && readFile(to + "/inside") == "moving";
        const bool kept = readFile(from + "/inside") == "moving" && treeOf(to) == before &&
                          !denied(std::error_code(error, std::generic_category()));
        if (error != c.error || !(c.error == 0 ? moved : kept))
          problems += std::string(c.what) + ": error " + std::to_string(error) + "\n";
      }
      if (platform::renameNew(t / "missing", t / "elsewhere") != ENOENT)
        problems += "a missing item was not answered ENOENT\n";
      return problems;
    };
    if (k.refusal == 0) {
      EXPECT_EQ(renames(), "");
      continue;
    }
    auto status = testing::withCallsRefused({SYS_renameat2}, k.refusal, [&] {
      const std::string problems = renames();
      std::fputs(problems.c_str(), stderr);
      return problems.empty();
    });
    if (!status) {
      std::cout << "[ skipped case ] " << k.what << ": seccomp is not available here\n";
      continue;
    }
    EXPECT_EQ(*status, 0) << "something was replaced, or the answers were wrong (see above)";
  }
}

TEST_F(StageTest, ADiskThatWillNotFlushStopsTheInstallBeforeTheSwap) {
  // The kernel made to answer every flush with an error. EIO: the new copy may not be on
  // the disk, so it is never put in place; the installed copy stays as it was, the staged
  // one goes, and the install says why. EINVAL or ENOTSUP: a file system that can't flush
  // at all, where the install goes on.
  const std::string unsaved =
      "Halvik couldn\u2019t be saved safely on that disk, so nothing was changed. Check the "
      "disk or choose another location, then try again.";
  struct Case {
    const char* what;
    int error;
    bool installs;
  } cases[] = {
      {"EIO", EIO, false},
      {"EINVAL", EINVAL, true},
      {"ENOTSUP", ENOTSUP, true},
  };
  usePayload([](const std::string& p) { makeApp(p, appId, 4, 50000); });
  for (const auto& c : cases) {
    for (const std::string copier : {"", "/bin/cp"}) {
      SCOPED_TRACE(std::string(c.what) + " with " +
                   (copier.empty() ? "the copy in process" : copier));
      fs::remove_all(folder);
      testing::makeDirs(folder);
      installOld(dest);
      const auto before = treeOf(dest);
      stageTesting::copyTool = copier;
      const std::string held = holdOnePart();
      hv::Setup* s = setup.get();
      const std::string f = folder, d = dest;
      const int64_t size = payloadSize();
      auto status = testing::withCallsRefused({SYS_fsync, SYS_fdatasync, SYS_syncfs}, c.error, [&] {
        auto result = runMain(s->stageAndSwap(f, d, size, kId));
        const bool ok = c.installs ? result == std::nullopt && s->installed == d
                                   : result == Setup::fail(unsaved) && !s->installed && s->holding;
        if (!ok) std::fprintf(stderr, "answered %s\n", result ? result->dump().c_str() : "done");
        return ok;
      });
      if (!status) GTEST_SKIP() << "the kernel can't be made to refuse a call here (seccomp)";
      EXPECT_EQ(*status, 0) << "not answered as expected (see above)";
      EXPECT_EQ(treeOf(dest), c.installs ? treeOf(payload) : before);
      EXPECT_EQ(namesIn(folder), std::vector<std::string>{"Halvik.app"});
      // Given back by the install's end when it did not go through; discarded when it did.
      EXPECT_EQ(pathThere(held), !c.installs);
    }
  }
}

}  // namespace
}  // namespace hv
