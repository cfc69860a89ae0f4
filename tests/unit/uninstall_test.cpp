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

namespace hv {
namespace {

using nlohmann::json;
using platform::ScriptedWorld;
using testing::pathThere;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

const json succeeded = {{"ok", true}, {"code", 0}};

const std::string notFound = "Halvik couldn\u2019t be found on this Mac, so nothing was removed.";
const std::string stillOpen = "Halvik is still open. Quit it, then try again.";
const std::string lockedText =
    "Halvik is locked, so it can\u2019t be removed. Unlock it in Finder (File \u203a Get Info), "
    "then try again.";
const std::string notAllowed =
    "Halvik can\u2019t be removed from this account. Move it to the Trash in Finder instead.";
const std::string moveFailed = "Halvik couldn\u2019t be removed from its folder. Try again.";
const std::string cameBack = "Something stopped the removal before it finished.";
const std::string partial =
    "Halvik couldn\u2019t be removed: some of its files can\u2019t be deleted from this "
    "account. Move it to the Trash in Finder instead.";
const std::string busyRemove =
    "Halvik is being installed or removed right now, so nothing was removed. Try again in a "
    "moment.";

bool endsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The closing share t seconds after the start.
double closing(double t) { return 12 * (1 - std::exp(-t / 1.2)); }

// A page that also lets the test act at the moment a progress event arrives, as the
// user or another program would while the operation waits.
class HookPage : public testing::RecordingPage {
 public:
  void runScript(const std::string& script) override {
    RecordingPage::runScript(script);
    const std::string head = testing::kHookHead;
    if (!onProgress || script.compare(0, head.size(), head) != 0) return;
    json m =
        json::parse(script.substr(head.size(), script.size() - head.size() - 1), nullptr, false);
    if (!m.is_discarded() && m.value("t", "") == "p") onProgress(m["v"]);
  }
  std::function<void(const json&)> onProgress;
};

class UninstallTest : public testing::ScratchSetupTest {
 protected:
  void SetUp() override {
    apps = scratch.path() + "/Applications";
    target = apps + "/Halvik.app";
    makeApp(target);
    begin({"HalvikSetup", "--mode", "uninstall", "--dir", target});
    platform::setWorld(&world);
    useVirtualTime(true);
  }
  void TearDown() override {
    useVirtualTime(false);
    platform::setWorld(nullptr);
    ScratchSetupTest::TearDown();
  }

  // Process start for a run with these arguments, a fresh Setup with a recording page.
  void begin(const std::vector<std::string>& argv) {
    start(argv);
    page = new HookPage;
    setup->web.reset(page);
    terminations.clear();
    setup->onTerminate = [this] { terminations.push_back(setup->busy); };
  }

  // An app bundle with enough inside that its deletion is a real tree walk.
  static void makeApp(const std::string& path, const std::string& id = appId) {
    testing::makeBundle(path, id);
    writeFile(path + "/Contents/MacOS/Halvik", std::string(20000, 'x'));
    for (int i = 0; i < 30; ++i)
      writeFile(path + "/Contents/Resources/r" + std::to_string(i % 5) + "/f" + std::to_string(i),
                std::string(1000 + 100 * i, 'r'));
  }

  json uninstall(const json& options = json::object(), int64_t id = 5) {
    return runMain(setup->uninstall(options, id));
  }

  // The progress events sent so far ("v" of each), each checked to carry the request id.
  std::vector<json> events(int64_t id = 5) const {
    std::vector<json> out;
    for (const json& m : page->messages()) {
      if (m.value("t", "") != "p") continue;
      EXPECT_EQ(m["id"], id) << m;
      out.push_back(m["v"]);
    }
    return out;
  }
  // Runs `act` once, at the first progress event `when` holds for; `acted` tells whether
  // it ran.
  void actOnce(std::function<bool(const json&)> when, std::function<void()> act) {
    acted = false;
    page->onProgress = [this, when, act](const json& e) {
      if (acted || !when(e)) return;
      acted = true;
      act();
    };
  }
  // Half way through the minimum closing time, when the close step has long answered.
  static bool halfWayClosing(const json& e) {
    return e["phase"] == "close" && e["percent"].get<double>() >= closing(0.5);
  }
  bool acted = false;

  static std::vector<json> phase(const std::vector<json>& all, const std::string& name) {
    std::vector<json> out;
    for (const json& e : all)
      if (e["phase"] == name) out.push_back(e);
    return out;
  }

  std::string aside() const {
    return apps + "/.halvik-remove-" + std::to_string(::getpid()) + ".app";
  }
  std::string other() const { return apps + "/Other.app"; }

  // Tiles for the target and for another app, in that order.
  void putTiles() {
    dockApply(platform::Plist::array());
    dockAdd(target);
    dockAdd(other());
    ASSERT_EQ(tiles(), (std::vector<std::string>{target, other()}));
  }
  static std::vector<std::string> tiles() {
    std::vector<std::string> out;
    platform::Plist list = dockEntries();
    for (uint32_t i = 0; i < list.size(); ++i)
      out.push_back(entryPath(list.item(i)).value_or("(no path)"));
    return out;
  }

