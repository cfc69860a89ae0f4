// The uninstall operation end to end, in process: a Setup in test mode over a scratch
// folder holding a real app bundle, the scripted world for the app's processes and its
// update helper, a recording page for the progress events, and the runtime's virtual
// clock so that the paced phases cost no real time. The renames and deletions are real.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "main/dock/dock.h"
#include "main/location/location.h"
#include "main/setup.h"
#include "main/uninstall/cleanup.h"
#include "platform/async/runtime.h"
#include "platform/scripted_world.h"
#include "support/process_helpers.h"
#include "support/recording_page.h"
#include "support/scratch_setup.h"
#include "support/testing.h"
#include "support/uninstall_scene.h"

namespace hv {
namespace {

using nlohmann::json;
using platform::ScriptedWorld;
using testing::pathThere;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;
using namespace testing::uninstalling;

// ---- refusals before anything is touched ---------------------------------------------------

TEST_F(UninstallTest, ATargetThatIsNotThisAppIsNotFoundAndNothingIsTouched) {
  TempDir outside;
  makeApp(outside.path() + "/Halvik.app");
  makeApp(apps + "/Halvik", appId);
  makeApp(apps + "/Halvik.APP", appId);
  makeApp(apps + "/Other.app", "com.example.other");
  makeApp(apps + "/Close.app", "ai.halvik.desktop.helper");
  testing::makeDirs(apps + "/Bare.app/Contents/MacOS");
  ASSERT_EQ(::symlink((outside.path() + "/Halvik.app").c_str(), (apps + "/Link.app").c_str()), 0);
  makeApp(apps + "/Real/Halvik.app", appId);
  ASSERT_EQ(::symlink((apps + "/Real/Halvik.app").c_str(), (apps + "/Inner.app").c_str()), 0);
  struct Case {
    const char* name;
    std::vector<std::string> argv;
  };
  const std::vector<Case> cases = {
      {"no --dir at all", {"HalvikSetup", "--mode", "uninstall"}},
      {"--dir without a value", {"HalvikSetup", "--mode", "uninstall", "--dir"}},
      {"a folder not named .app",
       {"HalvikSetup", "--mode", "uninstall", "--dir", apps + "/Halvik"}},
      {"the extension in capitals",
       {"HalvikSetup", "--mode", "uninstall", "--dir", apps + "/Halvik.APP"}},
      {"another app", {"HalvikSetup", "--mode", "uninstall", "--dir", apps + "/Other.app"}},
      {"a longer identifier", {"HalvikSetup", "--mode", "uninstall", "--dir", apps + "/Close.app"}},
      {"no Info.plist", {"HalvikSetup", "--mode", "uninstall", "--dir", apps + "/Bare.app"}},
      {"nothing there", {"HalvikSetup", "--mode", "uninstall", "--dir", apps + "/Gone.app"}},
      {"outside the scratch folder",
       {"HalvikSetup", "--mode", "uninstall", "--dir", outside.path() + "/Halvik.app"}},
      {"a link in the scratch folder to a copy outside",
       {"HalvikSetup", "--mode", "uninstall", "--dir", apps + "/Link.app"}},
      // Removing a link would remove only the link and leave the app in place.
      {"a link to a copy in the scratch folder",
       {"HalvikSetup", "--mode", "uninstall", "--dir", apps + "/Inner.app"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    begin(c.argv);
    putTiles();
    // Steps that refuse before the operation starts leave the finishing steps alone:
    // a page gone meanwhile does not end the program from here.
    setup->pageGone = true;
    EXPECT_EQ(uninstall({{"removeData", true}}), testing::errorReply(notFound));
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(terminations.empty());
    expectUntouched();
    EXPECT_TRUE(pathThere(outside.path() + "/Halvik.app/Contents/Info.plist"));
    EXPECT_TRUE(pathThere(apps + "/Other.app/Contents/Info.plist"));
    EXPECT_TRUE(pathThere(apps + "/Inner.app"));
    EXPECT_TRUE(pathThere(apps + "/Real/Halvik.app/Contents/Info.plist"));
    EXPECT_EQ(tiles(), (std::vector<std::string>{target, other()}));
  }
}

TEST_F(UninstallTest, ASecondRequestWhileOneRunsIsRefusedAtOnceAndTheFirstGoesOn) {
  std::optional<json> first;
  auto run = [](hv::Setup* s, std::optional<json>* out) -> Task<void> {
    *out = co_await s->uninstall(json::object(), 5);
  };
  spawn(run(setup.get(), &first));
  ASSERT_TRUE(setup->busy);
  ASSERT_FALSE(first.has_value());

  EXPECT_EQ(uninstall(json::object(), 6), testing::errorReply("Halvik is already being removed."));
  EXPECT_FALSE(first.has_value());
  EXPECT_TRUE(setup->busy) << "the refusal must not end the running operation's hold on busy";

  auto wait = [](std::optional<json>* out) -> Task<void> {
    while (!out->has_value()) co_await pause(0.05);
  };
  runMain(wait(&first));
  EXPECT_EQ(*first, succeeded);
  EXPECT_FALSE(setup->busy);
  EXPECT_FALSE(pathThere(target));
  // Every event belongs to the first request.
  for (const json& m : page->messages()) EXPECT_EQ(m["id"], 5) << m;
}

TEST_F(UninstallTest, ALockFlagRefusesBeforeAnyProgress) {
  struct Case {
    const char* name;
    std::string locked;
    std::string message;
  };
  const Case cases[] = {
      // The Finder's Locked setting on the bundle: the user can lift it.
      {"the bundle itself", target, lockedText},
      // One locked file deep inside: nothing the Finder's setting on the bundle changes.
      {"a file inside", target + "/Contents/Resources/r0/f0", notAllowed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world = ScriptedWorld();
    begin({"HalvikSetup", "--mode", "uninstall", "--dir", target});
    if (std::system(("chattr +i '" + c.locked + "' 2>/dev/null").c_str()) != 0)
      GTEST_SKIP() << "this file system does not take the immutable flag (chattr +i)";
    putTiles();
    fillData();
    runningApp();
    json result = uninstall({{"removeData", true}});
    (void)std::system(("chattr -i '" + c.locked + "'").c_str());
    EXPECT_EQ(result, testing::errorReply(c.message));
    EXPECT_TRUE(events().empty());
    expectUntouched();
    EXPECT_TRUE(world.closeRequests.empty()) << "the app must not be asked to quit";
    EXPECT_EQ(tiles(), (std::vector<std::string>{target, other()}));
    EXPECT_TRUE(pathThere(supportDir() + "/setup.json"));
  }
}

// ---- a whole run ---------------------------------------------------------------------------

TEST_F(UninstallTest, AWholeRunReportsEveryPhaseInOrderAndRemovesWhatItShould) {
  struct Case {
    const char* name;
    json options;
    bool dataGoes;
  };
  const Case cases[] = {
      {"no options", json::object(), false},
      {"removeData false", {{"removeData", false}}, false},
      {"removeData true", {{"removeData", true}}, true},
      {"removeData as text", {{"removeData", "true"}}, false},
      {"removeData as a number", {{"removeData", 1}}, false},
      {"options not an object", json::array({true}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!pathThere(target)) makeApp(target);
    begin({"HalvikSetup", "--mode", "uninstall", "--dir", target});
    putTiles();
    fillData();
    const int64_t total = dirBytes(target);
    ASSERT_GT(total, 50000);

    const double began = now();
    EXPECT_EQ(uninstall(c.options), succeeded);
    EXPECT_GE(now() - began, 1.9) << "the closing phase and the pauses after it";

    // What is gone and what stays.
    EXPECT_FALSE(pathThere(target));
    EXPECT_FALSE(pathThere(aside()));
    EXPECT_EQ(tiles(), (std::vector<std::string>{other()}));
    EXPECT_FALSE(pathThere(supportDir() + "/setup.json"));
    const std::vector<std::string> ten = dataList();
    if (c.dataGoes) {
      for (const std::string& p : ten) EXPECT_FALSE(pathThere(p)) << p;
    } else {
      // The data stays; only the update the helper was waiting to put in place is
      // discarded with the app.
      for (size_t i : {0u, 1u, 5u, 6u, 7u, 8u, 9u})
        EXPECT_TRUE(pathThere(ten[i] + (i == 7 ? "" : "/kept"))) << ten[i];
      EXPECT_FALSE(pathThere(ten[2] + "/kept"));
      EXPECT_FALSE(pathThere(ten[5] + "/pending"));
    }
    EXPECT_EQ(setup->forgot, c.dataGoes);
    EXPECT_FALSE(setup->busy);
    EXPECT_FALSE(setup->holding);
    EXPECT_TRUE(terminations.empty());

    // The events, in order: close at 2 %, the closing ticks, the deletion, then the ends.
    std::vector<json> all = events();
    for (const json& e : all) EXPECT_EQ(e["total"], total) << e;
    ASSERT_GE(all.size(), 1u + 9u + 1u + 4u);
    EXPECT_EQ(
        all[0],
        (json{{"phase", "close"}, {"percent", 2}, {"done", 0}, {"total", total}, {"etaSec", 6}}));
    // No copy runs and no helper works, so the close step returns at once and the
    // minimum closing time ticks every 0.12 s from the start: t = 0, 0.12 ... 0.96.
    for (int k = 0; k < 9; ++k) {
      const json& e = all[1 + k];
      EXPECT_EQ(e["phase"], "close") << e;
      EXPECT_NEAR(e["percent"].get<double>(), closing(0.12 * k), 0.0051) << e;
      EXPECT_EQ(e["done"], 0);
      EXPECT_EQ(e["etaSec"], 6);
    }
    size_t files = 0;
    double last = 12;
    for (size_t i = 10; i < all.size() && all[i]["phase"] == "files"; ++i, ++files) {
      const json& e = all[i];
      const double p = e["percent"];
      const int64_t done = e["done"];
      EXPECT_GE(p, last) << e;
      EXPECT_LE(p, 78) << e;
      EXPECT_GE(done, 0);
      EXPECT_LE(done, total);
      // The share is at least what `done` says, and for the first event, no more than
      // one byte's worth above it.
      EXPECT_GE(p + 0.0051, 12 + 66.0 * done / total) << e;
      if (files == 0) EXPECT_LE(p - 0.0051, 12 + 66.0 * (done + 1) / total) << e;
      EXPECT_EQ(e["etaSec"], 3);
      last = p;
    }
    EXPECT_GE(files, 1u) << "the deletion phase is shown at least once";
    ASSERT_EQ(all.size(), 10 + files + 4);
    const std::vector<json> tail(all.end() - 4, all.end());
    EXPECT_EQ(
        tail,
        (std::vector<json>{
            {{"phase", "links"}, {"percent", 80}, {"done", total}, {"total", total}, {"etaSec", 2}},
            {{"phase", "links"}, {"percent", 90}, {"done", total}, {"total", total}, {"etaSec", 1}},
            {{"phase", "clean"}, {"percent", 93}, {"done", total}, {"total", total}, {"etaSec", 1}},
            {{"phase", "clean"},
             {"percent", 100},
             {"done", total},
             {"total", total},
             {"etaSec", 0}},
        }));
  }
}

TEST_F(UninstallTest, DeletionEventsOnlyGrowOverAManyFileBundleInRealTime) {
  // Real time, so the deletion and the reporter's pauses overlap as they do for users.
  useVirtualTime(false);
  for (int i = 0; i < 3000; ++i)
    writeFile(target + "/Contents/Frameworks/d" + std::to_string(i % 60) + "/f" + std::to_string(i),
              std::string(2000, 'f'));
  const int64_t total = dirBytes(target);
  EXPECT_EQ(uninstall(), succeeded);
  std::vector<json> files = phase(events(), "files");
  ASSERT_GE(files.size(), 1u);
  double last = 12;
  for (const json& e : files) {
    EXPECT_GE(e["percent"].get<double>(), last) << e;
    EXPECT_LE(e["percent"].get<double>(), 78) << e;
    EXPECT_LE(e["done"].get<int64_t>(), total) << e;
    EXPECT_EQ(e["total"], total);
    last = e["percent"];
  }
  // Nothing of the deletion is reported after the bundle is gone.
  std::vector<json> all = events();
  size_t firstLinks = 0;
  while (firstLinks < all.size() && all[firstLinks]["phase"] != "links") ++firstLinks;
  for (size_t i = firstLinks; i < all.size(); ++i) EXPECT_NE(all[i]["phase"], "files") << i;
  EXPECT_FALSE(pathThere(target));
}

TEST_F(UninstallTest, ABundleThatMeasuresNothingCountsAsOneByte) {
  // Its only file is a link to its Info.plist kept elsewhere: links inside are not measured.
  testing::makeBundle(scratch.path() + "/Store/Real.app", appId);
  std::filesystem::remove_all(target);
  testing::makeDirs(target + "/Contents/MacOS");
  ASSERT_EQ(::symlink((scratch.path() + "/Store/Real.app/Contents/Info.plist").c_str(),
                      (target + "/Contents/Info.plist").c_str()),
            0);
  ASSERT_EQ(dirBytes(target), 0);
  EXPECT_EQ(uninstall(), succeeded);
  std::vector<json> all = events();
  ASSERT_FALSE(all.empty());
  for (const json& e : all) EXPECT_EQ(e["total"], 1) << e;
  // Nothing is left to measure, so the deletion shows as complete at once.
  std::vector<json> files = phase(all, "files");
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(files[0],
            (json{{"phase", "files"}, {"percent", 78}, {"done", 1}, {"total", 1}, {"etaSec", 3}}));
  EXPECT_FALSE(pathThere(target));
  // The link went, not what it pointed to.
  EXPECT_TRUE(pathThere(scratch.path() + "/Store/Real.app/Contents/Info.plist"));
}

TEST_F(UninstallTest, AnItemAlreadyAtTheSetAsideNameIsDeletedFirst) {
  makeApp(aside());
  writeFile(aside() + "/Contents/left-from-before", "old");
  ASSERT_TRUE(testing::markWorking(aside(), ::getpid()));
  EXPECT_EQ(uninstall(), succeeded);
  EXPECT_FALSE(pathThere(aside()));
  EXPECT_FALSE(pathThere(target));
}

// A folder at the set-aside name that is no working copy of ours is left alone; the
// bundle cannot be set aside then, and stays where it is.
TEST_F(UninstallTest, AnUnmarkedFolderAtTheSetAsideNameIsLeftAlone) {
  makeApp(aside());
  writeFile(aside() + "/Contents/someone-elses", "keep");
  EXPECT_EQ(uninstall(), testing::errorReply(moveFailed));
  EXPECT_EQ(readFile(aside() + "/Contents/someone-elses"), "keep");
  EXPECT_TRUE(pathThere(target + "/Contents/Info.plist"));
}

TEST_F(UninstallTest, TheHeldUpdateIsDiscardedOnceTheAppIsGone) {
  stoppedHelper();
  fillData();
  EXPECT_EQ(uninstall(), succeeded);
  EXPECT_TRUE(helperRemoved()) << "the helper waiting for the app goes with it";
  // The update it was to put in place is discarded, not given back.
  for (const std::string& part : setup->updateParts()) {
    EXPECT_FALSE(pathThere(part)) << part;
    EXPECT_FALSE(pathThere(part + ".hv")) << part;
  }
  EXPECT_TRUE(pathThere(dataList()[5] + "/kept"));
  EXPECT_FALSE(pathThere(setup->holdMark()));
  EXPECT_FALSE(setup->holding);
  EXPECT_EQ(setup->frozen, 0);
}

// ---- the close step ------------------------------------------------------------------------

TEST_F(UninstallTest, WhenTheCloseStepCannotCloseNothingIsRemoved) {
  struct Case {
    const char* name;
    std::function<void()> scene;
    std::string message;
  };
  const Case cases[] = {
      // A copy that neither handles the quit signal nor quits when asked: left to its user.
      {"the app stays open", [this] { runningApp().onClose = [](ScriptedWorld&, pid_t) {}; },
       stillOpen},
      // No copy runs, but the helper keeps putting an update in place for the whole wait.
      {"the update helper keeps working",
       [this] {
         ScriptedWorld::Process p;
         p.pid = 4400;
         p.name = "ShipIt";
         p.path = "/usr/libexec/ShipIt";
         world.addProcess(p);
         world.jobs[setup->updateHelper] = {{"Label", setup->updateHelper}, {"PID", 4400}};
       },
       busyRemove},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world = ScriptedWorld();
    begin({"HalvikSetup", "--mode", "uninstall", "--dir", target});
    putTiles();
    const std::vector<std::string> places = fillData();
    c.scene();
    EXPECT_EQ(uninstall({{"removeData", true}}), testing::errorReply(c.message));
    expectUntouched();
    EXPECT_EQ(tiles(), (std::vector<std::string>{target, other()}));
    EXPECT_TRUE(pathThere(supportDir() + "/setup.json"));
    for (const std::string& p : places) EXPECT_TRUE(pathThere(p)) << p;
    EXPECT_TRUE(pathThere(dataList()[5] + "/pending/update.zip"));
    // Closing events only: the 2 % one first, then ticks that creep towards 12.
    std::vector<json> all = events();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[0]["percent"], 2);
    double last = 0;
    for (size_t i = 1; i < all.size(); ++i) {
      EXPECT_EQ(all[i]["phase"], "close") << all[i];
      EXPECT_EQ(all[i]["etaSec"], 6);
      EXPECT_EQ(all[i]["done"], 0);
      EXPECT_GE(all[i]["percent"].get<double>(), last);
      // Creeping towards 12: after 90 s it rounds to 12, never above.
      EXPECT_LE(all[i]["percent"].get<double>(), 12);
      last = all[i]["percent"];
    }
  }
}

TEST_F(UninstallTest, AQuestionOfTheAppShowsAsAskAndTheCloseGoesOnAfterIt) {
  // The app answers the quit request with an alert; the user confirms after 2 s and it quits.
  auto& app = runningApp();
  app.onClose = [](ScriptedWorld& w, pid_t pid) {
    w.addWindow({.pid = pid, .layer = 8, .x = 500, .y = 300, .width = 420, .height = 180});
    w.after(2.0, [&w, pid] { w.exit(pid); });
  };
  EXPECT_EQ(uninstall(), succeeded);
  std::vector<json> all = events();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0]["phase"], "close");
  const int64_t total = all[0]["total"];
  std::vector<json> asks = phase(all, "ask");
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0],
            (json{{"phase", "ask"}, {"percent", 2}, {"done", 0}, {"total", total}, {"etaSec", 0}}));
  EXPECT_FALSE(pathThere(target));
}

TEST_F(UninstallTest, AQuestionTheUserDismissesTurnsBackToClosingAndEndsStillOpen) {
  // The alert goes after 1 s but the app stays: the page goes back to the closing state.
  auto& app = runningApp();
  app.onClose = [](ScriptedWorld& w, pid_t pid) {
    int64_t alert =
        w.addWindow({.pid = pid, .layer = 8, .x = 500, .y = 300, .width = 420, .height = 180});
    w.after(1.0, [&w, alert] { w.removeWindow(alert); });
  };
  EXPECT_EQ(uninstall(), testing::errorReply(stillOpen));
  std::vector<json> all = events();
  size_t ask = 0;
  while (ask < all.size() && all[ask]["phase"] != "ask") ++ask;
  ASSERT_LT(ask + 1, all.size()) << "an ask event followed by more";
  const json& back = all[ask + 1];
  EXPECT_EQ(back["phase"], "close");
  EXPECT_GT(back["percent"].get<double>(), closing(0.9));
  EXPECT_LT(back["percent"].get<double>(), 12);
  EXPECT_EQ(back["etaSec"], 6);
  expectUntouched();
  EXPECT_TRUE(world.process(501) != nullptr) << "an app left to its user is never forced";
}

TEST_F(UninstallTest, AnAppStartedAfterTheCloseStepStopsTheRemoval) {
  putTiles();
  fillData();
  stoppedHelper();
  // Half way through the minimum closing time, when the close step has long answered.
  actOnce(halfWayClosing, [this] { runningApp(777); });
  EXPECT_EQ(uninstall({{"removeData", true}}), testing::errorReply(stillOpen));
  ASSERT_TRUE(acted);
  expectUntouched();
  EXPECT_TRUE(phase(events(), "files").empty());
  EXPECT_EQ(tiles(), (std::vector<std::string>{target, other()}));
  EXPECT_TRUE(pathThere(supportDir() + "/setup.json"));
  EXPECT_FALSE(pathThere(setup->holdMark()));
}

// ---- after the deletion --------------------------------------------------------------------

TEST_F(UninstallTest, SomethingNewAtTheTargetAfterTheDeletionIsLeftAloneAndReported) {
  putTiles();
  fillData();
  stoppedHelper();
  // Another program puts something at the target while the set-aside copy is deleted.
  actOnce([](const json& e) { return e["phase"] == "files"; },
          [this] { writeFile(target + "/theirs.txt", "not the app"); });
  EXPECT_EQ(uninstall({{"removeData", true}}), testing::errorReply(cameBack));
  ASSERT_TRUE(acted);
  EXPECT_EQ(readFile(target + "/theirs.txt"), "not the app");
  EXPECT_FALSE(pathThere(aside()));
  EXPECT_TRUE(phase(events(), "links").empty());
  EXPECT_EQ(tiles(), (std::vector<std::string>{target, other()}));
  EXPECT_TRUE(pathThere(supportDir() + "/setup.json"));
  // The helper waited for an app that is no longer in its place: it is taken away.
  EXPECT_TRUE(helperRemoved());
  EXPECT_FALSE(setup->holding);
  EXPECT_FALSE(setup->busy);
}

// ---- the page going away -------------------------------------------------------------------

TEST_F(UninstallTest, APageThatWentAwayEndsTheProgramOnceTheOperationHasFinished) {
  struct Case {
    const char* name;
    std::function<void()> scene;
    json reply;
  };
  const Case cases[] = {
      {"a removal that succeeds", [] {}, succeeded},
      {"a removal refused by the open app",
       [this] { runningApp().onClose = [](ScriptedWorld&, pid_t) {}; },
       testing::errorReply(stillOpen)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world = ScriptedWorld();
    if (!pathThere(target)) makeApp(target);
    begin({"HalvikSetup", "--mode", "uninstall", "--dir", target});
    c.scene();
    // The page's process ends during the closing phase.
    page->onProgress = [this](const json&) {
      if (!setup->pageGone) setup->contentProcessDidTerminate();
    };
    EXPECT_EQ(uninstall(), c.reply);
    EXPECT_TRUE(setup->pageGone);
    // Once, after busy was cleared.
    EXPECT_EQ(terminations, std::vector<bool>{false});
  }
}

}  // namespace
}  // namespace hv
