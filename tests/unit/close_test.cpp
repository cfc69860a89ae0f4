// Closing the app: waiting for the update helper to rest, holding it, asking every
// process of the app to quit and watching until they are gone, left to their user, or
// forced. The watch's timing runs in the scripted world in virtual time, with apps that
// quit, ask or refuse through their reactions; a few cases run the sample app under the
// test display, where the real signals and window list are the point.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "main/apps/discovery.h"
#include "main/setup.h"
#include "platform/async/runtime.h"
#include "platform/scripted_world.h"
#include "support/child.h"
#include "support/forwarding_world.h"
#include "support/process_helpers.h"
#include "support/recording_page.h"
#include "support/scratch_setup.h"
#include "support/testing.h"

// Xlib last: its macros would clash with the headers above.
#include <X11/Xlib.h>

namespace hv {

void PrintTo(Setup::Closed c, std::ostream* os) {
  *os << (c == Setup::Closed::yes ? "yes" : c == Setup::Closed::open ? "open" : "busy");
}

namespace {

using platform::ScriptedWorld;
using testing::StdoutCapture;
using Closed = Setup::Closed;

constexpr uint64_t kTermBit = uint64_t{1} << (SIGTERM - 1);
constexpr double kSlack = 1e-6;  // sums of virtual poll periods

// What one call of closeHalvik answered and did.
struct Outcome {
  Closed answer;
  double took;       // on the runtime's clock
  std::string walk;  // the walk lines written meanwhile
};

class CloseTest : public testing::ScratchSetupTest {
 protected:
  void SetUp() override {
    ScratchSetupTest::SetUp();
    useVirtualTime(true);
    platform::setWorld(&world);
  }
  void TearDown() override {
    platform::setWorld(nullptr);
    useVirtualTime(false);
    ScratchSetupTest::TearDown();
  }

  // A running copy of the app, `age` seconds old; by default it handles nothing and
  // quits on the quit request.
  ScriptedWorld::Process& app(pid_t pid, double age = 10,
                              const std::string& where = "Applications/Halvik.app") {
    auto& p = world.addApp(pid, scratch / where, appId);
    p.started = ScriptedWorld::ago(age);
    return p;
  }
  // Its main window, and a question window centred on it (as an alert is).
  int64_t mainWindow(pid_t pid) {
    return world.addWindow({.pid = pid, .x = 200, .y = 150, .width = 800, .height = 500});
  }
  static int64_t putQuestion(ScriptedWorld& w, pid_t pid) {
    return w.addWindow({.pid = pid, .x = 390, .y = 320, .width = 420, .height = 160});
  }
  // Reactions to the quit request.
  static void ignoreIt(ScriptedWorld&, pid_t) {}
  static void ask(ScriptedWorld& w, pid_t pid) { putQuestion(w, pid); }
  // The update helper, running as its job.
  ScriptedWorld::Process& helper(pid_t pid = 900) {
    world.jobs[setup->updateHelper] = {{"Label", setup->updateHelper}, {"PID", pid}};
    return world.addProcess({.pid = pid, .name = "ShipIt", .path = "/usr/libexec/ShipIt"});
  }
  // A process of the app that the system does not list as an application: it is found by
  // its executable in a real bundle.
  ScriptedWorld::Process& plainProcess(pid_t pid) {
    std::string bundle = scratch / "Applications/Halvik.app";
    testing::makeBundle(bundle, appId, "Halvik");
    return world.addProcess({.pid = pid,
                             .name = "Halvik",
                             .path = bundle + "/Contents/MacOS/Halvik",
                             .started = ScriptedWorld::ago(10)});
  }

  Outcome close(std::function<bool()> stopped = {}) {
    StdoutCapture out;
    double start = now();
    Closed answer = runMain(setup->closeHalvik(
        std::move(stopped),
        [this](bool on) {
          asks.push_back(on);
          askPids.push_back(setup->askPid);
        },
        [this] { ++ticks; }));
    Outcome run{answer, now() - start, out.take()};
    EXPECT_EQ(setup->askPid, 0);
    return run;
  }

  // Gives back the hold the close took, its walk line kept off the test's output.
  void release() {
    StdoutCapture out;
    setup->updateBack();
  }