  // Fills the data places and the settings file, and answers the places filled: all ten
  // but the two that only a hold writes (the held copy of the helper's part and the hold
  // mark), which a hold of this run takes care of itself. The helper's part and the
  // updater's folder hold an update waiting to go into place.
  std::vector<std::string> fillData() {
    std::vector<std::string> places = dataList();
    EXPECT_EQ(places.size(), 10u);
    places.erase(places.begin() + 3, places.begin() + 5);
    for (const std::string& p : places) {
      if (endsWith(p, ".plist")) {
        writeFile(p, "file");
      } else {
        writeFile(p + "/kept", "data");
      }
    }
    writeFile(supportDir() + "/setup.json", "{\"openAtLogin\":true}\n");
    writeFile(dataList()[5] + "/pending/update.zip", "an update waiting");
    return places;
  }

  // A stopped update helper registered as its job, as a hold finds it at rest.
  void stoppedHelper(pid_t pid = 4400) {
    ScriptedWorld::Process p;
    p.pid = pid;
    p.name = "ShipIt";
    p.path = "/usr/libexec/ShipIt";
    p.stopped = true;
    world.addProcess(p);
    world.jobs[setup->updateHelper] = {{"Label", setup->updateHelper}, {"PID", pid}};
  }
  bool helperRemoved() const {
    for (const auto& label : world.removedJobs)
      if (label == setup->updateHelper) return true;
    return false;
  }

  // A running copy of the app at the target, started long ago.
  ScriptedWorld::Process& runningApp(pid_t pid = 501) {
    auto& app = world.addApp(pid, target, appId);
    app.started = ScriptedWorld::ago(60);
    return app;
  }

  // The nothing-moved checks shared by every refusal.
  void expectUntouched() {
    EXPECT_TRUE(pathThere(target + "/Contents/Info.plist"));
    EXPECT_EQ(readFile(target + "/Contents/MacOS/Halvik"), std::string(20000, 'x'));
    EXPECT_FALSE(pathThere(aside()));
    EXPECT_FALSE(setup->busy);
    EXPECT_FALSE(setup->holding);
  }

