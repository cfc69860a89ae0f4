// Holding the update helper while an install or uninstall works, and the three ways the
// hold ends. Timing and the helper's odd behaviours run in the scripted world in virtual
// time; the real stop, continue and kill, and a window that ends abruptly while it holds,
// run against the update-helper fixture registered in a real job registry.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "main/apps/discovery.h"
#include "main/hold/give_back.h"
#include "main/setup.h"
#include "platform/async/runtime.h"
#include "platform/scripted_world.h"
#include "support/forwarding_world.h"
#include "support/process_helpers.h"
#include "support/scratch_setup.h"
#include "support/testing.h"

namespace hv {
namespace {

using nlohmann::json;
using platform::ScriptedWorld;
using testing::pathThere;
using testing::readFile;
using testing::StdoutCapture;
using testing::writeFile;

constexpr uint64_t kTermBit = uint64_t{1} << (SIGTERM - 1);
const std::string kGoesOn = "walk: the update's helper goes on waiting\n";
const std::string kOpenedSince =
    "walk: the update's helper is taken away: a Halvik opened since it was held\n";
const std::string kLostPlace =
    "walk: the update's helper is taken away: the app it waits on is no longer in its place\n";

// The scripted world with launchd's side made stubborn on request: a job that will not
// be removed, and a count of the job reads.
class JobWorld final : public testing::ForwardingWorld {
 public:
  using ForwardingWorld::ForwardingWorld;
  bool refuseRemoval = false;
  int jobReads = 0;

  std::optional<nlohmann::json> jobCopy(const std::string& l) override {
    ++jobReads;
    return ForwardingWorld::jobCopy(l);
  }
  bool jobRemove(const std::string& l) override {
    return !refuseRemoval && ForwardingWorld::jobRemove(l);
  }
};

// ---- in the scripted world ------------------------------------------------------------------

class HoldScripted : public testing::ScratchSetupTest {
 protected:
  void SetUp() override {
    ScratchSetupTest::SetUp();
    useVirtualTime(true);
    platform::setWorld(&jobs);
    parts = setup->updateParts();
  }
  void TearDown() override {
    platform::setWorld(nullptr);
    useVirtualTime(false);
    ScratchSetupTest::TearDown();
  }

  // The update helper, running as its job; like the real one it ends on SIGTERM.
  ScriptedWorld::Process& helper(pid_t pid = 900) {
    world.jobs[setup->updateHelper] = {{"Label", setup->updateHelper}, {"PID", pid}};
    return world.addProcess(
        {.pid = pid, .name = "ShipIt", .path = "/usr/libexec/ShipIt", .sigCatch = kTermBit});
  }
  // A copy of the app in the scratch folder.
  pid_t app(pid_t pid, const std::string& where = "Applications/Halvik.app") {
    world.addApp(pid, scratch / where, appId);
    return pid;
  }
  // Both parts of the helper's work on disk: a folder and a file.
  void writeParts() {
    writeFile(parts[0] + "/update.zip", "update");
    writeFile(parts[1], "state");
  }
  void expectPartsHeld() {
    EXPECT_EQ(setup->heldParts, parts);
    EXPECT_FALSE(pathThere(parts[0]));
    EXPECT_FALSE(pathThere(parts[1]));
    EXPECT_EQ(readFile(heldCopy(parts[0]) + "/update.zip"), "update");
    EXPECT_EQ(readFile(heldCopy(parts[1])), "state");
  }
  void expectPartsBack() {
    EXPECT_EQ(readFile(parts[0] + "/update.zip"), "update");
    EXPECT_EQ(readFile(parts[1]), "state");
    EXPECT_FALSE(pathThere(heldCopy(parts[0])));
    EXPECT_FALSE(pathThere(heldCopy(parts[1])));
  }
  void expectReleased() {
    EXPECT_FALSE(setup->holding);
    EXPECT_EQ(setup->frozen, 0);
    EXPECT_TRUE(setup->heldFor.empty());
    EXPECT_TRUE(setup->heldParts.empty());
    EXPECT_FALSE(pathThere(setup->holdMark()));
  }

  json mark() { return json::parse(readFile(setup->holdMark())); }
  json markFor(int32_t frozen, const std::vector<int32_t>& ids) {
    return {{"holder", ::getpid()}, {"frozen", frozen}, {"for", ids}};
  }

