// Closing the app before its bundle is replaced or removed: wait for the update helper to
// come to rest, hold it, ask every process of the app to quit and watch until they are
// gone, are left to their user (a question is up, or they were asked in a way that lets
// them ask), or are forced.
#include <cmath>
#include <csignal>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "main/apps/discovery.h"
#include "main/apps/survey.h"
#include "main/setup.h"
#include "main/walk.h"
#include "platform/desktop/setup_window.h"
#include "platform/world.h"

namespace hv {
namespace {

constexpr double kPollPeriod = 0.2;
constexpr int kPolls = 600;
constexpr int kQuietPolls = 29;
// Below this age a process may not have set up its signal handling yet; for this long
// after its quit request its new windows are its own doing, not a question.
constexpr double kYoung = 3.0;
constexpr int kForwardBudget = 3;
constexpr int kForcedWaits = 15;
constexpr int kHelperChecks = 450;
constexpr double kReportedWait = 0.5;

std::set<int32_t> minus(const std::set<int32_t>& a, const std::set<int32_t>& b) {
  std::set<int32_t> out;
  for (int32_t p : a)
    if (!b.count(p)) out.insert(p);
  return out;
}

// The state of one watch; nothing of it outlives the call that made it.
struct Watch {
  std::set<int64_t> seen;  // windows that are not questions: the `before` of question()
  std::set<int32_t> met;
  std::set<int32_t> young;
  std::map<int32_t, double> grace;
  bool asked = false;
  bool old = false;

  void see(const std::set<int32_t>& pids) {
    std::set<int64_t> numbers = windowNumbers(pids);
    seen.insert(numbers.begin(), numbers.end());
  }

  // Asks the processes to quit, for the first time.
  void meet(const std::set<int32_t>& pids) {
    platform::World& w = platform::world();
    // Whatever they show now was there before they were asked.
    see(pids);
    std::vector<int32_t> term;
    for (int32_t p : pids) {
      std::optional<double> a = age(p);
      bool isYoung = a && *a < kYoung;
      if (takesQuit(p)) {
        term.push_back(p);
        if (isYoung) grace[p] = now();
      } else if (isYoung) {
        young.insert(p);
      } else {
        // Only the quit request reaches it, and an app may answer that with a question:
        // it is left to its user, never forced.
        asked = true;
        old = true;
      }
    }
    for (int32_t p : pids) w.terminate(p);
    for (int32_t p : term) w.signal(p, SIGTERM);
    met.insert(pids.begin(), pids.end());
  }

  // Looks again at the young processes; answers whether it did anything for one.
  bool grow() {
    platform::World& w = platform::world();
    bool did = false;
    // One look at the window list for all of them, not one per process.
    see(young);
    const std::set<int32_t> snapshot = young;
    for (int32_t p : snapshot) {
      std::optional<double> a = age(p);
      if (!a) {
        young.erase(p);
        continue;
      }
      if (takesQuit(p)) {
        w.signal(p, SIGTERM);
        young.erase(p);
        grace[p] = now();
        did = true;
      } else if (*a >= kYoung) {
        young.erase(p);
        asked = true;
        old = true;
        w.terminate(p);
        grace[p] = now();
        did = true;
      }
    }
    return did;
  }

  // Ends grace periods that have run out or whose process is gone.
  void settle() {
    std::set<int32_t> pids;
    for (const auto& [p, since] : grace) pids.insert(p);
    see(pids);  // one look at the window list for all of them
    std::erase_if(grace, [](const auto& entry) {
      return now() - entry.second >= kYoung || !age(entry.first);
    });
  }

