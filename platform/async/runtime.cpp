#include "platform/async/runtime.h"

#include <glib.h>

#include <cmath>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

namespace hv {
namespace {

// Everything here is touched on the main thread only, except where said.
struct Clock {
  bool virt = false;
  double virtNow = 0;
  int background = 0;

  // Due time, then order of arrival: pauses due at the same moment wake in the order
  // they were asked for.
  std::map<std::pair<double, uint64_t>, detail::SlotRef> timers;
  std::map<uint64_t, double> dueOf;
  uint64_t nextId = 1;

  guint realSource = 0;
  double realDue = 0;
  guint idleSource = 0;
};

Clock& clock() {
  static Clock c;
  return c;
}

double realNow() { return static_cast<double>(g_get_monotonic_time()) / 1e6; }

void schedule();

// Wakes every timer that is due at the clock's present time, earliest first. Pauses
// asked for by the operations woken here wait for the next turn of the main loop even
// when already due, so that a loop of short pauses cannot keep the loop to itself.
void fireDue() {
  Clock& c = clock();
  std::vector<uint64_t> due;
  double at = now();
  for (const auto& entry : c.timers) {
    if (entry.first.first > at) break;
    due.push_back(entry.first.second);
  }
  for (uint64_t id : due) {
    // An operation woken before may have cancelled it, or moved the clock.
    auto it = c.dueOf.find(id);
    if (it == c.dueOf.end() || it->second > now()) continue;
    auto node = c.timers.find(std::make_pair(it->second, id));
    detail::SlotRef slot = std::move(node->second);
    c.timers.erase(node);
    c.dueOf.erase(it);
    detail::wake(slot);
  }
}

gboolean onRealTimer(gpointer) {
  Clock& c = clock();
  c.realSource = 0;
  fireDue();
  schedule();
  return G_SOURCE_REMOVE;
}

// In virtual time the queue jumps ahead only when the main loop has nothing else to
// do: this source has the lowest priority of all.
gboolean onVirtualIdle(gpointer) {
  Clock& c = clock();
  c.idleSource = 0;
  if (c.background == 0 && !c.timers.empty()) {
    double due = c.timers.begin()->first.first;
    if (due > c.virtNow) c.virtNow = due;
    fireDue();
  }
  schedule();
  return G_SOURCE_REMOVE;
}

void schedule() {
  Clock& c = clock();
  if (c.virt) {
    if (c.realSource) {
      g_source_remove(c.realSource);
      c.realSource = 0;
    }
    bool want = !c.timers.empty() && c.background == 0;
    if (want && !c.idleSource) {
      c.idleSource = g_idle_add_full(G_PRIORITY_LOW + 100, onVirtualIdle, nullptr, nullptr);
    } else if (!want && c.idleSource) {
      g_source_remove(c.idleSource);
      c.idleSource = 0;
    }
    return;
  }
  if (c.idleSource) {
    g_source_remove(c.idleSource);
    c.idleSource = 0;
  }
  if (c.timers.empty()) {
    if (c.realSource) g_source_remove(c.realSource);
    c.realSource = 0;
    return;
  }
  double due = c.timers.begin()->first.first;
  if (c.realSource && c.realDue == due) return;
  if (c.realSource) g_source_remove(c.realSource);
  double wait = due - realNow();
  guint ms = wait <= 0 ? 0 : static_cast<guint>(std::ceil(wait * 1000.0));
  c.realDue = due;
  c.realSource = g_timeout_add_full(G_PRIORITY_DEFAULT, ms, onRealTimer, nullptr, nullptr);
}

struct Delivery {
  std::function<void()> done;
};

gboolean deliver(gpointer data) {
  auto* d = static_cast<Delivery*>(data);
  auto done = std::move(d->done);
  d->done = nullptr;
  if (done) done();
  return G_SOURCE_REMOVE;
}

void dropDelivery(gpointer data) { delete static_cast<Delivery*>(data); }

// Hands a function to the main loop from any thread. The source owns it: when the
// loop drops the source unrun, the function is freed without running.
void toMain(std::function<void()> fn) {
  // An idle source, not g_main_context_invoke: that would run the function at once when
  // called on the main thread, resuming an operation from inside another one.
  auto* d = new Delivery{std::move(fn)};
  g_idle_add_full(G_PRIORITY_DEFAULT, deliver, d, dropDelivery);
}

}  // namespace

double now() {
  Clock& c = clock();
  return c.virt ? c.virtNow : realNow();
}

void useVirtualTime(bool on) {
  Clock& c = clock();
  if (c.virt == on) return;
  // Pauses already queued keep their remaining time across the switch.
  double from = now();
  c.virt = on;
  double to = on ? (c.virtNow = std::max(c.virtNow, realNow())) : realNow();
  if (from != to) {
    std::map<std::pair<double, uint64_t>, detail::SlotRef> moved;
    for (auto& [key, slot] : c.timers) {
      double due = key.first - from + to;
      moved.emplace(std::make_pair(due, key.second), slot);
      c.dueOf[key.second] = due;
    }
    c.timers.swap(moved);
  }
  schedule();
}

bool virtualTime() { return clock().virt; }

BackgroundWork::BackgroundWork() { ++clock().background; }
BackgroundWork::~BackgroundWork() {
  --clock().background;
  schedule();
}
int pendingBackgroundWork() { return clock().background; }

void PauseCancel::cancel() {
  if (state_->cancelled) return;
  state_->cancelled = true;
  // Each pause wakes from the main loop, not from inside this call: whoever cancels
  // goes on undisturbed, and the pauses see the cancel after it.
  auto waiting = std::move(state_->waiting);
  state_->waiting.clear();
  for (auto& [timer, slot] : waiting) {
    if (detail::cancelTimer(timer)) detail::wakeSoon(std::move(slot));
  }
}

namespace detail {

namespace {
// The driver running on this thread at the innermost level, if any.
struct Driver {
  std::coroutine_handle<> current;
  std::coroutine_handle<> next;
};
thread_local Driver* activeDriver = nullptr;
}  // namespace

void drive(std::coroutine_handle<> h) {
  Driver d;
  Driver* outer = std::exchange(activeDriver, &d);
  while (h) {
    d.current = h;
    d.next = {};
    h.resume();
    h = d.next;
  }
  activeDriver = outer;
}

void transferTo(std::coroutine_handle<> self, std::coroutine_handle<> target) {
  if (activeDriver && activeDriver->current == self) {
    activeDriver->next = target;
  } else {
    drive(target);
  }
}

void wake(const SlotRef& slot) {
  if (!slot || !slot->live || !slot->handle) return;
  auto h = slot->handle;
  slot->handle = {};
  drive(h);
}

void wakeSoon(SlotRef slot) {
  toMain([slot = std::move(slot)] { wake(slot); });
}

void onMain(std::function<void()> fn) { toMain(std::move(fn)); }

uint64_t addTimer(double due, SlotRef slot) {
  Clock& c = clock();
  uint64_t id = c.nextId++;
  c.timers.emplace(std::make_pair(due, id), std::move(slot));
  c.dueOf.emplace(id, due);
  schedule();
  return id;
}

bool cancelTimer(uint64_t id) {
  Clock& c = clock();
  auto it = c.dueOf.find(id);
  if (it == c.dueOf.end()) return false;
  c.timers.erase(std::make_pair(it->second, id));
  c.dueOf.erase(it);
  schedule();
  return true;
}

void runOffMain(std::function<void()> job, std::function<void()> done) {
  auto work = std::make_shared<std::pair<std::function<void()>, std::function<void()>>>(
      std::move(job), std::move(done));
  auto run = [work] {
    work->first();
    // Let go of the job and all it captured before the main thread hears of the end,
    // so nothing of it still runs here once the operation goes on.
    work->first = nullptr;
    toMain(std::move(work->second));
  };
  try {
    std::thread(run).detach();
  } catch (const std::system_error&) {
    // No thread to be had (the account at its process limit): the work is done here, on
    // the main thread, which waits for it; the operation goes on as it would have.
    run();
  }
}

void iterateMain(bool mayBlock) { g_main_context_iteration(nullptr, mayBlock); }

}  // namespace detail
}  // namespace hv
