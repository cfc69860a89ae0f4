// The hold mark, the helper-job queries and the start-up recovery of a hold that an
// abruptly ended window left behind. The update helper is a real process that the job
// registry names; the app's processes are real programs in app bundles in the scratch
// folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "main/apps/discovery.h"
#include "main/hold/give_back.h"
#include "main/setup.h"
#include "support/process_helpers.h"
#include "support/scratch_setup.h"
#include "support/testing.h"

namespace hv {
namespace {

using nlohmann::json;
using testing::pathThere;
using testing::readFile;
using testing::StdoutCapture;
using testing::TempDir;
using testing::writeFile;

// Tests how a hold on the app's updates is recorded in a JSON mark, and how recovery undoes a hold
// whose owner is gone. The fixture starts real child processes to play the update helper, running
// copies of the app and a setup window, and it lays out the update parts as an earlier hold would.
// A recovery test puts these in place first, then writes a mark naming their process ids, runs
// recovery and compares the printed line. It then checks the parts, the mark, the job file and the
// helper's process state. Starters wait until each process is visible in its role, because
// recovery judges by live system state.
class HoldTest : public testing::ScratchSetupTest {
 protected:
  std::string jobFile() const {
    return home.path() + "/Library/LaunchJobs/hvsetuptest.ShipIt.plist";
  }

  // The update helper, running as its job: answers its process id once the registry
  // names it.
  pid_t startHelper() {
    testing::makeDirs(home.path() + "/Library/LaunchJobs");
    pid_t pid = testing::startProgram(testing::buildDir() + "/fixtures/shipit_fixture",
                                      {home.path() + "/Library/LaunchJobs", "hvsetuptest.ShipIt"});
    children.push_back(pid);
    // Starting the process is not enough: the registry names the helper only some time later, so
    // tests that query the job at once would race with it.
    EXPECT_TRUE(testing::waitUntil([&] { return setup->helperPid() == pid; }, 5))
        << "the registry never named the helper";
    return pid;
  }
  pid_t startStoppedHelper() {
    pid_t pid = startHelper();
    ::kill(pid, SIGSTOP);
    // The signal call can return before the stop shows in the process state. Recovery treats a
    // helper that is not stopped differently, so the tests must not go on until the state reads
    // 'T'.
    EXPECT_TRUE(testing::waitUntil([&] { return testing::procState(pid) == 'T'; }, 5));
    return pid;
  }

  // A running copy of the app in the scratch folder.
  pid_t startApp(const std::string& name) {
    // The name may include a subfolder, as in "Elsewhere/Halvik.app", which lets two copies of the
    // app run from different bundles at once.
    std::string bundle = scratch.path() + "/" + name;
    testing::makeBundle(bundle, appId, "Halvik");
    std::string exe = bundle + "/Contents/MacOS/Halvik";
    // A copy of sleep under the app's executable name gives a process that runs from inside the
    // bundle and simply stays alive for 60 seconds.
    testing::copyProgram("/bin/sleep", exe);
    pid_t pid = testing::startProgram(exe, {"60"});
    children.push_back(pid);
    EXPECT_TRUE(testing::waitUntil([&] { return halvikPidsHave(pid); }, 5));
    return pid;
  }
  static bool halvikPidsHave(pid_t pid);

  // A process that runs as a setup window: its executable lies where one's does.
  pid_t startSetupWindow() {
    std::string exe = other.path() + "/HalvikSetup.app/Contents/MacOS/HalvikSetup";
    testing::copyProgram("/bin/sleep", exe);
    pid_t pid = testing::startProgram(exe, {"60"});
    children.push_back(pid);
    // The exe link names the copied program only once the child has executed it. Before that, the
    // process would not yet pass for a setup window.
    EXPECT_TRUE(testing::waitUntil(
        [&] { return testing::linkText("/proc/" + std::to_string(pid) + "/exe") == exe; }, 5));
    return pid;
  }

  void writeMark(const std::string& text) { writeFile(setup->holdMark(), text); }

  // Both update parts set aside by an earlier hold: the first one alone in its held
  // copy, the second one both held and present again.
  void setAsideParts() {
    auto parts = setup->updateParts();
    // Only the held copy of the first part exists, so giving it back has to be a move into an
    // empty place.
    writeFile(heldCopy(parts[0]) + "/update.zip", "first");
    writeFile(heldCopy(parts[1]) + "/old", "held");
    writeFile(parts[1] + "/new", "written since");
  }
  void expectPartsGivenBack() {
    auto parts = setup->updateParts();
    EXPECT_EQ(readFile(parts[0] + "/update.zip"), "first");
    EXPECT_FALSE(pathThere(heldCopy(parts[0])));
    EXPECT_EQ(readFile(parts[1] + "/new"), "written since");
    // The part written since the hold wins as a whole: the held copy is dropped, and its files are
    // not merged into the present folder.
    EXPECT_FALSE(pathThere(parts[1] + "/old"));
    EXPECT_FALSE(pathThere(heldCopy(parts[1])));
  }
  void expectPartsUntouched() {
    auto parts = setup->updateParts();
    EXPECT_FALSE(pathThere(parts[0]));
    EXPECT_EQ(readFile(heldCopy(parts[0]) + "/update.zip"), "first");
    EXPECT_EQ(readFile(heldCopy(parts[1]) + "/old"), "held");
  }

