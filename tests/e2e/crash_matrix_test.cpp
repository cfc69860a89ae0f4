// Kill it anywhere, lose nothing. The real program updates the app through its page while
// a copy of the app runs and the update helper is held; it is killed with SIGKILL at each
// marked step (from outside when the moment shows, or by its own test-mode crash point
// where it can't be timed), then started again. Whatever the moment, the next start must
// leave one good copy of the app (the old or the new, byte for byte), no working copy, no
// hold, the helper not stopped, and the update's pending work back or discarded as the
// end of the run would have. The same for an uninstall. The processes around the program
// (the copy tool, the app while it asks, the helper while held) are killed too.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/e2e.h"
#include "support/scene.h"
#include "support/testing.h"

using namespace hv::testing;
namespace fs = std::filesystem;

namespace {

constexpr double kRun = 120;  // seconds one run may take on a busy machine
constexpr int kWorkers = 3;   // runs at the same time, each on its own display

enum class Flow {
  update,     // the app runs and quits when asked
  askCancel,  // the app asks; the page cancels the install while the question is up
  ask,        // the app asks; nothing is answered from the page
  uninstall,  // the app runs and quits when asked; its data is kept
};

enum class How {
  outside,      // the program killed from outside when `at` is seen
  crashPoint,   // the program ends itself at its test-mode crash point `at`
  copyTool,     // the copy tool killed once the staged copy has `at` items
  askingApp,    // the app killed while its question is up
  heldHelper,   // the update helper killed while it is held stopped
};

struct Point {
  const char* name;
  Flow flow;
  How how;
  std::string at;  // "walk:<line prefix>", "staged:<items>", "held", or a crash point
};

const int kAll = 16 * 100 + 16;  // items of the payload, roughly: its bulk files and folders

const std::vector<Point>& points() {
  static const std::vector<Point> table = {
      // An update, killed from outside at each step the page or the disk shows.
      {"update: the page loaded", Flow::update, How::outside, "walk:ready"},
      {"update: checking", Flow::update, How::outside, "walk:phase check"},
      {"update: helper held stopped", Flow::update, How::outside, "held"},
      {"update: copy begun", Flow::update, How::outside, "staged:50"},
      {"update: copy half done", Flow::update, How::outside, "staged:" + std::to_string(kAll / 2)},
      {"update: copy nearly done", Flow::update, How::outside,
       "staged:" + std::to_string(kAll - 200)},
      {"update: placing", Flow::update, How::outside, "walk:phase place"},
      {"update: finishing", Flow::update, How::outside, "walk:phase finish"},
      {"update: installed, not yet replied", Flow::update, How::outside, "walk:installed "},
      // The moments no outside kill can be timed to.
      {"update: helper just stopped", Flow::update, How::crashPoint, "freeze"},
      {"update: work just set aside", Flow::update, How::crashPoint, "held"},
      {"update: one part of the work set aside", Flow::update, How::crashPoint, "held-part"},
      {"update: inside the copy", Flow::update, How::crashPoint, "copy"},
      {"update: copy checked", Flow::update, How::crashPoint, "staged"},
      {"update: between the two renames", Flow::update, How::crashPoint, "swap-aside"},
      {"update: new copy just in", Flow::update, How::crashPoint, "swap-placed"},
      {"update: helper taken, update not yet discarded", Flow::update, How::crashPoint,
       "gone-helper"},
      {"update: hold ended, old copy not yet removed", Flow::update, How::crashPoint, "swap-done"},
      // The hold given back: a cancel while the app asks.
      {"question up, hold in force", Flow::ask, How::outside, "walk:phase ask"},
      {"cancel: work given back, helper stopped", Flow::askCancel, How::crashPoint, "give-back"},
      // An uninstall.
      {"uninstall: closing", Flow::uninstall, How::outside, "walk:phase close"},
      {"uninstall: helper just stopped", Flow::uninstall, How::crashPoint, "freeze"},
      {"uninstall: work just set aside", Flow::uninstall, How::crashPoint, "held"},
      {"uninstall: app just set aside", Flow::uninstall, How::crashPoint, "set-aside"},
      {"uninstall: deleting", Flow::uninstall, How::outside, "walk:phase files"},
      {"uninstall: deleted, hold not ended", Flow::uninstall, How::crashPoint, "removed"},
      {"uninstall: links", Flow::uninstall, How::outside, "walk:phase links"},
      {"uninstall: cleaning", Flow::uninstall, How::outside, "walk:phase clean"},
      // The processes around the program.
      {"copy tool killed mid-copy", Flow::update, How::copyTool, "staged:200"},
      {"app killed while it asks", Flow::ask, How::askingApp, "walk:phase ask"},
      {"helper killed while held", Flow::update, How::heldHelper, "held"},
  };
  return table;
}


struct Row {
  std::string point, reached, first, next, copy, result;
  std::vector<std::string> faults;
  bool skipped = false;
  double seconds = 0;  // the point's two runs and checks
};

// Waits until `at` shows while the program runs; answers what showed, or empty.
std::string waitFor(SetupRun& run, Scene& scene, const std::string& at, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  const std::string staged = scene.apps + "/.halvik-setup-" + std::to_string(run.pid()) + ".app";
  while (std::chrono::steady_clock::now() < end && run.running()) {
    if (at.rfind("walk:", 0) == 0) {
      if (run.waitForWalk(at.substr(5), 0.005)) return "walk line \"" + at.substr(5) + "\"";
      continue;
    }
    if (at == "held") {
      if (scene.helperState() == 'T') return "helper seen stopped";
    } else if (at.rfind("staged:", 0) == 0) {
      int items = itemsUnder(staged);
      if (items >= std::stoi(at.substr(7))) return "staged copy at " + std::to_string(items) + " items";
    }
    run.waitForWalk("\x01", 0.002);  // reads what the program says meanwhile
  }
  return "";
}

void runPoint(const Point& p, const std::string& display, Row& row) {
  row.point = p.name;
  Scene scene(display);
  if (!scene.startHelper()) row.faults.push_back("the update helper did not start");
  const bool asks = p.flow == Flow::ask || p.flow == Flow::askCancel;
  if (!scene.startApp(asks ? "ask" : "quit")) row.faults.push_back("the app did not start");
  if (!row.faults.empty()) return;

  RunOptions first = scene.options(
      pressWalk(p.flow == Flow::uninstall, p.flow == Flow::askCancel));
  if (p.flow == Flow::uninstall) first.args = {"--mode", "uninstall", "--dir", scene.dest};
  if (p.how == How::crashPoint) first.env["HV_SETUP_TEST_DIE"] = p.at;
  // The copy is made in process; the row about a copy tool that dies runs with the copy
  // tool the program keeps for comparison.
  if (p.how == How::copyTool) first.env["HV_SETUP_TEST_COPY"] = "/bin/cp";
  auto run = std::make_unique<SetupRun>(first);
  if (!run->started()) {
    row.faults.push_back("the program did not start");
    return;
  }

  std::optional<int> status;
  if (p.how == How::crashPoint) {
    status = run->wait(kRun);
    row.reached = run->waitForWalk("ended here", 0) ? "crash point \"" + p.at + "\"" : "";
  } else {
    row.reached = waitFor(*run, scene, p.at, kRun);
    if (!row.reached.empty()) {
      if (p.how == How::outside) {
        // The program alone, as a crash ends it; what it started is left to itself.
        ::kill(run->pid(), SIGKILL);
      } else if (p.how == How::copyTool) {
        pid_t tool = childNamed(run->pid(), "cp");
        if (tool > 0) {
          ::kill(tool, SIGKILL);
        } else {
          row.reached = "";
          row.skipped = true;
          row.first = "the copy is not a child process here";
        }
      } else if (p.how == How::askingApp) {
        scene.app->kill();
      } else if (p.how == How::heldHelper) {
        scene.helper->kill();
        scene.helper.reset();
      }
    }
    status = run->wait(kRun);
  }
  if (!status) {
    row.faults.push_back("the first run did not end within " + std::to_string(int(kRun)) + " s");
    return;
  }
  if (row.reached.empty() && !row.skipped)
    row.faults.push_back("the moment \"" + p.at + "\" was never reached");
  // An update whose staged copy was made and checked took the files both versions share
  // from the installed copy: what the next start judges is an update that reused them.
  const bool checked = p.at == "staged" || p.at.rfind("swap-", 0) == 0 || p.at == "gone-helper" ||
                       p.at == "give-back";
  if (p.flow == Flow::update && p.how == How::crashPoint && checked &&
      walkLinesStarting(*run, "taken from the installed copy").empty())
    row.faults.push_back("the update copied every file, none taken from the installed copy");
  if (row.first.empty()) {
    row.first = *status == 128 + SIGKILL ? "killed" : "ended with " + std::to_string(*status);
    std::string said = walkLinesStarting(*run, "screen ");
    if (!said.empty()) row.first += " (" + said + ")";
  }

  // The next start: its recovery and sweep are what is judged.
  SetupRun next(scene.options(kComeUpWalk));
  if (!next.waitForWalk("ready", kRun)) row.faults.push_back("the next start did not come up");
  // The leftovers go in the background, after start-up.
  waitUntil([&] { return workingNames(scene.apps).empty(); }, 20);
  row.next = walkLinesStarting(next, "given back");
  std::string discarded = walkLinesStarting(next, "discarded");
  if (!discarded.empty()) row.next = discarded;
  if (row.next.empty()) row.next = "nothing to give back";
  if (!next.running()) row.faults.push_back("the next start ended early: " + next.err());

  // ---- the checks --------------------------------------------------------------------------
  const Tree there = treeOf(scene.dest);
  const bool old = there == Scene::oldTree(), fresh = there == Scene::newTree();
  row.copy = old ? "old" : fresh ? "new" : there.empty() ? "none" : "a mix";
  const bool gone = p.flow == Flow::uninstall && there.empty();
  if (!old && !fresh && !gone) row.faults.push_back("the app is " + row.copy);
  if (p.flow == Flow::uninstall && fresh) row.faults.push_back("an uninstall installed");
  for (const std::string& name : workingNames(scene.apps))
    row.faults.push_back("left in the folder: " + name);
  if (fs::exists(scene.mark)) row.faults.push_back("the hold mark is left");
  for (const std::string& part : {scene.pending, scene.caches + "/ai.halvik.desktop.ShipIt"})
    if (fs::exists(fs::symlink_status(part + ".hv")))
      row.faults.push_back("a held copy is left: " + part + ".hv");
  if (scene.helperState() == 'T') row.faults.push_back("the helper is left stopped");
  const bool pendingBack = readFile(scene.pending + "/update.zip") == "the update";
  if (old) {
    if (!pendingBack) row.faults.push_back("the pending update is not back in place");
    if (p.how != How::heldHelper) {
      char s = scene.helperState();
      if (!scene.helperJobThere() || s == 0 || s == 'Z')
        row.faults.push_back("the helper was taken away from the old copy");
    }
  } else {
    // The new copy is in, or the app is gone: the held update is discarded.
    if (fs::exists(scene.pending)) row.faults.push_back("the pending update came back");
    if (scene.helperJobThere()) row.faults.push_back("the helper's job is still there");
  }
  if (!fs::exists(scene.data)) row.faults.push_back("the app's data was removed");
  row.result = row.faults.empty() ? (row.skipped ? "skipped" : "ok") : "FAILED";
  if (!row.faults.empty()) {
    row.faults.push_back("first run's walk lines:");
    for (const std::string& l : run->walk()) row.faults.push_back("  " + l);
    row.faults.push_back("next start's walk lines:");
    for (const std::string& l : next.walk()) row.faults.push_back("  " + l);
  }
  (void)next.wait(0);
}

TEST(CrashMatrix, EveryKillPointLeavesOneGoodCopyAndNothingHeld) {
  (void)Scene::setupBundle();  // made once, before the workers share it
  // HV_MATRIX_POINTS=<text> runs only the points whose name holds the text.
  std::vector<Point> table;
  const char* only = std::getenv("HV_MATRIX_POINTS");
  for (const Point& p : points())
    if (!only || std::string(p.name).find(only) != std::string::npos) table.push_back(p);
  std::vector<Row> rows(table.size());
  std::atomic<size_t> nextPoint{0};
  std::vector<std::thread> workers;
  std::vector<std::string> displays(kWorkers);
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      PrivateDisplay display;
      displays[w] = display.display().empty() ? "(the test's own)" : display.display();
      for (size_t i; (i = nextPoint++) < table.size();) {
        auto start = std::chrono::steady_clock::now();
        runPoint(table[i], display.display(), rows[i]);
        rows[i].seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
    });
  }
  for (auto& t : workers) t.join();

  std::printf("%-46s | %-30s | %-24s | %-70s | %-4s | %-6s | %s\n", "kill point", "reached by",
              "first run", "what the next start did", "app", "result", "seconds");
  for (const Row& r : rows) {
    std::printf("%-46s | %-30s | %-24s | %-70s | %-4s | %-6s | %.1f\n", r.point.c_str(),
                r.reached.c_str(), r.first.c_str(), r.next.c_str(), r.copy.c_str(),
                r.result.c_str(), r.seconds);
  }
  std::printf("displays: %s\n", [&] {
    std::string all;
    for (const std::string& d : displays) all += d + " ";
    return all;
  }().c_str());
  for (const Row& r : rows) {
    if (r.faults.empty()) continue;
    std::string all;
    for (const std::string& f : r.faults) all += "\n  " + f;
    ADD_FAILURE() << r.point << ":" << all;
  }
}

}  // namespace
