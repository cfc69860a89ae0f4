// The uninstall's flow tests share this scene: a Setup in test mode over a scratch folder
// holding a real app bundle, the scripted world for the app's processes and its update
// helper, a page that records the progress events and lets a test act at one, and the
// runtime's virtual clock. The unprivileged account's runs go through a child process.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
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

namespace hv::testing::uninstalling {

using nlohmann::json;
using platform::ScriptedWorld;

inline const json succeeded = {{"ok", true}, {"code", 0}};

inline const std::string notFound = "Halvik couldn\u2019t be found on this Mac, so nothing was removed.";
inline const std::string stillOpen = "Halvik is still open. Quit it, then try again.";
inline const std::string lockedText =
    "Halvik is locked, so it can\u2019t be removed. Unlock it in Finder (File \u203a Get Info), "
    "then try again.";
inline const std::string notAllowed =
    "Halvik can\u2019t be removed from this account. Move it to the Trash in Finder instead.";
inline const std::string moveFailed = "Halvik couldn\u2019t be removed from its folder. Try again.";
inline const std::string cameBack = "Something stopped the removal before it finished.";
inline const std::string partial =
    "Halvik couldn\u2019t be removed: some of its files can\u2019t be deleted from this "
    "account. Move it to the Trash in Finder instead.";
inline const std::string busyRemove =
    "Halvik is being installed or removed right now, so nothing was removed. Try again in a "
    "moment.";

inline bool endsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The closing share t seconds after the start.
inline double closing(double t) { return 12 * (1 - std::exp(-t / 1.2)); }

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

}  // namespace hv::testing::uninstalling