  // Runs an operation; answers how long it took on the runtime's clock.
  double timed(Task<void> task) {
    double start = now();
    runMain(std::move(task));
    return now() - start;
  }
  double hold() { return timed(setup->holdUpdate()); }
  std::string back() {
    StdoutCapture out;
    setup->updateBack();
    return out.take();
  }

  ScriptedWorld world;
  JobWorld jobs{world};
  std::vector<std::string> parts;
};

TEST_F(HoldScripted, TakingTheHoldStopsTheHelperAndSetsThePartsAside) {
  app(501);
  app(502, "Elsewhere/Halvik.app");
  helper(900);
  writeParts();
  writeFile(heldCopy(parts[0]) + "/stale", "from an earlier hold");

  double took = hold();
  EXPECT_TRUE(setup->holding);
  EXPECT_EQ(setup->heldFor, (std::set<int32_t>{501, 502}));
  EXPECT_EQ(setup->frozen, 900);
  ASSERT_NE(world.process(900), nullptr);
  EXPECT_TRUE(world.process(900)->stopped);
  EXPECT_EQ(world.signalsTo(900, SIGSTOP), 1);
  EXPECT_EQ(world.signalsTo(900, SIGCONT), 0);
  EXPECT_EQ(mark(), markFor(900, {501, 502}));
  expectPartsHeld();
  EXPECT_FALSE(pathThere(heldCopy(parts[0]) + "/stale"));
  EXPECT_TRUE(world.jobs.count(setup->updateHelper));
  EXPECT_LT(took, 0.02) << "a helper that stops at once is not waited for";
}

TEST_F(HoldScripted, ASecondHoldDoesNothing) {
  app(501);
  helper(900);
  hold();
  app(503);
  writeFile(parts[0] + "/update.zip", "written since");
  json first = mark();
  hold();
  EXPECT_EQ(setup->heldFor, std::set<int32_t>{501});
  EXPECT_EQ(world.signalsTo(900, SIGSTOP), 1);
  EXPECT_EQ(mark(), first);
  EXPECT_TRUE(setup->heldParts.empty());
  EXPECT_TRUE(pathThere(parts[0]));
}

TEST_F(HoldScripted, WithNothingToHoldNoMarkIsWritten) {
  app(501);
  hold();
  EXPECT_TRUE(setup->holding);
  EXPECT_EQ(setup->heldFor, std::set<int32_t>{501});
  EXPECT_EQ(setup->frozen, 0);
  EXPECT_FALSE(pathThere(setup->holdMark()));
  EXPECT_TRUE(world.signals.empty());
  EXPECT_EQ(back(), "");
  expectReleased();
}

TEST_F(HoldScripted, ANewHoldClearsAHeldCopyLeftBehind) {
  // Left by a hold whose parts could not be moved back, beside a part written since.
  writeFile(heldCopy(parts[1]) + "/old", "stale");
  writeFile(parts[1] + "/new", "fresh");
  hold();
  EXPECT_EQ(setup->heldParts, std::vector<std::string>{parts[1]});
  EXPECT_EQ(readFile(heldCopy(parts[1]) + "/new"), "fresh");
  EXPECT_FALSE(pathThere(heldCopy(parts[1]) + "/old"));
  EXPECT_EQ(mark(), markFor(0, {}));
}

// When the helper is registered but cannot be held stopped, its job goes instead; the
// process itself is never killed, and the parts are still set aside.
TEST_F(HoldScripted, AHelperThatCannotBeStoppedLosesItsJob) {
  struct Case {
    const char* what;
    std::function<void()> scene;
    int stops, continues;
    double took;  // on the runtime's clock
  };
  const Case cases[] = {
      {"registered but not running",
       [this] {
         world.jobs[setup->updateHelper] = {{"Label", setup->updateHelper}};
       },
       0, 0, 0.0},
      {"the process refuses the signal", [this] { helper(900).foreign = true; }, 0, 0, 0.0},
      {"it never shows as stopped (three attempts of 25 reads, 20 ms apart)",
       [this] {
         helper(900).onSignal = [](ScriptedWorld&, pid_t, int sig) { return sig == SIGSTOP; };
       },
       3, 3, 1.5},
      {"it ends when stopped (the second attempt finds no helper)",
       [this] {
         helper(900).onSignal = [](ScriptedWorld& w, pid_t pid, int sig) {
           if (sig == SIGSTOP) w.exit(pid);
           return sig == SIGSTOP;
         };
       },
       1, 0, 0.5},
  };
  // With update parts on disk the hold is marked for them alone; without, the mark that
  // named the helper goes with the failed stop.
  for (const Case& c : cases) {
    for (bool withParts : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (withParts ? ", with parts" : ", without parts"));
      setup = std::make_unique<hv::Setup>();
      world = ScriptedWorld();
      c.scene();
      if (withParts) writeParts();
      double took = hold();
      EXPECT_TRUE(setup->holding);
      EXPECT_EQ(setup->frozen, 0);
      EXPECT_EQ(world.signalsTo(900, SIGSTOP), c.stops);
      EXPECT_EQ(world.signalsTo(900, SIGCONT), c.continues);
      EXPECT_EQ(world.signalsTo(900, SIGKILL), 0);
      EXPECT_EQ(world.removedJobs, std::vector<std::string>{setup->updateHelper});
      EXPECT_NEAR(took, c.took, 1e-6);
      if (withParts) {
        EXPECT_EQ(mark(), markFor(0, {}));
        expectPartsHeld();
      } else {
        EXPECT_FALSE(pathThere(setup->holdMark()));
      }
      setup->updateBack();
      if (withParts) expectPartsBack();
      expectReleased();
      std::error_code ec;
      std::filesystem::remove_all(setup->caches, ec);
    }
  }
}

TEST_F(HoldScripted, AHelperThatWasReplacedWhileStoppingIsLetGoAndTheNewOneHeld) {
  helper(900).onSignal = [this](ScriptedWorld& w, pid_t, int sig) {
    // launchd starts the job afresh at the very moment it is stopped.
    if (sig == SIGSTOP && !w.process(901)) helper(901);
    return false;
  };
  hold();
  EXPECT_EQ(setup->frozen, 901);
  ASSERT_NE(world.process(900), nullptr);
  ASSERT_NE(world.process(901), nullptr);
  EXPECT_TRUE(world.process(901)->stopped);
  EXPECT_FALSE(world.process(900)->stopped);
  EXPECT_EQ(world.signalsTo(900, SIGCONT), 1);
  EXPECT_EQ(mark(), markFor(901, {}));
  EXPECT_TRUE(world.removedJobs.empty());
}

TEST_F(HoldScripted, RemovingTheJobWaitsUpToThreeSecondsForItToGo) {
  struct Case {
    const char* what;
    std::optional<double> goneAfter;  // when launchd lets go of the job; never when absent
    int32_t pid;
    double took;
  };
  const Case cases[] = {
      {"gone at once", 0.0, 900, 0.0},
      {"gone after a second", 0.95, 900, 1.0},
      {"never gone", std::nullopt, 0, 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world = ScriptedWorld();
    helper(900);
    helper(910);  // the job's process now, and a process that is not named
    jobs.refuseRemoval = c.goneAfter != 0.0;
    if (c.goneAfter && *c.goneAfter > 0)
      world.after(*c.goneAfter, [this] { world.jobs.erase(setup->updateHelper); });
    jobs.jobReads = 0;
    double took = timed(setup->removeHelper(c.pid));
    EXPECT_NEAR(took, c.took, 1e-6);
    EXPECT_EQ(jobs.jobReads, 30);
    EXPECT_EQ(world.signalsTo(900, SIGKILL), c.pid == 900 ? 1 : 0);
  }
}

TEST_F(HoldScripted, UpdateGoneDiscardsTheUpdateAndTakesTheHelperAway) {
  app(501);
  helper(900);
  writeParts();
  hold();
  // The updater wrote to the first part's place meanwhile; that stays.
  writeFile(parts[0] + "/update.zip", "written since");

  runMain(setup->updateGone());
  expectReleased();
  EXPECT_EQ(world.signalsTo(900, SIGKILL), 1);
  EXPECT_EQ(world.process(900), nullptr);
  EXPECT_EQ(world.jobs.count(setup->updateHelper), 0u);
  EXPECT_EQ(readFile(parts[0] + "/update.zip"), "written since");
  EXPECT_FALSE(pathThere(parts[1]));
  EXPECT_FALSE(pathThere(heldCopy(parts[0])));
  EXPECT_FALSE(pathThere(heldCopy(parts[1])));

  // The hold is over: neither a second end nor a give-back does anything.
  size_t sent = world.signals.size();
  StdoutCapture out;
  runMain(setup->updateGone());
  setup->updateBack();
  setup->lostPlace();
  EXPECT_EQ(out.take(), "");
  EXPECT_EQ(world.signals.size(), sent);
  EXPECT_FALSE(pathThere(parts[1]));
}

// A deletion of the helper's work that stops partway, as a kill of the program would stop
// it anywhere (here at a file that cannot be deleted), leaves nothing under the part's
// name or its held copy's: the next start's recovery must never put half an update back.
class CutShortTest : public HoldScripted {
 protected:
  // A part with a file that resists deletion, set deep inside it. The scratch folder
  // clears the flag when it goes.
  bool stubborn(const std::string& path) {
    writeFile(path + "/a/b/stuck", "stuck");
    return testing::setFlags("+i", path + "/a/b/stuck");
  }
  // The program ended abruptly with the hold in force: its mark is still there, and the
  // next window recovers. Afterwards nothing of the stubborn part may be in place.
  void recoverAfterACrash() {
    for (const std::string& at : {goneCopy(parts[0]) + "/a/b/stuck",
                                  heldCopy(parts[0]) + "/a/b/stuck", parts[0] + "/a/b/stuck"})
      (void)testing::setFlags("-i", at);
    setup->markHold();
    StdoutCapture out;
    setup->recoverHold();
    EXPECT_FALSE(pathThere(parts[0])) << "recovery put a part of an update in place";
    EXPECT_FALSE(pathThere(heldCopy(parts[0])));
    EXPECT_FALSE(pathThere(goneCopy(parts[0])));
  }
};

TEST_F(CutShortTest, DiscardingTheHeldUpdate) {
  writeParts();
  hold();
  if (!stubborn(heldCopy(parts[0])))
    GTEST_SKIP() << "this file system does not take the immutable flag (chattr +i)";
  runMain(setup->updateGone());
  EXPECT_FALSE(pathThere(heldCopy(parts[0])));
  EXPECT_TRUE(pathThere(goneCopy(parts[0]) + "/a/b/stuck"));
  recoverAfterACrash();
}

TEST_F(CutShortTest, DeletingAPartThatCannotBeSetAside) {
  writeParts();
  // A held copy left behind that can be neither moved nor emptied keeps the part from
  // being set aside, so it is deleted instead.
  writeFile(heldCopy(parts[0]) + "/old", "held long ago");
  if (!stubborn(parts[0]) || !testing::setFlags("+i", heldCopy(parts[0])))
    GTEST_SKIP() << "this file system does not take the immutable flag (chattr +i)";
  hold();
  EXPECT_EQ(setup->heldParts, std::vector<std::string>{parts[1]});
  EXPECT_FALSE(pathThere(parts[0]));
  EXPECT_TRUE(pathThere(goneCopy(parts[0]) + "/a/b/stuck"));
  ASSERT_TRUE(testing::setFlags("-i", heldCopy(parts[0])));
  ::unlink((heldCopy(parts[0]) + "/old").c_str());
  ::rmdir(heldCopy(parts[0]).c_str());
  recoverAfterACrash();
}

TEST_F(HoldScripted, UpdateGoneSparesAProcessTheJobNoLongerNames) {
  helper(900);
  hold();
  helper(901);  // the job runs afresh under another id
  runMain(setup->updateGone());
  EXPECT_EQ(world.signalsTo(900, SIGKILL), 0);
  ASSERT_NE(world.process(900), nullptr);
  EXPECT_TRUE(world.process(900)->stopped);
  EXPECT_EQ(world.jobs.count(setup->updateHelper), 0u);
  expectReleased();
}

TEST_F(HoldScripted, UpdateBackGivesBackAndDecidesAboutTheHelper) {
  struct Case {
    const char* what;
    bool withHelper;
    std::function<void()> meanwhile;
    std::string line;
    bool continued, killed;
  };
  const Case cases[] = {
      {"the app still runs as it did", true, [] {}, kGoesOn, true, false},
      {"the app quit since", true, [this] { world.exit(501); }, kGoesOn, true, false},
      {"a copy of the app opened since", true, [this] { app(777, "New.app"); }, kOpenedSince, false,
       true},
      {"the helper runs under another id now", true, [this] { helper(901); }, "", false, false},
      {"no helper was stopped", false, [] {}, "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setup = std::make_unique<hv::Setup>();
    world = ScriptedWorld();
    app(501);
    if (c.withHelper) helper(900);
    writeParts();
    hold();
    c.meanwhile();
    EXPECT_EQ(back(), c.line);
    expectReleased();
    expectPartsBack();
    EXPECT_EQ(world.signalsTo(900, SIGCONT), c.continued ? 1 : 0);
    EXPECT_EQ(world.signalsTo(900, SIGKILL), c.killed ? 1 : 0);
    if (c.withHelper) {
      EXPECT_EQ(world.jobs.count(setup->updateHelper), c.killed ? 0u : 1u);
      if (!c.killed) {
        ASSERT_NE(world.process(900), nullptr);
        EXPECT_EQ(world.process(900)->stopped, !c.continued);
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(setup->caches, ec);
  }
}

TEST_F(HoldScripted, UpdateBackKeepsAPartTheUpdaterWroteAgain) {
  writeParts();
  hold();
  writeFile(parts[0] + "/update.zip", "written since");
  EXPECT_EQ(back(), "");
  EXPECT_EQ(readFile(parts[0] + "/update.zip"), "written since");
  EXPECT_EQ(readFile(parts[1]), "state");
  EXPECT_FALSE(pathThere(heldCopy(parts[0])));
  EXPECT_FALSE(pathThere(heldCopy(parts[1])));
  expectReleased();
}

TEST_F(HoldScripted, LostPlaceTakesTheHelperAwayAndTheHoldGoesOn) {
  app(501);
  helper(900);
  writeParts();
  hold();
  {
    StdoutCapture out;
    setup->lostPlace();
    setup->lostPlace();  // the helper is already gone: nothing more
    EXPECT_EQ(out.take(), kLostPlace);
  }
  EXPECT_TRUE(setup->holding);
  EXPECT_EQ(setup->frozen, 0);
  EXPECT_EQ(setup->heldFor, std::set<int32_t>{501});
  expectPartsHeld();
  EXPECT_EQ(mark(), markFor(900, {501}));  // until updateBack
  EXPECT_EQ(world.signalsTo(900, SIGKILL), 1);
  EXPECT_EQ(world.jobs.count(setup->updateHelper), 0u);

  EXPECT_EQ(back(), "");
  expectPartsBack();
  expectReleased();
}

TEST_F(HoldScripted, LostPlaceLeavesAHelperTheJobNoLongerNames) {
  helper(900);
  hold();
  helper(901);
  StdoutCapture out;
  setup->lostPlace();
  EXPECT_EQ(out.take(), "");
  EXPECT_EQ(setup->frozen, 0);
  EXPECT_EQ(world.signals.size(), 1u);  // the stop, nothing after it
  EXPECT_TRUE(world.jobs.count(setup->updateHelper));
}

TEST_F(HoldScripted, TheProgramsEndGivesBackAHoldStillInForce) {
  helper(900);
  writeParts();
  hold();
  setup->onTerminate = [] {};
  StdoutCapture out;
  setup->terminate();
  EXPECT_EQ(out.take(), kGoesOn);
  expectPartsBack();
  expectReleased();
}

// ---- real processes -------------------------------------------------------------------------

class HoldReal : public testing::ScratchSetupTest {
 protected:
  void SetUp() override {
    ScratchSetupTest::SetUp();
    parts = setup->updateParts();
    writeFile(parts[0] + "/update.zip", "update");
  }

  std::string jobFile() const {
    return home.path() + "/Library/LaunchJobs/" + setup->updateHelper + ".plist";
  }
  pid_t startHelper() {
    testing::makeDirs(home.path() + "/Library/LaunchJobs");
    pid_t pid = testing::startProgram(testing::buildDir() + "/fixtures/shipit_fixture",
                                      {home.path() + "/Library/LaunchJobs", setup->updateHelper});
    children.push_back(pid);
    EXPECT_TRUE(testing::waitUntil([&] { return setup->helperPid() == pid; }, 10))
        << "the registry never named the helper";
    return pid;
  }
  pid_t startApp(const std::string& where) {
    std::string bundle = scratch / where;
    testing::makeBundle(bundle, appId, "Halvik");
    std::string exe = bundle + "/Contents/MacOS/Halvik";
    testing::copyProgram("/bin/sleep", exe);
    pid_t pid = testing::startProgram(exe, {"60"});
    children.push_back(pid);
    EXPECT_TRUE(testing::waitUntil([&] { return halvikPids().count(pid) > 0; }, 10));
    return pid;
  }
  // Another setup window, in a child process with the crash point `die`: it takes the hold
  // and answers whether it held the helper, then gives it back. Answers its wait status.
  int windowThatHolds(const std::string& die, pid_t helper) {
    pid_t window = ::fork();
    if (window == 0) {
      testing::startAs({"HalvikSetup"}, {{"HV_SETUP_TEST_APPS", scratch.path()},
                                         {"HOME", home.path()},
                                         {"HV_SETUP_TEST_DIE", die}});
      hv::Setup other;
      runMain(other.holdUpdate());
      bool held = other.frozen == helper;
      other.updateBack();
      ::_exit(held ? 0 : 1);
    }
    lastWindow = window;
    return testing::waitForChild(window, 30, "the window holding the helper to end").value_or(-1);
  }
  pid_t lastWindow = 0;

  // Reaps a child the program killed: whether SIGKILL ended it (within a generous time).
  static bool killedBySigkill(pid_t pid) {
    int status = 0;
    bool reaped = testing::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10);
    return reaped && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  std::vector<std::string> parts;
};

TEST_F(HoldReal, TheHelperIsStoppedAndGoesOnAfterwards) {
  pid_t running = startApp("Applications/Halvik.app");
  pid_t helper = startHelper();
  runMain(setup->holdUpdate());
  EXPECT_EQ(setup->frozen, helper);
  EXPECT_EQ(testing::procState(helper), 'T');
  EXPECT_EQ(json::parse(readFile(setup->holdMark())),
            (json{{"holder", ::getpid()}, {"frozen", helper}, {"for", {running}}}));
  EXPECT_EQ(readFile(heldCopy(parts[0]) + "/update.zip"), "update");

  StdoutCapture out;
  setup->updateBack();
  EXPECT_EQ(out.take(), kGoesOn);
  EXPECT_TRUE(testing::waitUntil([&] { return testing::procState(helper) != 'T'; }, 10));
  EXPECT_EQ(::kill(helper, 0), 0);
  EXPECT_TRUE(pathThere(jobFile()));
  EXPECT_EQ(readFile(parts[0] + "/update.zip"), "update");
  EXPECT_FALSE(pathThere(setup->holdMark()));
}

TEST_F(HoldReal, TheHelperIsTakenAwayWhenACopyOpenedMeanwhile) {
  pid_t helper = startHelper();
  runMain(setup->holdUpdate());
  ASSERT_EQ(setup->frozen, helper);
  startApp("Applications/Halvik.app");
  StdoutCapture out;
  setup->updateBack();
  EXPECT_EQ(out.take(), kOpenedSince);
  EXPECT_TRUE(killedBySigkill(helper));
  EXPECT_FALSE(pathThere(jobFile()));
  EXPECT_EQ(readFile(parts[0] + "/update.zip"), "update");
}

TEST_F(HoldReal, WhenTheUpdateIsGoneTheStoppedHelperIsKilled) {
  pid_t helper = startHelper();
  runMain(setup->holdUpdate());
  ASSERT_EQ(testing::procState(helper), 'T');
  runMain(setup->updateGone());
  EXPECT_TRUE(killedBySigkill(helper));
  EXPECT_FALSE(pathThere(jobFile()));
  EXPECT_FALSE(pathThere(parts[0]));
  EXPECT_FALSE(pathThere(heldCopy(parts[0])));
  EXPECT_FALSE(pathThere(setup->holdMark()));
}

// A window that ends abruptly right after stopping the helper leaves the mark naming it,
// and the next window's recovery lets the helper go on.
TEST_F(HoldReal, ACrashRightAfterTheStopIsGivenBackByTheNextWindow) {
  pid_t helper = startHelper();
  StdoutCapture out;
  int status = windowThatHolds("freeze", helper);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(out.take(),
            "walk: ended here, as a crash ends a window (the helper just held stopped)\n");
  // The stop was sent just before the end; the kernel carries it out a moment later.
  ASSERT_TRUE(testing::waitUntil([&] { return testing::procState(helper) == 'T'; }, 10));
  EXPECT_EQ(json::parse(readFile(setup->holdMark())),
            (json{{"holder", lastWindow}, {"frozen", helper}, {"for", json::array()}}));
  // Nothing was set aside yet: the stop comes first.
  EXPECT_EQ(readFile(parts[0] + "/update.zip"), "update");

  StdoutCapture next;
  setup->recoverHold();
  EXPECT_EQ(next.take(), "walk: given back what an earlier window held \u00b7 helper let go on\n");
  EXPECT_TRUE(testing::waitUntil([&] { return testing::procState(helper) != 'T'; }, 10));
  EXPECT_FALSE(pathThere(setup->holdMark()));
}

// A window that ends abruptly between setting aside one part of the work and the next,
// with no helper to stop, has left the mark all the same (written before anything was
// moved), and the next window's recovery puts the part back in its place.
TEST_F(HoldReal, ACrashBetweenThePartsSetAsideIsGivenBackByTheNextWindow) {
  writeFile(parts[1] + "/state", "the updater's");
  StdoutCapture out;
  int status = windowThatHolds("held-part", 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(out.take(),
            "walk: ended here, as a crash ends a window (a part of the update's work just set "
            "aside, the rest not yet)\n");
  // One part set aside, the other still where the updater left it.
  EXPECT_FALSE(pathThere(parts[0]));
  EXPECT_EQ(readFile(heldCopy(parts[0]) + "/update.zip"), "update");
  EXPECT_EQ(readFile(parts[1] + "/state"), "the updater's");
  ASSERT_TRUE(pathThere(setup->holdMark())) << "the set-aside part would be lost to the updater";
  EXPECT_EQ(json::parse(readFile(setup->holdMark())),
            (json{{"holder", lastWindow}, {"frozen", 0}, {"for", json::array()}}));

  StdoutCapture next;
  setup->recoverHold();
  EXPECT_EQ(next.take(), "walk: given back what an earlier window held \u00b7 helper none\n");
  EXPECT_EQ(readFile(parts[0] + "/update.zip"), "update");
  EXPECT_FALSE(pathThere(heldCopy(parts[0])));
  EXPECT_EQ(readFile(parts[1] + "/state"), "the updater's");
  EXPECT_FALSE(pathThere(setup->holdMark()));
}

// Without the crash point set, the same run takes the hold and lives on.
TEST_F(HoldReal, TheCrashPointIsOnlyForTestRuns) {
  pid_t helper = startHelper();
  StdoutCapture out;
  int status = windowThatHolds("elsewhere", helper);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(out.take(), kGoesOn);
  EXPECT_TRUE(testing::waitUntil([&] { return testing::procState(helper) != 'T'; }, 10));
}

// A part that can be neither moved aside nor kept from the updater's reach is deleted;
// here a held copy this account may not clear blocks the move.
TEST_F(HoldReal, APartThatCannotBeSetAsideIsDeleted) {
  if (!testing::isRoot()) GTEST_SKIP() << "needs root to prepare a folder another account owns";
  std::string stuck = heldCopy(parts[1]);
  writeFile(stuck + "/root-owned", "held long ago");
  ASSERT_EQ(::chmod(stuck.c_str(), 0755), 0);
  writeFile(parts[1] + "/state", "the updater's");
  // The account may change the caches folder and its own part, nothing inside the copy.
  ASSERT_EQ(::chmod(setup->caches.c_str(), 0777), 0);
  ASSERT_EQ(::chown(parts[1].c_str(), testing::kNobody, testing::kNobody), 0);
  ASSERT_EQ(::chown((parts[1] + "/state").c_str(), testing::kNobody, testing::kNobody), 0);
  ASSERT_EQ(::chmod(parts[0].c_str(), 0777), 0);
  ASSERT_EQ(::chmod(parentOf(parts[0]).c_str(), 0777), 0);
  ASSERT_EQ(::chmod((parts[0] + "/update.zip").c_str(), 0666), 0);
  hv::Setup* s = setup.get();
  std::string first = parts[0];
  auto status = testing::asNobody([s, first] {
    runMain(s->holdUpdate());
    return s->heldParts == std::vector<std::string>{first};
  });
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << "only the first part should be held";
  EXPECT_FALSE(pathThere(parts[1]));
  EXPECT_EQ(readFile(stuck + "/root-owned"), "held long ago");
  EXPECT_EQ(readFile(heldCopy(parts[0]) + "/update.zip"), "update");
}

}  // namespace
}  // namespace hv