  ScriptedWorld world;
  std::string apps, target;
  HookPage* page = nullptr;
  std::vector<bool> terminations;  // busy at each termination
};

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

TEST_F(UninstallTest, ABundleThisAccountMayNotRemoveIsRefusedBeforeAnyProgress) {
  if (!testing::isRoot()) GTEST_SKIP() << "needs root to run the check as another account";
  // The folder holding the bundle is root's; the unprivileged account may not change it.
  ASSERT_EQ(std::system(("chown -R 65534:65534 '" + home.path() + "'").c_str()), 0);
  hv::Setup* s = setup.get();
  HookPage* p = page;
  auto status = testing::asNobody([s, p] {
    json result = runMain(s->uninstall(json::object(), 5));
    bool quiet = p->messages().empty();
    return result == testing::errorReply(notAllowed) && quiet && !s->busy;
  });
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << "the refusal, without progress events, and busy cleared";
  expectUntouched();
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

// Runs one uninstall as the unprivileged account in a child process; answers what the
// child saw: the reply, the progress events and busy afterwards.
class NobodyUninstallTest : public UninstallTest {
 protected:
  void SetUp() override {
    if (!testing::isRoot()) GTEST_SKIP() << "needs root to run the flow as another account";
    UninstallTest::SetUp();
    putTiles();
    places = fillData();
  }

  std::optional<json> runAsNobody(const json& options) {
    // The unprivileged account owns the scratch folder and the home: everything the
    // operation may change is its own, except what a case keeps root's.
    for (const std::string& p : {scratch.path(), home.path(), out.path()})
      EXPECT_EQ(std::system(("chown -hR 65534:65534 '" + p + "'").c_str()), 0);
    for (const auto& [path, mode] : rootOwned) {
      EXPECT_EQ(::lchown(path.c_str(), 0, 0), 0) << path;
      if (mode) EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }
    const std::string report = out.path() + "/report.json";
    hv::Setup* s = setup.get();
    HookPage* p = page;
    auto status = testing::asNobody([s, p, options, report] {
      json result = runMain(s->uninstall(options, 5));
      json seen = json::array();
      for (const json& m : p->messages()) seen.push_back(m["v"]);
      writeFile(report, json{{"reply", result}, {"events", seen}, {"busy", s->busy}}.dump());
      return true;
    });
    if (!status || *status != 0) return std::nullopt;
    return json::parse(readFile(report), nullptr, false);
  }

  std::vector<std::pair<std::string, mode_t>> rootOwned;  // (path, mode or 0)
  std::vector<std::string> places;
  TempDir out;
};

TEST_F(NobodyUninstallTest, FilesThatCannotBeDeletedAreMovedBackAndNothingElseIsTouched) {
  // A shared folder inside the bundle (sticky, open to all) holding a file of root's:
  // the lock-flag and permission walk lets it pass, but this account cannot delete it.
  const std::string shared = target + "/Contents/Resources/shared";
  writeFile(shared + "/roots.dat", "root's");
  writeFile(shared + "/mine.dat", "mine");
  rootOwned = {{shared, 01777}, {shared + "/roots.dat", 0}};
  std::optional<json> seen = runAsNobody({{"removeData", true}});
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ((*seen)["reply"], testing::errorReply(partial));
  EXPECT_EQ((*seen)["busy"], false);
  std::vector<json> all = (*seen)["events"].get<std::vector<json>>();
  EXPECT_FALSE(phase(all, "files").empty());
  EXPECT_TRUE(phase(all, "links").empty());
  EXPECT_TRUE(phase(all, "clean").empty());

  // What is left is back at the target; what could go, went.
  EXPECT_EQ(readFile(shared + "/roots.dat"), "root's");
  EXPECT_FALSE(pathThere(shared + "/mine.dat"));
  EXPECT_FALSE(pathThere(target + "/Contents/Info.plist"));
  EXPECT_FALSE(pathThere(aside()));
  // The Dock tile, the settings file and the data stay.
  EXPECT_EQ(tiles(), (std::vector<std::string>{target, other()}));
  EXPECT_TRUE(pathThere(supportDir() + "/setup.json"));
  for (const std::string& p : places) EXPECT_TRUE(pathThere(p)) << p;
}

TEST_F(NobodyUninstallTest, RemainsStayUnderTheSetAsideNameWhenTheTargetIsTakenMeanwhile) {
  const std::string shared = target + "/Contents/Resources/shared";
  writeFile(shared + "/roots.dat", "root's");
  rootOwned = {{shared, 01777}, {shared + "/roots.dat", 0}};
  // Something takes the target's place while the copy is deleted.
  const std::string t = target;
  page->onProgress = [t](const json& e) {
    if (e["phase"] == "files" && !pathThere(t)) writeFile(t + "/new.txt", "new");
  };
  std::optional<json> seen = runAsNobody(json::object());
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ((*seen)["reply"], testing::errorReply(partial));
  EXPECT_EQ(readFile(target + "/new.txt"), "new");
  EXPECT_FALSE(pathThere(target + "/Contents"));
  // The child's set-aside name carries the child's process id; the remains are under it.
  int leftovers = 0;
  for (const auto& e : std::filesystem::directory_iterator(apps)) {
    const std::string name = e.path().filename();
    if (name.rfind(".halvik-remove-", 0) == 0) {
      ++leftovers;
      EXPECT_EQ(readFile(e.path().string() + "/Contents/Resources/shared/roots.dat"), "root's");
    }
  }
  EXPECT_EQ(leftovers, 1);
}

TEST_F(NobodyUninstallTest, AFailedMoveLeavesTheBundleInPlace) {
  struct Case {
    const char* name;
    // Runs in the child, as the unprivileged account, while the closing phase waits.
    std::function<void(const std::string& apps, const std::string& aside)> meanwhile;
    std::string message;
  };
  const Case cases[] = {
      // The folder stops taking changes from this account: a permission refusal.
      {"the folder turned read-only",
       [](const std::string& apps, const std::string&) { ::chmod(apps.c_str(), 0555); },
       notAllowed},
      // Something at the set-aside name that cannot be cleared first.
      {"a set-aside name that cannot be cleared",
       [](const std::string&, const std::string& aside) {
         writeFile(aside + "/inner/file", "x");
         ::chmod((aside + "/inner").c_str(), 0555);
       },
       moveFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::chmod(apps.c_str(), 0755);
    const std::string a = apps;
    actOnce(halfWayClosing, [&c, a] {
      c.meanwhile(a, a + "/.halvik-remove-" + std::to_string(::getpid()) + ".app");
    });
    std::optional<json> seen = runAsNobody({{"removeData", true}});
    ::chmod(apps.c_str(), 0755);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ((*seen)["reply"], testing::errorReply(c.message));
    EXPECT_EQ((*seen)["busy"], false);
    EXPECT_TRUE(phase((*seen)["events"].get<std::vector<json>>(), "files").empty());
    EXPECT_TRUE(pathThere(target + "/Contents/Info.plist"));
    EXPECT_EQ(readFile(target + "/Contents/MacOS/Halvik"), std::string(20000, 'x'));
    EXPECT_EQ(tiles(), (std::vector<std::string>{target, other()}));
    EXPECT_TRUE(pathThere(supportDir() + "/setup.json"));
    begin({"HalvikSetup", "--mode", "uninstall", "--dir", target});
  }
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