  // Leaves test mode (where nothing is ever brought forward), with a window that has the
  // focus unless told otherwise.
  testing::RecordingWindow& outsideTestMode(bool key = true) {
    testing::startAs({"HalvikSetup"},
                     {{"HV_SETUP_TEST_APPS", std::nullopt}, {"HOME", home.path()}});
    setup = std::make_unique<hv::Setup>();
    auto window = std::make_unique<testing::RecordingWindow>();
    window->key = key;
    auto& w = *window;
    setup->win = std::move(window);
    return w;
  }

  ScriptedWorld world;
  std::vector<bool> asks;
  std::vector<int32_t> askPids;  // askPid whenever asking was called
  int ticks = 0;
};

// ---- no copy running: the update helper ------------------------------------------------------

TEST_F(CloseTest, NoCopyAndNoHelperIsClosedAtOnceWithTheHoldTaken) {
  std::string pending = setup->updateParts()[0];
  testing::writeFile(pending + "/update.zip", "update");
  Outcome run = close();
  EXPECT_EQ(run.answer, Closed::yes);
  EXPECT_EQ(run.walk, "");
  EXPECT_EQ(run.took, 0.0);
  EXPECT_EQ(ticks, 0);
  EXPECT_TRUE(setup->holding);
  EXPECT_EQ(setup->heldParts, std::vector<std::string>{pending});
  release();
}

TEST_F(CloseTest, AHelperAtWorkForTheWholeWaitMakesItBusy) {
  helper(900);
  Outcome run = close();
  EXPECT_EQ(run.answer, Closed::busy);
  EXPECT_EQ(ticks, 450);
  EXPECT_NEAR(run.took, 90.0, kSlack);
  EXPECT_EQ(run.walk, "walk: waited 90 s for the update going into place\n");
  EXPECT_FALSE(setup->holding);
  EXPECT_EQ(world.signalsTo(900, SIGSTOP), 0);
  EXPECT_TRUE(asks.empty());
}

// The helper comes to rest after a while; the wait is reported in whole seconds, rounded
// to the nearest, when it is longer than half a second. Checks are 0.2 s apart, so a wait
// lasts a whole number of them.
TEST_F(CloseTest, TheHelpersWaitIsReportedInWholeSeconds) {
  struct Case {
    const char* how;
    double restsAt;  // on the clock, from the start of the call
    double took;
    std::string line;
  };
  const Case cases[] = {
      {"stopped", 0.3, 0.4, ""},
      {"stopped", 0.5, 0.6, "walk: waited 1 s for the update going into place\n"},
      {"gone", 1.1, 1.2, "walk: waited 1 s for the update going into place\n"},
      {"gone", 1.3, 1.4, "walk: waited 1 s for the update going into place\n"},
      {"stopped", 1.5, 1.6, "walk: waited 2 s for the update going into place\n"},
      {"no longer running", 2.5, 2.6, "walk: waited 3 s for the update going into place\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.how) + " after " + std::to_string(c.restsAt) + " s");
    setup = std::make_unique<hv::Setup>();
    world = ScriptedWorld();
    ticks = 0;
    helper(900);
    std::string how = c.how;
    world.after(c.restsAt, [this, how] {
      if (how == "stopped") world.process(900)->stopped = true;
      if (how == "gone") world.jobs.erase(setup->updateHelper);
      if (how == "no longer running") world.exit(900);
    });
    Outcome run = close();
    EXPECT_EQ(run.answer, Closed::yes);
    EXPECT_NEAR(run.took, c.took, kSlack);
    EXPECT_EQ(run.walk, c.line);
    EXPECT_EQ(ticks, static_cast<int>(std::lround(c.took / 0.2)));
    EXPECT_TRUE(setup->holding);
    release();
  }
}

TEST_F(CloseTest, AJobWithoutAUsableProcessIdIsAtRest) {
  const nlohmann::json jobs[] = {
      {{"Label", "x"}},
      {{"Label", "x"}, {"PID", "900"}},
      {{"Label", "x"}, {"PID", int64_t{1} << 31}},
      {{"Label", "x"}, {"PID", -900}},
      {{"Label", "x"}, {"PID", 0}},
      nlohmann::json::array({"not", "a", "dictionary"}),
  };
  for (const auto& job : jobs) {
    SCOPED_TRACE(job.dump());
    setup = std::make_unique<hv::Setup>();
    world = ScriptedWorld();
    world.addProcess({.pid = 900, .name = "ShipIt"});
    world.jobs[setup->updateHelper] = job;
    Outcome run = close();
    EXPECT_EQ(run.answer, Closed::yes);
    EXPECT_EQ(run.took, 0.0);
    EXPECT_EQ(run.walk, "");
    release();
  }
}

// ---- the stop condition --------------------------------------------------------------------

TEST_F(CloseTest, TheStopConditionEndsTheCloseAtEveryStep) {
  struct Case {
    const char* what;
    int trueFrom;  // the call of stopped() that first answers true
    bool held, asked;
  };
  const Case cases[] = {
      {"before the hold", 1, false, false},
      {"right after the hold", 2, true, false},
      {"at the first poll", 3, true, true},
      {"at a later poll", 10, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setup = std::make_unique<hv::Setup>();
    world = ScriptedWorld();
    app(501).onClose = ignoreIt;
    int calls = 0;
    Outcome run = close([&calls, &c] { return ++calls >= c.trueFrom; });
    EXPECT_EQ(run.answer, Closed::yes);
    EXPECT_EQ(calls, c.trueFrom) << "nothing is asked after the condition holds";
    EXPECT_EQ(setup->holding, c.held);
    EXPECT_EQ(world.closeRequests.size(), c.asked ? 1u : 0u);
    EXPECT_NE(world.process(501), nullptr) << "the app is never forced";
    EXPECT_NEAR(run.took, c.asked ? 0.2 * (c.trueFrom - 3) : 0.0, kSlack);
    release();
  }
}

// ---- the watch -----------------------------------------------------------------------------

TEST_F(CloseTest, AnAppThatQuitsOnRequest) {
  struct Case {
    const char* what;
    bool catchesTerm;
    bool quitsOnRequest;
  };
  const Case cases[] = {
      {"on the quit request", false, true},
      {"on SIGTERM", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setup = std::make_unique<hv::Setup>();
    world = ScriptedWorld();
    asks.clear();
    auto& p = app(501);
    mainWindow(501);
    if (c.catchesTerm) p.sigCatch = kTermBit;
    if (!c.quitsOnRequest) p.onClose = ignoreIt;
    Outcome run = close();
    EXPECT_EQ(run.answer, Closed::yes);
    EXPECT_EQ(run.took, 0.0);
    EXPECT_TRUE(asks.empty());
    EXPECT_EQ(world.closeRequests, std::vector<pid_t>{501});
    EXPECT_EQ(world.signalsTo(501, SIGTERM), c.catchesTerm ? 1 : 0);
    EXPECT_TRUE(setup->holding) << "the hold comes before the quit request";
    release();
  }
}

TEST_F(CloseTest, AQuestionTheUserConfirms) {
  app(501).onClose = ask;
  mainWindow(501);
  world.after(1.9, [this] { world.exit(501); });
  Outcome run = close();
  EXPECT_EQ(run.answer, Closed::yes);
  EXPECT_NEAR(run.took, 2.0, kSlack);
  EXPECT_EQ(asks, std::vector<bool>{true});
  EXPECT_EQ(askPids, std::vector<int32_t>{501});
  EXPECT_TRUE(world.activated.empty()) << "test runs never bring an app forward";
  EXPECT_EQ(world.signalsTo(501, SIGKILL), 0);
}

// The user declines: the question goes, the app stays; after 29 quiet polls and one look
// among the old windows the app is left open, never forced.
TEST_F(CloseTest, AQuestionTheUserDeclines) {
  app(501).onClose = [](ScriptedWorld& w, pid_t pid) {
    int64_t q = putQuestion(w, pid);
    w.after(1.9, [&w, q] { w.removeWindow(q); });
  };
  mainWindow(501);
  Outcome run = close();
  EXPECT_EQ(run.answer, Closed::open);
  EXPECT_EQ(asks, (std::vector<bool>{true, false}));
  EXPECT_EQ(askPids, (std::vector<int32_t>{501, 0}));
  EXPECT_EQ(ticks, 29);
  EXPECT_NEAR(run.took, 2.0 + 29 * 0.2, kSlack);
  EXPECT_NE(world.process(501), nullptr);
  EXPECT_TRUE(world.signals.empty());
  EXPECT_TRUE(world.forced.empty());
}

TEST_F(CloseTest, AQuestionThatStaysUpForTheWholeWatch) {
  app(501).onClose = ask;
  mainWindow(501);
  Outcome run = close();
  EXPECT_EQ(run.answer, Closed::open);
  EXPECT_NEAR(run.took, 600 * 0.2, 1e-4);
  EXPECT_EQ(asks, std::vector<bool>{true}) << "the end of the watch does not call asking";
  EXPECT_EQ(ticks, 0);
  EXPECT_NE(world.process(501), nullptr);
}

// A question found only among the windows that were there before the quit request: the
// one look with old windows, after the quiet polls, finds it.
TEST_F(CloseTest, AnOldDialogIsFoundAfterTheQuietPolls) {
  auto& p = app(501);
  p.sigIgnore = kTermBit;  // sent SIGTERM, so nothing makes the watch look at old windows early
  p.onClose = ignoreIt;
  mainWindow(501);
  world.addWindow({.pid = 501, .layer = 8, .x = 0, .y = 0, .width = 500, .height = 300});
  world.after(9.9, [this] { world.exit(501); });
  Outcome run = close();
  EXPECT_EQ(run.answer, Closed::yes);
  EXPECT_EQ(asks, std::vector<bool>{true});
  EXPECT_EQ(askPids, std::vector<int32_t>{501});
  EXPECT_EQ(ticks, 29);
  EXPECT_NEAR(run.took, 10.0, kSlack);
  EXPECT_TRUE(world.forced.empty());
  EXPECT_EQ(world.signalsTo(501, SIGKILL), 0);
}

TEST_F(CloseTest, AProcessThatHandlesTermButStaysIsForced) {
  struct Case {
    const char* what;
    bool listedAsApp;
    std::optional<double> diesAfterKill;  // never, when absent
    Closed answer;
    double took;
  };
  const Case cases[] = {
      {"an app that ignores SIGTERM", true, 0.0, Closed::yes, 5.8},
      {"a process that ends a while after SIGKILL", false, 0.9, Closed::yes, 5.8 + 1.0},
      {"a process that survives SIGKILL", false, std::nullopt, Closed::open, 5.8 + 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setup = std::make_unique<hv::Setup>();
    world = ScriptedWorld();
    ticks = 0;
    auto& p = c.listedAsApp ? app(501) : plainProcess(501);
    p.sigIgnore = kTermBit;
    p.onClose = ignoreIt;
    std::optional<double> dies = c.diesAfterKill;
    if (!c.listedAsApp) {
      p.onSignal = [dies](ScriptedWorld& w, pid_t pid, int sig) {
        if (sig != SIGKILL) return false;
        if (dies) w.after(*dies, [&w, pid] { w.exit(pid); });
        return true;
      };
    }
    Outcome run = close();
    EXPECT_EQ(run.answer, c.answer);
    EXPECT_NEAR(run.took, c.took, kSlack);
    EXPECT_EQ(ticks, 29);
    EXPECT_EQ(world.signalsTo(501, SIGTERM), 1);
    // An application is forced to quit by the system first; the kill then finds it gone.
    EXPECT_EQ(world.forced, c.listedAsApp ? std::vector<pid_t>{501} : std::vector<pid_t>{});
    EXPECT_EQ(world.signalsTo(501, SIGKILL), c.listedAsApp ? 0 : 1);
    EXPECT_TRUE(asks.empty());
    release();
  }
}

// The scripted world seen through one more look: right after the watch's last look at
// the windows, before it decides whom to force, a copy of the app appears.
class LastMoment final : public testing::ForwardingWorld {
 public:
  using ForwardingWorld::ForwardingWorld;
  double when = 0;
  std::function<void()> arrive;

  std::optional<nlohmann::json> windowList() override {
    auto list = ForwardingWorld::windowList();
    // At the end time the watch looks twice: once before it turns to the windows it
    // already knew, once more before it ends.
    if (arrive && now() >= when - kSlack && ++looksThen == 2) std::exchange(arrive, nullptr)();
    return list;
  }

 private:
  int looksThen = 0;
};

// Only the copies that were asked to quit are forced; one that appears after the last
// look was never asked, and is left alone.
TEST_F(CloseTest, ACopyAppearingAtTheLastMomentIsNotForced) {
  auto& first = app(501);
  first.sigIgnore = kTermBit;
  first.onClose = ignoreIt;
  LastMoment late(world);
  late.when = now() + 5.8;  // the end of the watch: its quiet polls are over
  late.arrive = [this] {
    auto& second = app(502, 10, "Elsewhere/Halvik.app");
    second.sigIgnore = kTermBit;
    second.onClose = ignoreIt;
  };
  platform::setWorld(&late);
  Outcome run = close();
  EXPECT_FALSE(late.arrive) << "the watch ended before the last moment came";
  EXPECT_EQ(world.closeRequests, std::vector<pid_t>{501}) << "the late copy was asked after all";
  EXPECT_EQ(world.forced, std::vector<pid_t>{501});
  EXPECT_EQ(world.signalsTo(502, SIGKILL), 0);
  EXPECT_NE(world.process(502), nullptr) << "the late copy is gone";
  // It still runs, so the app is not closed.
  EXPECT_EQ(run.answer, Closed::open);
  release();
  platform::setWorld(&world);
}

TEST_F(CloseTest, AnAppThatIgnoresTheQuitRequestIsLeftOpen) {
  app(501).onClose = ignoreIt;
  mainWindow(501);
  Outcome run = close();
  EXPECT_EQ(run.answer, Closed::open);
  EXPECT_NEAR(run.took, 5.8, kSlack);
  EXPECT_EQ(ticks, 29);
  EXPECT_TRUE(world.signals.empty()) << "neither SIGTERM nor SIGKILL";
  EXPECT_TRUE(asks.empty());
}

// A copy started during the watch is met in the next poll and quiet starts over; while it
// is in its grace period its new windows are not questions.
TEST_F(CloseTest, ACopyStartedDuringTheWatch) {
  struct Case {
    double windowAt;
    Closed answer;
    std::vector<bool> asks;
    double took;
  };
  const Case cases[] = {
      {4.0, Closed::yes, {}, 3.0 + 29 * 0.2},  // inside the grace period: forced at the end
      {6.5, Closed::open, {true}, 600 * 0.2},  // after it: a question, up to the last poll
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("its window at " + std::to_string(c.windowAt) + " s");
    setup = std::make_unique<hv::Setup>();
    world = ScriptedWorld();
    asks.clear();
    auto& first = app(501);
    first.sigIgnore = kTermBit;
    first.onClose = ignoreIt;
    world.after(2.9, [this] {
      auto& second = app(502, 0, "Elsewhere/Halvik.app");
      second.sigIgnore = kTermBit;
      second.onClose = ignoreIt;
    });
    world.after(c.windowAt, [this] { mainWindow(502); });
    Outcome run = close();
    EXPECT_EQ(run.answer, c.answer);
    EXPECT_EQ(asks, c.asks);
    EXPECT_NEAR(run.took, c.took, 1e-4);
    EXPECT_EQ(world.closeRequests, (std::vector<pid_t>{501, 502}));
    EXPECT_EQ(world.signalsTo(502, SIGTERM), 1);
    const std::vector<pid_t> forced =
        c.answer == Closed::yes ? std::vector<pid_t>{501, 502} : std::vector<pid_t>{};
    EXPECT_EQ(world.forced, forced);
    release();
  }
}

// A copy younger than 3 s that does not handle SIGTERM yet gets the quit request at once
// and is looked at every poll, its windows taken as seen meanwhile.
TEST_F(CloseTest, AYoungCopyGetsTimeToSetUp) {
  struct Case {
    const char* what;
    bool startsCatching;
    Closed answer;
    size_t quitRequests;
    int terms;
  };
  const Case cases[] = {
      {"it begins to handle SIGTERM", true, Closed::yes, 1, 1},
      {"it reaches 3 s without", false, Closed::open, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setup = std::make_unique<hv::Setup>();
    world = ScriptedWorld();
    asks.clear();
    std::vector<double> requested;  // ages at the quit requests
    auto& p = app(501, 1.0);
    double started = *p.started;
    p.onClose = [&requested, started](ScriptedWorld&, pid_t) {
      requested.push_back(now() - started);
    };
    world.after(0.5, [this] { mainWindow(501); });  // not a question while it is young
    if (c.startsCatching) world.after(0.9, [this] { world.process(501)->sigCatch = kTermBit; });
    Outcome run = close();
    EXPECT_EQ(run.answer, c.answer);
    EXPECT_TRUE(asks.empty());
    ASSERT_EQ(requested.size(), c.quitRequests);
    EXPECT_NEAR(requested[0], 1.0, kSlack);
    if (c.quitRequests > 1) EXPECT_GE(requested[1], 3.0 - kSlack);
    EXPECT_EQ(world.signalsTo(501, SIGTERM), c.terms);
    EXPECT_EQ(world.signalsTo(501, SIGKILL), 0);
    if (c.startsCatching) EXPECT_NEAR(run.took, 1.2, kSlack);
    release();
  }
}

// ---- bringing a question forward ---------------------------------------------------------

TEST_F(CloseTest, AQuestionsAppIsBroughtForwardAtMostThreeTimesPerWindow) {
  struct Case {
    const char* what;
    bool key, focusTakenBack, hidden;
    size_t activations, unhides;
  };
  const Case cases[] = {
      {"it becomes active", true, false, false, 1, 0},
      {"it loses the focus again each time", true, true, false, 6, 0},
      {"a hidden app is shown", true, false, true, 1, 1},
      {"the setup window does not have the focus", false, false, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    outsideTestMode(c.key);
    world = ScriptedWorld();
    asks.clear();
    askPids.clear();
    auto& p = app(501);
    p.hidden = c.hidden;
    int64_t first = 0;
    p.onClose = [&first](ScriptedWorld& w, pid_t pid) { first = putQuestion(w, pid); };
    mainWindow(501);
    if (c.focusTakenBack)
      for (int k = 0; k < 20; ++k)
        world.after(0.1 + 0.2 * k, [this] { world.process(501)->active = false; });
    // A second question replaces the first between two polls; then the user confirms.
    world.after(1.1, [this, &first] {
      world.removeWindow(first);
      world.addWindow({.pid = 501, .x = 400, .y = 300, .width = 400, .height = 200});
    });
    world.after(2.5, [this] { world.exit(501); });
    Outcome run = close();
    EXPECT_EQ(run.answer, Closed::yes);
    EXPECT_EQ(asks, std::vector<bool>{true}) << "a question that replaces another is one episode";
    EXPECT_EQ(world.activated.size(), c.activations);
    EXPECT_EQ(world.unhidden.size(), c.unhides);
  }
}

TEST_F(CloseTest, BringForward) {
  struct Case {
    const char* what;
    bool testMode, key, active, hidden, terminated;
    bool answer;
    size_t activations, unhides;
  };
  const Case cases[] = {
      {"already active", true, true, true, false, false, true, 0, 0},
      {"test mode", true, true, false, false, false, false, 0, 0},
      {"outside test mode", false, true, false, false, false, false, 1, 0},
      {"hidden", false, true, false, true, false, false, 1, 1},
      {"this program is not active", false, false, false, true, false, false, 0, 0},
      {"terminated", false, true, false, false, true, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.testMode) {
      start({"HalvikSetup"});
      setup->win = std::make_unique<testing::RecordingWindow>();
    } else {
      outsideTestMode(c.key);
    }
    world = ScriptedWorld();
    if (c.terminated) {
      world.ghosts.push_back({.pid = 501, .bundleId = appId, .terminated = true});
    } else {
      auto& p = app(501);
      p.active = c.active;
      p.hidden = c.hidden;
    }
    EXPECT_EQ(setup->bringForward(501), c.answer);
    EXPECT_EQ(world.activated.size(), c.activations);
    EXPECT_EQ(world.unhidden.size(), c.unhides);
  }
  EXPECT_FALSE(setup->bringForward(777));  // no such application
  plainProcess(600);
  EXPECT_FALSE(setup->bringForward(600));  // a process, but no application
}

// ---- the sample app under the test display -------------------------------------------------

class CloseRealApp : public testing::ScratchSetupTest {
 protected:
  void SetUp() override {
    const char* name = ::getenv("DISPLAY");
    if (!name || !*name) GTEST_SKIP() << "no X display (the test run provides one under Xvfb)";
    display = XOpenDisplay(name);
    if (!display) GTEST_SKIP() << "the X display " << name << " cannot be opened";
    ScratchSetupTest::SetUp();
    testing::makeDirs(parentOf(bundle));
    std::filesystem::copy(testing::sampleApp(), bundle, std::filesystem::copy_options::recursive);
  }
  void TearDown() override {
    if (setup) setup->updateBack();
    if (display) XCloseDisplay(display);
    ScratchSetupTest::TearDown();
  }

  // Starts the sample app in the scratch folder and waits until its window is mapped and
  // the program counts it as the app.
  std::unique_ptr<testing::Child> start(const std::string& quit, const std::string& term) {
    auto child = std::make_unique<testing::Child>(
        std::vector<std::string>{bundle + "/Contents/MacOS/Halvik"},
        std::map<std::string, std::string>{{"HV_FIXTURE_QUIT", quit}, {"HV_FIXTURE_TERM", term}});
    pid_t pid = child->pid();
    EXPECT_TRUE(testing::waitUntil([&] {
      if (!halvikPids().count(pid)) return false;
      auto list = platform::world().windowList();
      if (!list) return false;
      for (const auto& w : *list)
        if (w.value("kCGWindowOwnerPID", 0) == pid && w.value("kCGWindowIsOnscreen", false))
          return true;
      return false;
    })) << "the app never showed its window";
    return child;
  }

  // The user closes the question window (declining to quit), as the window manager's
  // close button would.
  void decline(int64_t window) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = static_cast<Window>(window);
    ev.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, static_cast<Window>(window), False, NoEventMask, &ev);
    XFlush(display);
  }

  Display* display = nullptr;
  std::string bundle = scratch / "Applications/Halvik.app";
};

TEST_F(CloseRealApp, AnAppThatQuits) {
  auto app = start("quit", "default");
  Closed answer = runMain(setup->closeHalvik());
  EXPECT_EQ(answer, Closed::yes);
  int status = app->wait(10);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(setup->holding);
}

TEST_F(CloseRealApp, AnAppThatIgnoresTermAndRefusesIsForced) {
  auto app = start("refuse", "ignore");
  Closed answer = runMain(setup->closeHalvik());
  EXPECT_EQ(answer, Closed::yes);
  int status = app->wait(10);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST_F(CloseRealApp, AnAppThatAsksIsLeftOpenWhenTheUserDeclines) {
  auto app = start("ask", "default");
  pid_t pid = app->pid();
  // Past the first 3 s an app that does not handle SIGTERM is asked as a grown-up one:
  // what it puts up in answer is a question at once.
  ASSERT_TRUE(testing::waitUntil([&] { return age(pid).value_or(0) >= 3.2; }, 10));
  std::vector<bool> asks;
  std::vector<int32_t> askPids;
  Closed answer = runMain(setup->closeHalvik({}, [&](bool on) {
    asks.push_back(on);
    askPids.push_back(setup->askPid);
    if (on) {
      // The question is the app's new dialog window; the user closes it.
      auto list = platform::world().windowList();
      if (list)
        for (const auto& w : *list)
          if (w.value("kCGWindowOwnerPID", 0) == pid &&
              w["kCGWindowBounds"].value("Width", 0.0) == 420.0)
            decline(w.value("kCGWindowNumber", int64_t{0}));
    }
  }));
  EXPECT_EQ(answer, Closed::open);
  EXPECT_EQ(asks, (std::vector<bool>{true, false}));
  EXPECT_EQ(askPids, (std::vector<int32_t>{pid, 0}));
  EXPECT_EQ(setup->askPid, 0);
  EXPECT_EQ(::kill(pid, 0), 0) << "an app that asked is never forced";
  EXPECT_EQ(app->wait(0.2), -1);
}

}  // namespace
}  // namespace hv
