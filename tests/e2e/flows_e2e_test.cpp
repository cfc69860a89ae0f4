// The program's two jobs through its own pages: the real program in test mode, a walk
// script pressing the page's buttons as a user would, and the disk read afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/testing.h"

using namespace hv::testing;
namespace fs = std::filesystem;

namespace {

constexpr double kRun = 120;  // seconds a whole walk may take on a busy machine

class FlowsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    apps = scratch / "Applications";
    makeDirs(apps);
  }

  // Runs the program to its end with `walk` and answers its walk lines.
  std::vector<std::string> run(const std::string& walk, std::vector<std::string> args = {}) {
    RunOptions o;
    o.apps = apps;
    o.home = home.path();
    o.env["HV_SETUP_TEST_DIR"] = apps;
    o.walk = walk;
    o.args = std::move(args);
    SetupRun setup(o);
    EXPECT_TRUE(setup.started());
    std::optional<int> status = setup.wait(kRun);
    std::string said;
    for (const std::string& line : setup.walk()) said += "\n  " + line;
    EXPECT_EQ(status, 0) << "walk lines:" << said << "\nerrors:\n" << setup.err();
    lines = said;
    return setup.walk();
  }

  bool said(const std::vector<std::string>& walk, const std::string& line) {
    return std::find(walk.begin(), walk.end(), line) != walk.end();
  }

  TempDir scratch, home;
  std::string apps, lines;
};

// The tour that `./x run` takes without a display: Install with the page's own choices.
TEST_F(FlowsE2E, TheTourInstallsTheAppThroughThePage) {
  std::vector<std::string> walk = run(readFile(sourceDir() + "/tests/e2e/walks/tour.js"));
  const std::string dest = apps + "/Halvik.app";
  EXPECT_TRUE(said(walk, "installed " + dest)) << lines;
  EXPECT_TRUE(said(walk, "the page shows: installed")) << lines;
  EXPECT_TRUE(said(walk, "after \"Open Halvik\" the page says: Halvik is open.")) << lines;
  for (const char* phase : {"check", "unpack", "finish"}) {
    bool seen = std::any_of(walk.begin(), walk.end(), [&](const std::string& l) {
      return l.rfind(std::string("install phase \"") + phase + "\"", 0) == 0;
    });
    // A small app copies in one go; its copy phases may pass between two looks.
    if (std::string(phase) != "unpack") EXPECT_TRUE(seen) << phase << lines;
  }
  EXPECT_TRUE(fs::is_regular_file(dest + "/Contents/MacOS/Halvik"));
  EXPECT_TRUE(fs::is_regular_file(dest + "/Contents/Info.plist"));
  // The Dock tile went into the test domain of this home, not the real Dock's.
  const std::string prefs = home.path() + "/Library/Preferences/";
  EXPECT_TRUE(fs::exists(prefs + "ai.halvik.setup.docktest.plist"));
  EXPECT_FALSE(fs::exists(prefs + "com.apple.dock.plist"));
  EXPECT_NE(readFile(prefs + "ai.halvik.setup.docktest.plist").find("Halvik.app"),
            std::string::npos);
  // The launcher entry and the icon in this home, and the favourite in the run's own
  // settings store.
  const std::string entry = home.path() + "/.local/share/applications/ai.halvik.desktop.desktop";
  EXPECT_TRUE(said(walk, "launcher entry written: " + entry)) << lines;
  EXPECT_TRUE(fs::is_regular_file(entry));
  EXPECT_TRUE(said(walk, "icon written: 10 sizes under " + home.path() + "/.local/share/icons/hicolor"))
      << lines;
  EXPECT_TRUE(said(walk, "favourites: added ai.halvik.desktop.desktop")) << lines;
  EXPECT_NE(readFile(home.path() + "/.config/glib-2.0/settings/keyfile").find("ai.halvik.desktop.desktop"),
            std::string::npos);
}

TEST_F(FlowsE2E, UninstallRemovesTheAppAndItsDataThroughThePage) {
  const std::string dest = apps + "/Halvik.app";
  ASSERT_EQ(std::system(("cp -a '" + sampleApp() + "' '" + dest + "'").c_str()), 0);
  writeFile(apps + "/.support/Halvik Desktop/setup.json", "{\"openAtLogin\":true}\n");
  writeFile(apps + "/.library/Caches/ai.halvik.desktop/cache.db", "cached");

  std::vector<std::string> walk = run(R"JS((() => {
  const hv = window.webkit.messageHandlers.hv;
  const log = (t) => hv.postMessage({id: 0, op: 'log', args: [String(t)]});
  const body = document.body;
  const until = (attr, values) => new Promise((resolve) => {
    const look = () => values.includes(body.dataset[attr]) ? resolve(body.dataset[attr])
                                                           : setTimeout(look, 50);
    look();
  });
  const phases = [];
  new MutationObserver(() => {
    if (body.dataset.phase && phases[phases.length - 1] !== body.dataset.phase)
      phases.push(body.dataset.phase);
  }).observe(body, {attributes: true, attributeFilter: ['data-phase']});
  until('info', ['loaded']).then(() => {
    document.getElementById('opt-remove-data').checked = true;
    document.getElementById('remove-button').click();
    return until('screen', ['done', 'failed']);
  }).then((screen) => {
    log('screen ' + screen + ' ' + document.getElementById('failed-message').textContent);
    log('phases ' + phases.join(' '));
    hv.postMessage({id: 0, op: 'quit', args: []});
  });
})();)JS",
                                      {"--mode", "uninstall", "--dir", dest});
  EXPECT_TRUE(said(walk, "screen done ")) << lines;
  // A small bundle may be gone before the first look at what is left, so "files" may not
  // show; the rest comes in this order.
  EXPECT_TRUE(said(walk, "phases close files links clean") || said(walk, "phases close links clean"))
      << lines;
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(apps + "/.support/Halvik Desktop/setup.json"));
  EXPECT_FALSE(fs::exists(apps + "/.library/Caches/ai.halvik.desktop"));
  // It had no launcher entry: nothing to take away, and no error for it.
  EXPECT_TRUE(said(walk, "no launcher entry to remove")) << lines;
  // Nothing set aside is left behind.
  for (const auto& e : fs::directory_iterator(apps))
    EXPECT_EQ(e.path().filename().string().rfind(".halvik-", 0), std::string::npos) << e.path();
}

}  // namespace