  std::set<int32_t> searchable(const std::set<int32_t>& pids) const {
    std::set<int32_t> out;
    for (int32_t p : pids)
      if (!young.count(p) && !grace.count(p)) out.insert(p);
    return out;
  }
};

}  // namespace

Task<Setup::Closed> Setup::closeHalvik(std::function<bool()> given,
                                       std::function<void(bool)> asking,
                                       std::function<void()> tick) {
  // A bounded wait ends the watch as a stop does, but the app counts as still open: it
  // is left as it is, its question to its user, and nothing of it is forced.
  waitRanOut = false;
  const double began = now();
  std::function<bool()> stopped = [this, given, began] {
    if (given && given()) return true;
    if (waitLimit && now() - began >= *waitLimit && !halvikPids().empty()) waitRanOut = true;
    return waitRanOut;
  };
  auto halted = [&stopped] { return stopped(); };
  auto ranOut = [this] {
    if (waitRanOut) walk("the wait for Halvik to quit ran out; it is left open");
    return waitRanOut;
  };
  if (halvikPids().empty()) {
    // No copy runs: the helper may be putting an update into place right now.
    double start = now();
    bool rested = co_await helperRested(stopped, tick);
    double took = now() - start;
    if (took > kReportedWait)
      walk("waited " + std::to_string(std::llround(took)) + " s for the update going into place");
    if (!rested) co_return Closed::busy;
  }
  if (halted()) co_return ranOut() ? Closed::open : Closed::yes;
  // Held before anything is asked to quit: no update may start while the app goes.
  co_await holdUpdate();
  if (halted()) co_return ranOut() ? Closed::open : Closed::yes;
  bool gone = co_await stopHalvik(stopped, asking, tick);
  if (ranOut()) co_return Closed::open;
  co_return gone ? Closed::yes : Closed::open;
}

Task<bool> Setup::helperRested(std::function<bool()> stopped, std::function<void()> tick) {
  for (int check = 0; check < kHelperChecks; ++check) {
    if (stopped && stopped()) co_return true;
    int32_t pid = helperPid();
    if (pid <= 0) co_return true;
    // Held stopped (by an earlier hold, for instance) is at rest too.
    if (isStopped(pid)) co_return true;
    if (tick) tick();
    co_await pause(kPollPeriod);
  }
  co_return false;
}

Task<bool> Setup::stopHalvik(std::function<bool()> stopped, std::function<void(bool)> asking,
                             std::function<void()> tick) {
  auto halted = [&stopped] { return stopped && stopped(); };
  std::set<int32_t> pids = halvikPids();
  if (pids.empty()) co_return true;
  handedToQuestion = false;

  Watch w;
  w.meet(pids);
  int quiet = 0;
  std::optional<int64_t> last;
  int budget = 0;

  for (int r = 0; r < kPolls; ++r) {
    if (halted()) {
      questionEnded(false);
      co_return true;
    }
    pids = halvikPids();
    if (pids.empty()) {
      questionEnded(true);
      co_return true;
    }
    std::set<int32_t> fresh = minus(pids, w.met);
    if (!fresh.empty()) {
      w.meet(fresh);
      quiet = 0;
    }
    if (!w.young.empty() && w.grow()) quiet = 0;
    if (!w.grace.empty()) w.settle();

    std::optional<Question> q = question(w.searchable(pids), w.seen, w.old);
    if (!q) {
      if (last) {
        askPid = 0;
        if (asking) asking(false);
        questionEnded(true);
      }
      last.reset();
      if (quiet < kQuietPolls) {
        ++quiet;
        if (tick) tick();
      } else if (w.old) {
        break;
      } else {
        // Quiet for long enough: look once more, now also among the windows that were
        // there before (a question may have come up in a window already known).
        w.old = true;
        quiet = kQuietPolls;
        continue;
      }
    } else {
      w.asked = true;
      askPid = q->pid;
      if (last != q->window) budget = kForwardBudget;
      if (budget > 0) budget = bringForward(q->pid) ? 0 : budget - 1;
      if (!last && asking) asking(true);
      quiet = 0;
      last = q->window;
    }
    co_await pause(kPollPeriod);
  }

  // The end of the watch.
  pids = halvikPids();
  if (halted() || pids.empty()) {
    questionEnded(!halted());
    co_return true;
  }
  if (w.asked) {
    // Someone may be answering a question: the app stays open, nothing is forced.
    questionEnded(false);
    co_return false;
  }
  platform::World& world = platform::world();
  std::set<int32_t> forced;
  for (int32_t p : pids)
    if (w.met.count(p)) forced.insert(p);
  for (int32_t p : forced)
    if (world.appWithPid(p)) world.forceTerminate(p);
  for (int32_t p : forced) world.signal(p, SIGKILL);
  if (halvikPids().empty()) {
    askPid = 0;
    co_return true;
  }
  for (int wait = 1;; ++wait) {
    co_await pause(kPollPeriod);
    bool gone = halvikPids().empty();
    if (gone || wait == kForcedWaits) {
      askPid = 0;
      co_return gone;
    }
  }
}

bool Setup::bringForward(int32_t pid) {
  platform::World& world = platform::world();
  std::optional<platform::RunningApp> app = world.appWithPid(pid);
  if (!app || app->terminated) return false;
  if (app->active) return true;
  // Unattended runs never pull another app in front of the desktop; a test run shown as
  // a person sees it does, as the person would.
  if (Test::on() && !Test::seen()) return false;
  // A window manager that refuses such requests, made to happen for the tests.
  if (Test::frontRefused()) return false;
  // Only the active program may hand the foreground on.
  if (win && win->isKey()) {
    if (app->hidden) world.unhide(pid);
    world.activate(pid);
    handedToQuestion = true;
  }
  // The effect shows only in a later look.
  return false;
}

void Setup::questionEnded(bool gone) {
  askPid = 0;
  const bool handed = handedToQuestion;
  handedToQuestion = false;
  // The person went to the question because this window sent them there: once it is
  // answered they are brought back to what the answer led to (the run going on, or the
  // app still open), not left in the app. A window that stepped back comes forward by
  // itself (stepBackFor), and one the person came back to has the focus already.
  if (!gone || !handed || steppedBack || !win || win->isKey()) return;
  win->present();
  walk("came forward again: the app's question was answered");
}

}  // namespace hv
