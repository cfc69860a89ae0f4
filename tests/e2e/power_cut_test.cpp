// Lose the power anywhere, lose nothing. The scene of the crash matrix (an installed copy
// of the app running, the update helper held, its pending work) is laid on the forgetful
// file system, so that everything the program writes goes through it. The real program
// installs, updates, uninstalls or cancels and ends at one of its crash points, or at the
// end of its run; then the power goes: every write not flushed is forgotten, and of the
// name changes made since the last flush the journal keeps all, none, or the first half.
// After each of these cuts the program starts again, and what it finds and leaves must be
// one whole copy of the app (the old or the new one, byte for byte; the new one once the
// run said done) under the app's name, or none where the run was taking the app away or
// had not yet put it in; the small files it wrote (the hold mark, the first-run settings,
// the Dock record) whole, old or new; the app's data and its pending update untouched.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/data/plist.h"
#include "support/e2e.h"
#include "support/forgetful_fs.h"
#include "support/scene.h"
#include "support/testing.h"

using namespace hv::testing;
namespace fs = std::filesystem;

namespace {

constexpr double kRun = 120;  // seconds one run may take on a busy machine
constexpr int kWorkers = 2;   // points at the same time, each on its own display and mount

enum class Flow {
  install,    // into an empty folder
  update,     // over the older copy, which runs and quits when asked
  uninstall,  // of the older copy, which runs and quits when asked; its data kept
  cancel,     // the older copy asks; the page cancels the install while the question is up
};

struct Point {
  const char* name;
  Flow flow;
  const char* die;  // the crash point the first run ends at; empty: it runs to its end
};

const std::vector<Point>& points() {
  static const std::vector<Point> table = {
      {"install: inside the copy", Flow::install, "copy"},
      {"install: copy checked", Flow::install, "staged"},
      {"install: new copy just in", Flow::install, "swap-placed"},
      {"install: done", Flow::install, ""},
      {"update: helper just stopped", Flow::update, "freeze"},
      {"update: one part of the work set aside", Flow::update, "held-part"},
      {"update: work just set aside", Flow::update, "held"},
      {"update: inside the copy", Flow::update, "copy"},
      {"update: copy checked", Flow::update, "staged"},
      {"update: between the two renames", Flow::update, "swap-aside"},
      {"update: new copy just in", Flow::update, "swap-placed"},
      {"update: helper taken, update not yet discarded", Flow::update, "gone-helper"},
      {"update: hold ended, old copy not yet removed", Flow::update, "swap-done"},
      {"update: done", Flow::update, ""},
      {"uninstall: helper just stopped", Flow::uninstall, "freeze"},
      {"uninstall: one part of the work set aside", Flow::uninstall, "held-part"},
      {"uninstall: work just set aside", Flow::uninstall, "held"},
      {"uninstall: app just set aside", Flow::uninstall, "set-aside"},
      {"uninstall: deleted, hold not ended", Flow::uninstall, "removed"},
      {"uninstall: done", Flow::uninstall, ""},
      {"cancel: work given back, helper stopped", Flow::cancel, "give-back"},
      {"cancel: done", Flow::cancel, ""},
  };
  return table;
}


// The small files the program writes, each whole (it parses) or absent.
void judgeSmallFiles(const Scene& scene, const std::string& when,
                     std::vector<std::string>& faults) {
  auto there = [](const std::string& path) { return fs::exists(fs::symlink_status(path)); };
  if (there(scene.mark) &&
      nlohmann::json::parse(readFile(scene.mark), nullptr, false).is_discarded())
    faults.push_back(when + ": the hold mark is not whole JSON: \"" + readFile(scene.mark) + "\"");
  const std::string settings = scene.apps + "/.support/Halvik Desktop/setup.json";
  if (there(settings) && nlohmann::json::parse(readFile(settings), nullptr, false).is_discarded())
    faults.push_back(when + ": the first-run settings are not whole JSON: \"" + readFile(settings) +
                     "\"");
  const std::string dock = scene.homeDir + "/Library/Preferences/ai.halvik.setup.docktest.plist";
  if (there(dock) && !hv::platform::Plist::parse(readFile(dock)))
    faults.push_back(when + ": the Dock record does not parse (" +
                     std::to_string(readFile(dock).size()) + " bytes)");
}

// How a tree differs from both copies: how many of its items match neither, and the first.
std::string differences(const Tree& there) {
  if (there.empty()) return "";
  int off = 0;
  std::string firstOff;
  for (const auto& [rel, what] : there) {
    auto inOld = Scene::oldTree().find(rel), inNew = Scene::newTree().find(rel);
    if ((inOld != Scene::oldTree().end() && inOld->second == what) ||
        (inNew != Scene::newTree().end() && inNew->second == what))
      continue;
    if (++off == 1) firstOff = rel + " (" + std::to_string(what.size()) + " bytes described)";
  }
  return " (" + std::to_string(off) + " of its " + std::to_string(there.size()) +
         " items match neither copy" + (off ? ", first " + firstOff : "") + ")";
}

struct Row {
  std::string point, first, unflushed, result;
  std::vector<std::string> cuts;  // per cut: what was kept, what the next start did, the app
  std::vector<std::string> faults;
  double seconds = 0;
};

// One power cut of the saved moment, the next start, and the checks.
void cutAndJudge(const Point& p, Scene& scene, ForgetfulFs& disk,
                 const std::shared_ptr<const ForgetfulFs::State>& moment, size_t keep,
                 const std::string& keptText, Row& row) {
  std::vector<std::string> faults;
  if (!disk.powerCut(keep, moment)) {
    row.faults.push_back(keptText + ": the file system did not come back: " + disk.whyNot());
    return;
  }
  judgeSmallFiles(scene, keptText + ", before the next start", faults);

  std::string next;
  {
    SetupRun run(scene.options(kComeUpWalk));
    if (!run.waitForWalk("ready", kRun))
      faults.push_back(keptText + ": the next start did not come up");
    // The leftovers go, and an orphaned old copy comes back, in the background after
    // start-up. A leftover whose mark the cut took is never the program's to remove.
    waitUntil(
        [&] {
          if (workingNames(scene.apps).empty()) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          const Tree now = treeOf(scene.dest);
          return now == Scene::oldTree() || now == Scene::newTree();
        },
        15);
    next = walkLinesStarting(run, "given back");
    std::string discarded = walkLinesStarting(run, "discarded");
    if (!discarded.empty()) next = discarded;
    if (next.empty()) next = "nothing to give back";
    if (!run.running()) faults.push_back(keptText + ": the next start ended early: " + run.err());
  }  // ended here, as the power would end it again

  const Tree there = treeOf(scene.dest);
  const bool old = there == Scene::oldTree(), fresh = there == Scene::newTree();
  const std::string copy = old ? "old" : fresh ? "new" : there.empty() ? "none" : "a mix";
  // Once the run has said done, the new copy is the one that stands; before, the old one
  // or the new, or none where the app was not there or was being taken away.
  const bool done = !*p.die;
  const bool fine = p.flow == Flow::install     ? fresh || (there.empty() && !done)
                    : p.flow == Flow::update    ? fresh || (old && !done)
                    : p.flow == Flow::uninstall ? old || there.empty()
                                                : old;
  if (!fine) {
    faults.push_back(keptText + ": the app is " + copy + differences(there));
    for (const std::string& name : workingNames(scene.apps))
      faults.push_back(keptText + ":   beside it: " + name);
  }
  judgeSmallFiles(scene, keptText + ", after the next start", faults);
  if (readFile(scene.data) != "the app's cache")
    faults.push_back(keptText + ": the app's data was touched");
  if (old && readFile(scene.pending + "/update.zip") != "the update")
    faults.push_back(keptText + ": the pending update is not back in place");
  std::string left;
  for (const std::string& name : workingNames(scene.apps)) left += " " + name;
  row.cuts.push_back(keptText + " → " + next + " → app " + copy +
                     (left.empty() ? "" : " (left:" + left + ")"));
  row.faults.insert(row.faults.end(), faults.begin(), faults.end());
}

void runPoint(const Point& p, const std::string& display, Row& row) {
  row.point = p.name;
  TempDir top;
  ForgetfulFs disk(top.path());
  if (!disk.mounted()) {
    row.faults.push_back("the forgetful file system could not be mounted: " + disk.whyNot());
    return;
  }
  Scene scene(display, top.path());
  const bool withApp = p.flow != Flow::install;
  if (!withApp) fs::remove_all(scene.dest);
  if (withApp && !scene.startHelper()) row.faults.push_back("the update helper did not start");
  if (withApp && !scene.startApp(p.flow == Flow::cancel ? "ask" : "quit"))
    row.faults.push_back("the app did not start");
  if (!row.faults.empty()) return;
  // The scene has long been on the disk when the run begins.
  disk.settle();

  RunOptions first = scene.options(pressWalk(p.flow == Flow::uninstall, p.flow == Flow::cancel));
  if (p.flow == Flow::uninstall) first.args = {"--mode", "uninstall", "--dir", scene.dest};
  if (*p.die) first.env["HV_SETUP_TEST_DIE"] = p.die;
  auto run = std::make_unique<SetupRun>(first);
  if (!run->started()) {
    row.faults.push_back("the program did not start");
    return;
  }
  std::optional<int> status = run->wait(kRun);
  if (!status)
    row.faults.push_back("the first run did not end within " + std::to_string(int(kRun)) + " s");
  const std::string said = walkLinesStarting(*run, "screen ");
  if (*p.die) {
    row.first = "crash point \"" + std::string(p.die) + "\"";
    if (!run->waitForWalk("ended here", 0))
      row.faults.push_back("the crash point \"" + std::string(p.die) + "\" was never reached");
  } else {
    row.first = said.empty() ? "ended with " + std::to_string(status.value_or(-1)) : said;
    const std::string expected = p.flow == Flow::cancel ? "screen ready" : "screen done";
    if (said.rfind(expected, 0) != 0)
      row.faults.push_back("the first run did not end at \"" + expected + "\"");
  }
  // An update that got past its copy took the files both versions share from the
  // installed copy: the power cuts below judge an update that reused them.
  const std::string die = p.die;
  const bool copyMade =
      die.empty() || die == "staged" || die.rfind("swap-", 0) == 0 || die == "gone-helper";
  if (p.flow == Flow::update && copyMade &&
      walkLinesStarting(*run, "taken from the installed copy").empty())
    row.faults.push_back("the update copied every file, none taken from the installed copy");
  if (!row.faults.empty()) {
    for (const std::string& l : run->walk()) row.faults.push_back("  " + l);
    return;
  }
  // The power goes: nothing runs any more.
  run.reset();
  scene.endProcesses();

  const auto moment = disk.save();
  const size_t n = disk.unflushed();
  row.unflushed = std::to_string(n);
  cutAndJudge(p, scene, disk, moment, ForgetfulFs::kAll, "all kept", row);
  if (n > 0) cutAndJudge(p, scene, disk, moment, 0, "none kept", row);
  if (n > 1)
    cutAndJudge(p, scene, disk, moment, n / 2, "first " + std::to_string(n / 2) + " kept", row);
}

TEST(PowerCut, EveryMomentLeavesOneWholeCopyAndWholeSmallFiles) {
  if (std::string why = whyNoFuse(); !why.empty()) GTEST_SKIP() << why;
  (void)Scene::setupBundle();  // made once, before the workers share it
  // HV_POWER_POINTS=<text> runs only the points whose name holds the text.
  std::vector<Point> table;
  const char* only = std::getenv("HV_POWER_POINTS");
  for (const Point& p : points())
    if (!only || std::string(p.name).find(only) != std::string::npos) table.push_back(p);
  std::vector<Row> rows(table.size());
  std::atomic<size_t> nextPoint{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      PrivateDisplay display;
      for (size_t i; (i = nextPoint++) < table.size();) {
        auto start = std::chrono::steady_clock::now();
        runPoint(table[i], display.display(), rows[i]);
        rows[i].result = rows[i].faults.empty() ? "ok" : "FAILED";
        rows[i].seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
    });
  }
  for (auto& t : workers) t.join();

  std::printf("%-48s | %-40s | %-9s | %-6s | %s\n", "moment", "first run", "unflushed", "result",
              "seconds; each cut: what the journal kept → what the next start did → the app");
  for (const Row& r : rows) {
    std::printf("%-48s | %-40s | %-9s | %-6s | %.1f\n", r.point.c_str(),
                r.first.substr(0, 40).c_str(), r.unflushed.c_str(), r.result.c_str(), r.seconds);
    for (const std::string& c : r.cuts) std::printf("      %s\n", c.c_str());
  }
  for (const Row& r : rows) {
    if (r.faults.empty()) continue;
    std::string all;
    for (const std::string& f : r.faults) all += "\n  " + f;
    ADD_FAILURE() << r.point << ":" << all;
  }
}

}  // namespace