  // Captures standard output around the recovery, so that a test can compare the whole report, or
  // the lack of one, with what it expects.
  std::string recover() {
    StdoutCapture out;
    setup->recoverHold();
    return out.take();
  }

  // The full report for one helper outcome: "none", "let go on" or "taken away". The comparison is
  // exact, so the middle dot and the final newline count.
  static std::string line(const std::string& outcome) {
    return "walk: given back what an earlier window held \u00b7 helper " + outcome + "\n";
  }

  TempDir other;
};

bool HoldTest::halvikPidsHave(pid_t pid) { return halvikPids().count(pid) > 0; }

// ---- places and the mark ------------------------------------------------------------------

TEST_F(HoldTest, PlacesAreUnderTheScratchCaches) {
  const std::string caches = scratch.path() + "/.library/Caches";
  EXPECT_EQ(setup->caches, caches);
  EXPECT_EQ(setup->holdMark(), caches + "/ai.halvik.desktop.setup-hold");
  EXPECT_EQ(setup->updateParts(),
            (std::vector<std::string>{caches + "/halvik-desktop-updater/pending",
                                      caches + "/ai.halvik.desktop.ShipIt"}));
  EXPECT_EQ(heldCopy(caches + "/x"), caches + "/x.hv");
}

TEST_F(HoldTest, MarkHoldWritesCompactJsonAtomically) {
  setup->frozen = 4242;
  // Given out of order on purpose: the mark is expected to list the ids ascending, as 100, 200,
  // 300.
  setup->heldFor = {300, 100, 200};
  setup->markHold();
  std::string text = readFile(setup->holdMark());
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << text;
  json mark = json::parse(text);
  EXPECT_EQ(mark, (json{{"holder", ::getpid()}, {"frozen", 4242}, {"for", {100, 200, 300}}}));
  EXPECT_TRUE(mark["for"].is_array());

  // A second mark replaces the first; no temporary file is left beside it.
  setup->frozen = 0;
  // With no ids the mark must still hold an empty list, not null. Recovery tells the two apart: a
  // list is checked against the running apps, while a value that is no list lets the helper go on.
  setup->heldFor.clear();
  setup->markHold();
  EXPECT_EQ(json::parse(readFile(setup->holdMark())),
            (json{{"holder", ::getpid()}, {"frozen", 0}, {"for", json::array()}}));
  // The mark is the only entry in the folder, so a leftover temporary file would make this count
  // 2.
  EXPECT_EQ(testing::entriesIn(setup->caches), 1);
}

TEST_F(HoldTest, MarkHoldWithoutACachesFolderIsQuiet) {
  // A plain file where the library folder belongs makes it impossible to create the caches folder
  // below it. Writing the mark must then fail without throwing.
  writeFile(scratch.path() + "/.library", "not a folder");
  setup->markHold();
  EXPECT_FALSE(pathThere(setup->holdMark()));
}

// ---- giving back one part -----------------------------------------------------------------

TEST_F(HoldTest, GivingBackOnePart) {
  struct Case {
    const char* name;
    bool held, present;
    std::string after;  // what the part holds afterwards; "" for nothing there
  };
  const Case cases[] = {
      {"nothing held, nothing there", false, false, ""},
      {"nothing held, part there", false, true, "present"},
      {"held, part gone", true, false, "held"},
      {"held, part there again", true, true, "present"},
  };
  for (const Case& c : cases) {
    // Each case uses its own name as the path, so nothing left by one case can affect the next.
    std::string part = scratch.path() + "/" + c.name;
    if (c.held) writeFile(heldCopy(part) + "/f", "held");
    if (c.present) writeFile(part + "/f", "present");
    giveBack(part);
    // Whatever the starting state, no held copy may remain, whether it was moved back or dropped
    // in favour of the part already there.
    EXPECT_FALSE(pathThere(heldCopy(part))) << c.name;
    if (c.after.empty()) {
      EXPECT_FALSE(pathThere(part)) << c.name;
    } else {
      EXPECT_EQ(readFile(part + "/f"), c.after) << c.name;
    }
  }
  // A part that is a plain file moves back the same way.
  std::string file = scratch.path() + "/file-part";
  writeFile(heldCopy(file), "bytes");
  giveBack(file);
  EXPECT_EQ(readFile(file), "bytes");
}

// ---- the helper's job ---------------------------------------------------------------------

TEST_F(HoldTest, NoJobMeansNoHelper) {
  EXPECT_FALSE(setup->helperJob().has_value());
  EXPECT_EQ(setup->helperPid(), 0);
}

TEST_F(HoldTest, TheRunningHelperIsFoundAndDropped) {
  pid_t helper = startHelper();
  auto job = setup->helperJob();
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ((*job)["Label"], "hvsetuptest.ShipIt");
  EXPECT_EQ(setup->helperPid(), helper);

  setup->dropHelper(helper);
  EXPECT_FALSE(pathThere(jobFile()));
  // The helper is a child of this test, so it stays as a zombie after its end until it is waited
  // for here.
  std::optional<int> ended = testing::waitForChild(helper, 10, "the dropped helper to end");
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFSIGNALED(*ended) || WIFEXITED(*ended));
  EXPECT_FALSE(setup->helperJob().has_value());
  EXPECT_EQ(setup->helperPid(), 0);
}

TEST_F(HoldTest, DroppingWithoutAPidKillsNothing) {
  pid_t bystander = testing::startProgram("/bin/sleep", {"30"});
  children.push_back(bystander);
  // To kill(), 0 means the caller's whole process group and -1 means every process it may signal.
  // Neither value may be passed on as a process id, or the test run itself would be hit.
  setup->dropHelper(0);
  setup->dropHelper(-1);
  // Signal 0 sends nothing and only asks whether the id exists. A zombie still passes that, hence
  // the separate check of the state.
  EXPECT_EQ(::kill(bystander, 0), 0);
  EXPECT_NE(testing::procState(bystander), 'Z');
}

TEST_F(HoldTest, MayGoOnOnlyWhenNoAppStartedSinceTheHold) {
  EXPECT_TRUE(setup->helperMayGoOn({}));  // no app at all
  pid_t a = startApp("A.app");
  EXPECT_TRUE(setup->helperMayGoOn({a}));
  EXPECT_TRUE(setup->helperMayGoOn({a, 999999}));  // one that quit since does not matter
  EXPECT_FALSE(setup->helperMayGoOn({}));
  // A listed id that no longer runs does not make up for a running app that the list lacks.
  EXPECT_FALSE(setup->helperMayGoOn({999999}));
}

// ---- recovery -----------------------------------------------------------------------------

TEST_F(HoldTest, NoMarkNothingToDo) {
  setAsideParts();
  // The mark alone triggers recovery; held copies lying in the caches are not enough.
  EXPECT_EQ(recover(), "");
  expectPartsUntouched();
}

TEST_F(HoldTest, ALiveSetupWindowKeepsItsHold) {
  pid_t window = startSetupWindow();
  pid_t helper = startStoppedHelper();
  setAsideParts();
  // Kept as text so that the mark can be compared byte for byte afterwards: a live window's mark
  // must not even be rewritten.
  std::string text = json{{"holder", window}, {"frozen", helper}, {"for", json::array()}}.dump();
  writeMark(text);
  EXPECT_EQ(recover(), "");
  EXPECT_EQ(readFile(setup->holdMark()), text);
  expectPartsUntouched();
  EXPECT_EQ(testing::procState(helper), 'T');
  EXPECT_TRUE(pathThere(jobFile()));
}

TEST_F(HoldTest, AHolderThatIsGoneOrNoSetupWindowLosesItsHold) {
  pid_t notSetup = testing::startProgram("/bin/sleep", {"30"});
  children.push_back(notSetup);
  struct Case {
    const char* what;
    json holder;
  };
  const Case cases[] = {
      {"a live process that is no setup window", notSetup},
      {"this very process (a recycled id)", ::getpid()},
      {"a dead process", testing::deadPid()},
      {"no holder at all", nullptr},
      {"a holder that is no integer", "1234"},
  };
  for (const Case& c : cases) {
    setAsideParts();
    json mark = {{"frozen", 0}, {"for", json::array()}};
    // A null holder stands for a mark without that key, so the key is left out instead of being
    // written as null.
    if (!c.holder.is_null()) mark["holder"] = c.holder;
    writeMark(mark.dump());
    EXPECT_EQ(recover(), line("none")) << c.what;
    EXPECT_FALSE(pathThere(setup->holdMark())) << c.what;
    expectPartsGivenBack();
    std::error_code ec;
    // Without this, the first part would still be in place in the next round, and its held copy
    // would be dropped instead of moved back.
    std::filesystem::remove_all(setup->caches, ec);
  }
  EXPECT_FALSE(setup->holding);
}

TEST_F(HoldTest, AStoppedHelperGoesOnWhenNoAppStartedSince) {
  pid_t app = startApp("Halvik.app");
  pid_t helper = startStoppedHelper();
  // The running app is in the list and 99999 is an extra id, so no app counts as started since the
  // hold and the helper may continue.
  writeMark(json{{"holder", testing::deadPid()}, {"frozen", helper}, {"for", {app, 99999}}}.dump());
  EXPECT_EQ(recover(), line("let go on"));
  EXPECT_TRUE(testing::waitUntil([&] { return testing::procState(helper) != 'T'; }, 5));
  EXPECT_EQ(::kill(helper, 0), 0);
  EXPECT_TRUE(pathThere(jobFile()));
  EXPECT_FALSE(pathThere(setup->holdMark()));
}

TEST_F(HoldTest, AStoppedHelperIsTakenAwayWhenAnAppStartedSince) {
  pid_t was = startApp("Halvik.app");
  pid_t since = startApp("Elsewhere/Halvik.app");
  pid_t helper = startStoppedHelper();
  // Only the first app is listed. The second one runs without being in the list, which is what
  // decides against the helper.
  writeMark(json{{"holder", testing::deadPid()}, {"frozen", helper}, {"for", {was}}}.dump());
  EXPECT_EQ(recover(), line("taken away"));
  EXPECT_FALSE(pathThere(jobFile()));
  std::optional<int> ended = testing::waitForChild(helper, 10, "the helper taken away to end");
  ASSERT_TRUE(ended);
  // Stricter than for a running helper: this one was stopped and must end by a signal, not by
  // continuing and exiting on its own.
  EXPECT_TRUE(WIFSIGNALED(*ended));
  EXPECT_EQ(::kill(since, 0), 0);  // the app itself is left alone
  EXPECT_FALSE(pathThere(setup->holdMark()));
}

TEST_F(HoldTest, AForThatIsNoListLetsTheHelperGoOn) {
  startApp("Halvik.app");  // would make a list decide "taken away"
  pid_t helper = startStoppedHelper();
  writeMark(json{{"holder", 0}, {"frozen", helper}, {"for", 5}}.dump());
  EXPECT_EQ(recover(), line("let go on"));
  EXPECT_TRUE(testing::waitUntil([&] { return testing::procState(helper) != 'T'; }, 5));
  EXPECT_TRUE(pathThere(jobFile()));
}

TEST_F(HoldTest, NoListAtAllLetsTheHelperGoOn) {
  pid_t helper = startStoppedHelper();
  // Neither a holder nor a list is given: the missing holder counts as gone, and the missing list
  // does not stand in the helper's way.
  writeMark(json{{"frozen", helper}}.dump());
  EXPECT_EQ(recover(), line("let go on"));
  EXPECT_TRUE(testing::waitUntil([&] { return testing::procState(helper) != 'T'; }, 5));
}

TEST_F(HoldTest, AHelperThatIsNotHeldOrNotTheJobsIsLeftAlone) {
  pid_t running = startHelper();                              // registered, but not stopped
  pid_t stray = testing::startProgram("/bin/sleep", {"30"});  // stopped, but not the job's
  children.push_back(stray);
  ::kill(stray, SIGSTOP);
  ASSERT_TRUE(testing::waitUntil([&] { return testing::procState(stray) == 'T'; }, 5));
  for (pid_t f : {running, stray}) {
    // No app runs here, so the empty list would let a helper go on. The outcome "none" therefore
    // comes from the frozen id itself: one process is not stopped, the other is not the job's.
    writeMark(json{{"holder", 0}, {"frozen", f}, {"for", json::array()}}.dump());
    EXPECT_EQ(recover(), line("none"));
  }
  EXPECT_EQ(testing::procState(stray), 'T');
  EXPECT_NE(testing::procState(running), 'T');
  EXPECT_EQ(::kill(running, 0), 0);
  EXPECT_TRUE(pathThere(jobFile()));
}

TEST_F(HoldTest, AMarkThatIsNotJsonStillGivesThePartsBack) {
  pid_t helper = startStoppedHelper();
  // The array and the bare string are valid JSON, but neither is an object that could name a
  // holder or a helper.
  for (const char* text : {"{\"holder\": 1, \"frozen\": ", "[1, 2, 3]", "\"text\"", ""}) {
    setAsideParts();
    writeMark(text);
    EXPECT_EQ(recover(), line("none")) << text;
    expectPartsGivenBack();
    EXPECT_FALSE(pathThere(setup->holdMark()));
  }
  // No mark named the stopped helper: it stays as it is.
  EXPECT_EQ(testing::procState(helper), 'T');
}

}  // namespace
}  // namespace hv
