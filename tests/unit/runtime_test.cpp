// The coroutine runtime: order of wake-ups, results handed back to the main thread, many
// operations at once, virtual time, the cancellable pause, and the lifetime of operations
// that are destroyed or spawned.
//
// GCC 12 destroys a lambda with owning captures twice when it is written inside a
// co_await expression, so such lambdas are named before they are awaited in this file.
#include "platform/async/runtime.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hv {
namespace {

double realSeconds() { return static_cast<double>(g_get_monotonic_time()) / 1e6; }

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Turns the main loop until `done` holds or `limit` seconds of real time have gone by.
// It never blocks for long, so a runtime that forgets a wake-up fails the test instead
// of hanging it.
bool runUntil(const std::function<bool()>& done, double limit = 20) {
  double end = realSeconds() + limit;
  while (!done()) {
    if (realSeconds() > end) return false;
    if (!g_main_context_iteration(nullptr, false)) g_usleep(200);
  }
  return true;
}

// Turns the main loop for `seconds` of real time, whatever happens.
void runFor(double seconds) {
  double end = realSeconds() + seconds;
  runUntil([end] { return realSeconds() >= end; }, seconds + 1);
}

template <class T>
Task<void> into(Task<T> task, std::optional<T>& out) {
  out.emplace(co_await task);
}

class Runtime : public ::testing::Test {
 protected:
  void SetUp() override {
    useVirtualTime(false);
    mainThread = std::this_thread::get_id();
  }

  void TearDown() override {
    // Background jobs of this test come home before the next test starts, so none of
    // them holds virtual time still for the next one.
    EXPECT_TRUE(runUntil([] { return pendingBackgroundWork() == 0; }));
    useVirtualTime(false);
    for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) {
      g_main_context_iteration(nullptr, false);
    }
    if (HasFailure()) {
      // Operations of a failed test may still be queued and write into this state
      // later; it stays alive for good, so a failure never turns into a crash.
      static auto* kept = new std::vector<std::shared_ptr<void>>();
      kept->insert(kept->end(), held_.begin(), held_.end());
    }
    held_.clear();
  }

  // State that the test's operations point into.
  template <class T, class... Args>
  T& hold(Args&&... args) {
    auto p = std::make_shared<T>(std::forward<Args>(args)...);
    held_.push_back(p);
    return *p;
  }

  // Runs a task to its end through spawn and a bounded loop; nullopt when it did not
  // end within `limit` seconds of real time.
  template <class T>
  std::optional<T> finish(Task<T> task, double limit = 20) {
    auto& out = hold<std::optional<T>>();
    spawn(into(std::move(task), out));
    runUntil([&] { return out.has_value(); }, limit);
    // Taken out only when there, so an operation still running keeps a place to write.
    if (!out) return std::nullopt;
    return std::move(out);
  }

  std::thread::id mainThread;

 private:
  std::vector<std::shared_ptr<void>> held_;
};

// A wake-up as the test sees it: who, and at what time of the runtime's clock.
struct Wake {
  int id;
  double at;
};
using WakeLog = std::vector<Wake>;

Task<void> waitFor(double seconds) { co_await pause(seconds); }

Task<void> sleeper(double seconds, int id, WakeLog& log) {
  co_await pause(seconds);
  log.push_back({id, now()});
}

std::vector<int> idsOf(const WakeLog& log) {
  std::vector<int> ids;
  for (const Wake& w : log) ids.push_back(w.id);
  return ids;
}

std::string clockName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Virtual" : "Real";
}

// ---- ordering ---------------------------------------------------------------------------

class PauseOrder : public Runtime, public ::testing::WithParamInterface<bool> {};

TEST_P(PauseOrder, PausesOfDifferentLengthsWakeInDueOrder) {
  const bool virt = GetParam();
  useVirtualTime(virt);
  // Real time uses short waits far enough apart that the order cannot come from chance.
  const double unit = virt ? 10.0 : 0.06;
  const std::vector<double> lengths = {3, 1, 2.5, 0.5, 5, 0, 1.5, 4};
  auto& log = hold<WakeLog>();
  double start = now();
  for (size_t i = 0; i < lengths.size(); ++i) {
    spawn(sleeper(lengths[i] * unit, static_cast<int>(i), log));
  }
  EXPECT_TRUE(log.empty()) << "a pause, even of 0 s, gives the thread up";
  ASSERT_TRUE(runUntil([&] { return log.size() == lengths.size(); }));

  std::vector<int> expected(lengths.size());
  std::iota(expected.begin(), expected.end(), 0);
  std::stable_sort(expected.begin(), expected.end(),
                   [&](int a, int b) { return lengths[a] < lengths[b]; });
  EXPECT_EQ(idsOf(log), expected);
  for (const Wake& w : log) {
    double asked = lengths[w.id] * unit;
    // Never early; in virtual time exactly on time.
    EXPECT_GE(w.at - start, asked - 1e-9) << "pause " << w.id;
    if (virt) {
      EXPECT_NEAR(w.at - start, asked, 1e-6) << "pause " << w.id;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Clocks, PauseOrder, ::testing::Values(false, true), clockName);

Task<void> spawnLater(double first, double then, int base, int count, WakeLog& log) {
  co_await pause(first);
  for (int i = 0; i < count; ++i) spawn(sleeper(then, base + i, log));
}

TEST_F(Runtime, EqualDueTimesWakeInRequestOrder) {
  useVirtualTime(true);
  auto& log = hold<WakeLog>();
  double start = now();
  // Pauses of 2 s asked at the start, and pauses of 1 s asked one second later: all are
  // due at the same moment, and the earlier requests wake first.
  for (int i = 0; i < 10; ++i) spawn(sleeper(2, i, log));
  spawn(spawnLater(1, 1, 100, 10, log));
  for (int i = 10; i < 20; ++i) spawn(sleeper(2, i, log));
  ASSERT_TRUE(runUntil([&] { return log.size() == 30; }));

  std::vector<int> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(i);
  for (int i = 0; i < 10; ++i) expected.push_back(100 + i);
  EXPECT_EQ(idsOf(log), expected);
  for (const Wake& w : log) EXPECT_NEAR(w.at - start, 2.0, 1e-6);
}

Task<std::string> level(int n) {
  if (n == 0) {
    co_await pause(0.5);
    co_return "x";
  }
  std::string below = co_await level(n - 1);
  if (n % 3 == 0) co_await pause(0.25);
  co_return below + "." + std::to_string(n);
}

Task<std::unique_ptr<std::vector<int>>> moveOnly(int n) {
  if (n == 0) co_return std::make_unique<std::vector<int>>();
  auto v = co_await moveOnly(n - 1);
  co_await offMain([] { return 0; });
  v->push_back(n);
  co_return v;
}

TEST_F(Runtime, NestedAwaitsHandValuesUpThroughEveryLevel) {
  useVirtualTime(true);
  double start = now();
  EXPECT_EQ(finish(level(7)), "x.1.2.3.4.5.6.7");
  // The bottom pause and the pauses at levels 3 and 6 all ran, one after the other.
  EXPECT_NEAR(now() - start, 0.5 + 0.25 * 2, 1e-6);

  auto v = finish(moveOnly(5));
  ASSERT_TRUE(v.has_value());
  ASSERT_NE(*v, nullptr);
  EXPECT_EQ(**v, (std::vector<int>{1, 2, 3, 4, 5}));
}

// ---- no stack growth from tasks that end at once ---------------------------------------

Task<int> immediate(int v) { co_return v; }

Task<long> sumOfImmediates(int n) {
  long sum = 0;
  for (int i = 0; i < n; ++i) sum += co_await immediate(i);
  co_return sum;
}

Task<int> chain(int n) {
  if (n == 0) co_return 0;
  int below = co_await chain(n - 1);
  co_return below + 1;
}

// Runs `body` on a thread with a small stack: 100,000 nested resumptions need far more
// than this, so only a runtime that hands control over without nesting gets through.
void onSmallStack(std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &body), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST_F(Runtime, LongChainsOfImmediateTasksDoNotGrowTheStack) {
  constexpr int kCount = 100000;
  long sum = -1;
  int depth = -1;
  onSmallStack([&] {
    // No pause anywhere: both run to their end inside the first resume, so this
    // thread needs no main loop. One awaits 100,000 tasks in a row, the other is a
    // chain 100,000 tasks deep.
    Task<long> loop = sumOfImmediates(kCount);
    loop.handle().resume();
    if (loop.done()) sum = *loop.handle().promise().value;
    Task<int> deep = chain(kCount);
    deep.handle().resume();
    if (deep.done()) depth = *deep.handle().promise().value;
  });
  EXPECT_EQ(sum, static_cast<long>(kCount) * (kCount - 1) / 2);
  EXPECT_EQ(depth, kCount);

  // The same through the runtime's own entry points, on the main thread.
  EXPECT_EQ(runMain(sumOfImmediates(kCount)), static_cast<long>(kCount) * (kCount - 1) / 2);
  EXPECT_EQ(finish(chain(kCount)), kCount);
}

// ---- results handed back to the main thread ------------------------------------------

struct Threads {
  std::thread::id fn;
  std::thread::id after;
};

Task<int> offMainValue(Threads& seen) {
  int v = co_await offMain([&seen] {
    seen.fn = std::this_thread::get_id();
    return 6 * 7;
  });
  seen.after = std::this_thread::get_id();
  co_return v;
}

Task<int> offMainVoid(Threads& seen, std::atomic<int>& calls) {
  co_await offMain([&seen, &calls] {
    seen.fn = std::this_thread::get_id();
    ++calls;
  });
  seen.after = std::this_thread::get_id();
  co_return 0;
}

Task<std::string> offMainMoveOnly(Threads& seen) {
  auto p = co_await offMain([&seen] {
    seen.fn = std::this_thread::get_id();
    return std::make_unique<std::string>("from the worker");
  });
  seen.after = std::this_thread::get_id();
  co_return *p;
}

class OffMainThreads : public Runtime, public ::testing::WithParamInterface<bool> {};

TEST_P(OffMainThreads, FnRunsElsewhereAndTheResultComesBackToTheMainThread) {
  useVirtualTime(GetParam());
  auto& a = hold<Threads>();
  auto& b = hold<Threads>();
  auto& c = hold<Threads>();
  auto& calls = hold<std::atomic<int>>(0);
  EXPECT_EQ(finish(offMainValue(a)), 42);
  EXPECT_EQ(finish(offMainVoid(b, calls)), 0);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(finish(offMainMoveOnly(c)), "from the worker");
  for (const Threads* t : {&a, &b, &c}) {
    EXPECT_NE(t->fn, std::thread::id());
    EXPECT_NE(t->fn, mainThread) << "fn ran on the main thread";
    EXPECT_EQ(t->after, mainThread) << "resumed away from the main thread";
  }
}

INSTANTIATE_TEST_SUITE_P(Clocks, OffMainThreads, ::testing::Values(false, true), clockName);

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ <= 12
#define HV_LAMBDA_IN_CO_AWAIT_BROKEN 1
#else
Task<size_t> lengthOffMain(std::string text) {
  co_return co_await offMain([text] { return text.size(); });
}
#endif

TEST_F(Runtime, OffMainTakesALambdaWrittenInPlace) {
#ifdef HV_LAMBDA_IN_CO_AWAIT_BROKEN
  GTEST_SKIP() << "GCC 12 destroys a lambda written inside co_await twice (a compiler fault, "
                  "not the runtime's); name such a lambda before awaiting offMain";
#else
  // The usual way to call it: a lambda with owning captures written in the co_await.
  std::string text(200, 'x');
  EXPECT_EQ(finish(lengthOffMain(text)), 200u);
#endif
}

// Set when the worker's copy of what fn captured is gone.
struct ReleaseProbe {
  explicit ReleaseProbe(std::atomic<bool>& r) : released(r) {}
  ReleaseProbe(const ReleaseProbe&) = delete;
  ~ReleaseProbe() {
    // Slow on purpose: a runtime that frees it only after handing the result over
    // lets the main thread resume first.
    sleepMs(300);
    released = true;
  }
  std::atomic<bool>& released;
};

Task<bool> offMainReleasesCaptures(std::atomic<bool>& released) {
  auto probe = std::make_shared<ReleaseProbe>(released);
  auto job = [p = std::move(probe)] { return p ? 1 : 0; };
  int v = co_await offMain(std::move(job));
  co_return v == 1 && released.load();
}

TEST_F(Runtime, OffMainLetsGoOfFnBeforeTheResultComesBack) {
  // Whatever fn captured is released on the worker before the operation goes on, so
  // no part of fn still runs there while the main thread uses the result.
  auto& released = hold<std::atomic<bool>>(false);
  EXPECT_EQ(finish(offMainReleasesCaptures(released)), true);
}

// ---- many operations at once ------------------------------------------------------------

struct Crowd {
  std::vector<std::optional<long>> results;
  int finished = 0;
  int offMainOnMain = 0;  // fn calls that ran on the main thread
  int resumedElsewhere = 0;
};

Task<long> cube(long i) {
  co_await pause(0);
  co_return co_await offMain([i] { return i * i * i; });
}

Task<void> member(int i, double unit, std::thread::id mainThread, Crowd& crowd) {
  co_await pause((i % 7) * unit);
  long sq = co_await offMain([i, mainThread] {
    if (i % 25 == 0) sleepMs(20);
    return std::this_thread::get_id() == mainThread ? -1L : static_cast<long>(i) * i;
  });
  if (sq < 0) ++crowd.offMainOnMain;
  if (std::this_thread::get_id() != mainThread) ++crowd.resumedElsewhere;
  co_await pause((i % 3) * unit);
  long cu = co_await cube(i);
  crowd.results[i] = sq + cu;
  ++crowd.finished;
}

class ManyOperations : public Runtime, public ::testing::WithParamInterface<bool> {};

TEST_P(ManyOperations, HundredsOfInterleavedOperationsAllFinishRight) {
  const bool virt = GetParam();
  useVirtualTime(virt);
  constexpr int kCount = 300;
  auto& crowd = hold<Crowd>();
  crowd.results.resize(kCount);
  double start = now();
  for (int i = 0; i < kCount; ++i) spawn(member(i, virt ? 1.0 : 0.002, mainThread, crowd));
  ASSERT_TRUE(runUntil([&] { return crowd.finished == kCount; }, 60));
  for (long i = 0; i < kCount; ++i) {
    ASSERT_TRUE(crowd.results[i].has_value()) << i;
    EXPECT_EQ(*crowd.results[i], i * i + i * i * i) << i;
  }
  EXPECT_EQ(crowd.offMainOnMain, 0);
  EXPECT_EQ(crowd.resumedElsewhere, 0);
  // Virtual time went on only as far as the longest chain of pauses asked for.
  if (virt) {
    EXPECT_NEAR(now() - start, 6 + 2, 1e-6);
  }
}

INSTANTIATE_TEST_SUITE_P(Clocks, ManyOperations, ::testing::Values(false, true), clockName);

// ---- virtual time -----------------------------------------------------------------------

Task<int> pollMany(int polls, double every) {
  int n = 0;
  for (int i = 0; i < polls; ++i) {
    co_await pause(every);
    ++n;
  }
  co_return n;
}

TEST_F(Runtime, VirtualTimeSkipsLongWaits) {
  useVirtualTime(true);
  ASSERT_TRUE(virtualTime());
  double start = now();
  double realStart = realSeconds();
  runMain(waitFor(90));
  EXPECT_NEAR(now() - start, 90, 1e-6);
  EXPECT_EQ(runMain(pollMany(600, 0.5)), 600);
  EXPECT_NEAR(now() - start, 390, 1e-6);
  // Far less real time went by than virtual time.
  EXPECT_LT(realSeconds() - realStart, 60);
}

TEST_F(Runtime, VirtualTimeStandsStillWithoutPauses) {
  useVirtualTime(true);
  double start = now();
  runFor(0.05);
  EXPECT_EQ(now(), start);
}

struct Events {
  std::vector<std::string> names;
  double pauseAt = -1;
  double jobAt = -1;
};

Task<void> slowJob(Events& ev) {
  int v = co_await offMain([] {
    sleepMs(100);
    return 1;
  });
  ev.names.push_back("job " + std::to_string(v));
  ev.jobAt = now();
}

Task<void> namedPause(double seconds, Events& ev) {
  co_await pause(seconds);
  ev.names.push_back("pause");
  ev.pauseAt = now();
}

TEST_F(Runtime, VirtualTimeWaitsForOffMainWork) {
  useVirtualTime(true);
  auto& ev = hold<Events>();
  double start = now();
  spawn(namedPause(5, ev));
  spawn(slowJob(ev));
  EXPECT_EQ(pendingBackgroundWork(), 1);
  ASSERT_TRUE(runUntil([&] { return ev.names.size() == 2; }));
  EXPECT_EQ(ev.names, (std::vector<std::string>{"job 1", "pause"}));
  EXPECT_EQ(ev.jobAt, start) << "the clock jumped while the job was running";
  EXPECT_NEAR(ev.pauseAt - start, 5, 1e-6);
  EXPECT_EQ(pendingBackgroundWork(), 0);
}

TEST_F(Runtime, VirtualTimeWaitsForBackgroundWork) {
  useVirtualTime(true);
  auto& log = hold<WakeLog>();
  double start = now();
  auto work = std::make_unique<BackgroundWork>();
  EXPECT_EQ(pendingBackgroundWork(), 1);
  spawn(sleeper(5, 1, log));
  runFor(0.1);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(now(), start);
  work.reset();
  EXPECT_EQ(pendingBackgroundWork(), 0);
  ASSERT_TRUE(runUntil([&] { return log.size() == 1; }));
  EXPECT_NEAR(log[0].at - start, 5, 1e-6);
}

// An idle callback that runs `left` more times and records what it saw each time.
struct IdleProbe {
  int left;
  const WakeLog* log;
  std::vector<std::pair<double, size_t>> seen;  // clock, wake-ups so far
};

gboolean idleProbe(gpointer data) {
  auto* p = static_cast<IdleProbe*>(data);
  p->seen.emplace_back(now(), p->log->size());
  return --p->left > 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

TEST_F(Runtime, VirtualTimeLetsReadySourcesRunFirst) {
  useVirtualTime(true);
  auto& log = hold<WakeLog>();
  double start = now();
  spawn(sleeper(1, 1, log));
  auto& atDefault = hold<IdleProbe>(IdleProbe{4, &log, {}});
  auto& atDefaultIdle = hold<IdleProbe>(IdleProbe{4, &log, {}});
  g_idle_add_full(G_PRIORITY_DEFAULT, idleProbe, &atDefault, nullptr);
  g_idle_add(idleProbe, &atDefaultIdle);
  ASSERT_TRUE(
      runUntil([&] { return log.size() == 1 && atDefault.left == 0 && atDefaultIdle.left == 0; }));
  for (const IdleProbe* p : {&atDefault, &atDefaultIdle}) {
    ASSERT_EQ(p->seen.size(), 4u);
    for (const auto& [clock, wakes] : p->seen) {
      EXPECT_EQ(clock, start);
      EXPECT_EQ(wakes, 0u) << "the clock jumped while an idle source was ready";
    }
  }
  EXPECT_NEAR(log[0].at - start, 1, 1e-6);
}

struct Spin {
  bool flag = false;
  int rounds = 0;
};

Task<void> spinOnZeroPauses(double first, Spin& spin) {
  co_await pause(first);
  while (!spin.flag && spin.rounds < 1000) {
    co_await pause(0);
    ++spin.rounds;
  }
}

gboolean raiseFlag(gpointer data) {
  static_cast<Spin*>(data)->flag = true;
  return G_SOURCE_REMOVE;
}

Task<void> raiseFlagSoon(double first, int priority, Spin& spin) {
  co_await pause(first);
  g_idle_add_full(priority, raiseFlag, &spin, nullptr);
}

class ZeroPause : public Runtime, public ::testing::WithParamInterface<bool> {};

TEST_P(ZeroPause, GivesOtherSourcesTheirTurn) {
  // An operation that waits for something in a loop of zero pauses must not keep the
  // main loop to itself: the source that brings what it waits for gets its turn. Here
  // that source appears while the loop is already spinning.
  const bool virt = GetParam();
  useVirtualTime(virt);
  auto& spin = hold<Spin>();
  spawn(spinOnZeroPauses(0.01, spin));
  // Real time: a zero pause is a GLib timeout of default priority, which outranks idle
  // priority as any GLib timeout does; a source of its own priority must get through.
  spawn(raiseFlagSoon(0.01, virt ? G_PRIORITY_DEFAULT_IDLE : G_PRIORITY_DEFAULT, spin));
  ASSERT_TRUE(runUntil([&] { return spin.flag; }));
  runFor(0.02);  // lets the loop see the flag and end
  EXPECT_LT(spin.rounds, 10);
}

INSTANTIATE_TEST_SUITE_P(Clocks, ZeroPause, ::testing::Values(false, true), clockName);

TEST_F(Runtime, SwitchingClocksKeepsTheRemainingTime) {
  // Put the virtual clock far ahead of the real one first, so a queue that kept
  // virtual due times after the switch would wait for many minutes of real time.
  useVirtualTime(true);
  runMain(waitFor(1000));
  auto& log = hold<WakeLog>();
  spawn(sleeper(0.2, 1, log));
  spawn(sleeper(500, 2, log));

  useVirtualTime(false);
  ASSERT_FALSE(virtualTime());
  double realStart = now();
  ASSERT_TRUE(runUntil([&] { return log.size() == 1; }, 10));
  EXPECT_EQ(log[0].id, 1);
  EXPECT_GE(log[0].at - realStart, 0.2 - 1e-3);
  EXPECT_LT(log[0].at - realStart, 5);
  double realSpent = now() - realStart;

  useVirtualTime(true);
  double virtStart = now();
  ASSERT_TRUE(runUntil([&] { return log.size() == 2; }, 10));
  EXPECT_EQ(log[1].id, 2);
  EXPECT_LE(log[1].at - virtStart, 500 - realSpent + 1e-3);
  EXPECT_GE(log[1].at - virtStart, 500 - realSpent - 1);

  // And from real time into virtual time.
  useVirtualTime(false);
  spawn(sleeper(60, 3, log));
  sleepMs(20);
  useVirtualTime(true);
  virtStart = now();
  ASSERT_TRUE(runUntil([&] { return log.size() == 3; }, 10));
  EXPECT_LE(log[2].at - virtStart, 60 - 0.02 + 1e-3);
  EXPECT_GE(log[2].at - virtStart, 59);
}

// ---- the cancellable pause --------------------------------------------------------------

struct Outcome {
  std::optional<bool> answer;
  double at = -1;
  std::optional<bool> answeredInsideCancel;  // seen by the canceller right after cancel()
};

Task<void> cancellable(double seconds, PauseCancel cancel, Outcome& out) {
  out.answer = co_await pause(seconds, cancel);
  out.at = now();
}

Task<void> cancelAt(double seconds, PauseCancel cancel, Outcome& watched) {
  co_await pause(seconds);
  cancel.cancel();
  watched.answeredInsideCancel = watched.answer.has_value();
}

struct CancelCase {
  const char* name;
  double length;
  std::optional<double> cancelAt;  // nullopt: never; negative: before the pause is asked
  bool answer;
  double answeredAt;
};

class CancelPause : public Runtime, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelPause, AnswersWhetherTheWholeTimePassed) {
  const CancelCase& c = GetParam();
  useVirtualTime(true);
  double start = now();
  PauseCancel cancel;
  auto& out = hold<Outcome>();
  const bool before = c.cancelAt && *c.cancelAt < 0;
  const bool later = c.cancelAt && *c.cancelAt >= 0;
  if (before) cancel.cancel();
  if (later) spawn(cancelAt(*c.cancelAt, cancel, out));
  spawn(cancellable(c.length, cancel, out));
  // Cancelled before: the answer comes at once, without a turn of the loop.
  EXPECT_EQ(out.answer.has_value(), before);
  ASSERT_TRUE(
      runUntil([&] { return out.answer && (!later || out.answeredInsideCancel.has_value()); }));
  EXPECT_EQ(*out.answer, c.answer);
  EXPECT_NEAR(out.at - start, c.answeredAt, 1e-6);
  if (later && !c.answer) {
    EXPECT_FALSE(*out.answeredInsideCancel) << "cancel() resumed the pause from inside itself";
  }
  EXPECT_EQ(cancel.cancelled(), c.cancelAt.has_value());
}

INSTANTIATE_TEST_SUITE_P(Cases, CancelPause,
                         ::testing::Values(CancelCase{"Before", 10, -1, false, 0},
                                           CancelCase{"During", 10, 3, false, 3},
                                           CancelCase{"DuringAtOnce", 10, 0, false, 0},
                                           CancelCase{"Never", 2, std::nullopt, true, 2},
                                           CancelCase{"After", 2, 4, true, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Runtime, CancelEndsARealTimePausePromptly) {
  PauseCancel cancel;
  auto& out = hold<Outcome>();
  double start = now();
  spawn(cancellable(30, cancel, out));
  spawn(cancelAt(0.05, cancel, out));
  ASSERT_TRUE(runUntil([&] { return out.answer.has_value(); }, 10));
  EXPECT_FALSE(*out.answer);
  EXPECT_GE(out.at - start, 0.05 - 1e-3);
  EXPECT_LT(out.at - start, 10);
  ASSERT_TRUE(out.answeredInsideCancel.has_value());
  EXPECT_FALSE(*out.answeredInsideCancel);
}

TEST_F(Runtime, OneCancelEndsEveryPauseWaitingOnIt) {
  useVirtualTime(true);
  double start = now();
  PauseCancel cancel;
  auto& shortOne = hold<Outcome>();
  auto& longOne = hold<Outcome>();
  auto& otherLong = hold<Outcome>();
  spawn(cancellable(2, cancel, shortOne));
  spawn(cancellable(10, cancel, longOne));
  spawn(cancellable(20, cancel, otherLong));
  spawn(cancelAt(5, cancel, longOne));
  ASSERT_TRUE(runUntil([&] { return otherLong.answer && longOne.answer && shortOne.answer; }));
  EXPECT_TRUE(*shortOne.answer);
  EXPECT_NEAR(shortOne.at - start, 2, 1e-6);
  for (const Outcome* o : {&longOne, &otherLong}) {
    EXPECT_FALSE(*o->answer);
    EXPECT_NEAR(o->at - start, 5, 1e-6);
  }
}

Task<void> cancelTwice(PauseCancel cancel) {
  co_await pause(1);
  cancel.cancel();
  cancel.cancel();
}

Task<void> countedCancellable(double seconds, PauseCancel cancel, int& resumes) {
  co_await pause(seconds, cancel);
  ++resumes;
  co_await pause(100);  // a second wake-up would cut this short
  ++resumes;
}

TEST_F(Runtime, CancellingTwiceResumesOnce) {
  useVirtualTime(true);
  double start = now();
  PauseCancel cancel;
  auto& resumes = hold<int>(0);
  spawn(countedCancellable(10, cancel, resumes));
  spawn(cancelTwice(cancel));
  ASSERT_TRUE(runUntil([&] { return resumes == 2; }));
  EXPECT_NEAR(now() - start, 101, 1e-6);
}

// ---- destroyed operations are never resumed --------------------------------------------

Task<void> afterPause(double seconds, bool& reached) {
  co_await pause(seconds);
  reached = true;
}

Task<void> afterCancellablePause(PauseCancel cancel, bool& reached) {
  co_await pause(1, cancel);
  reached = true;
}

Task<void> afterOffMain(std::shared_ptr<std::atomic<int>> ran, bool& reached) {
  auto job = [ran] {
    sleepMs(50);
    ++*ran;
    return 1;
  };
  co_await offMain(std::move(job));
  reached = true;
}

Task<void> outerOfNested(bool& innerReached, bool& outerReached) {
  co_await afterPause(1, innerReached);
  outerReached = true;
}

struct Reached {
  bool plain = false;
  bool inner = false;
  bool outer = false;
};

class Destroyed : public Runtime, public ::testing::WithParamInterface<bool> {};

TEST_P(Destroyed, WhileInPauseNeverResumes) {
  const bool virt = GetParam();
  useVirtualTime(virt);
  const double unit = virt ? 1 : 0.02;
  auto& reached = hold<Reached>();
  auto& log = hold<WakeLog>();
  double start = now();
  {
    Task<void> t = afterPause(unit, reached.plain);
    t.handle().resume();
    EXPECT_FALSE(t.done());
    Task<void> nested = outerOfNested(reached.inner, reached.outer);
    nested.handle().resume();
    EXPECT_FALSE(nested.done());
    Task<void> far = afterPause(100 * unit, reached.plain);
    far.handle().resume();
  }
  // The destroyed pauses are gone from the queue: they move no virtual clock.
  runFor(0.05);
  if (virt) {
    EXPECT_EQ(now(), start);
  }
  // A live pause due at the same moment as a destroyed one still wakes.
  spawn(sleeper(unit, 7, log));
  spawn(sleeper(5 * unit, 8, log));
  ASSERT_TRUE(runUntil([&] { return log.size() == 2; }));
  EXPECT_EQ(idsOf(log), (std::vector<int>{7, 8}));
  runFor(0.05);
  EXPECT_FALSE(reached.plain);
  EXPECT_FALSE(reached.inner);
  EXPECT_FALSE(reached.outer);
  if (virt) {
    EXPECT_NEAR(now() - start, 5, 1e-6);
  }
}

TEST_P(Destroyed, WhileInOffMainNeverResumes) {
  useVirtualTime(GetParam());
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto& reached = hold<bool>(false);
  {
    Task<void> t = afterOffMain(ran, reached);
    t.handle().resume();
    EXPECT_FALSE(t.done());
    EXPECT_EQ(pendingBackgroundWork(), 1);
  }
  // The job itself still runs to its end and comes home; only the resume is dropped.
  ASSERT_TRUE(runUntil([&] { return pendingBackgroundWork() == 0; }));
  runFor(0.05);
  EXPECT_EQ(ran->load(), 1);
  EXPECT_FALSE(reached);
}

INSTANTIATE_TEST_SUITE_P(Clocks, Destroyed, ::testing::Values(false, true), clockName);

TEST_F(Runtime, DestroyedAfterCancelNeverResumes) {
  useVirtualTime(true);
  PauseCancel cancel;
  auto& reached = hold<bool>(false);
  {
    Task<void> t = afterCancellablePause(cancel, reached);
    t.handle().resume();
    ASSERT_FALSE(t.done());
    cancel.cancel();  // the wake-up is now queued on the main loop
  }
  runMain(waitFor(5));
  EXPECT_FALSE(reached);
}

// ---- lifetime of tasks ------------------------------------------------------------------

// Counts live copies; a coroutine keeps its parameters until its frame is freed.
struct Tracker {
  int* alive;
  explicit Tracker(int* a) : alive(a) { ++*alive; }
  Tracker(const Tracker& o) : alive(o.alive) { ++*alive; }
  ~Tracker() { --*alive; }
};

Task<int> finishesAtOnce(Tracker, bool& ran) {
  ran = true;
  co_return co_await immediate(3);
}

Task<void> finishesLater(Tracker, bool& ran) {
  co_await pause(1);
  co_await offMain([] { return 0; });
  ran = true;
}

TEST_F(Runtime, SpawnedTasksFreeThemselvesWhenTheyEnd) {
  useVirtualTime(true);
  auto& alive = hold<int>(0);
  auto& ran = hold<bool>(false);
  spawn(finishesAtOnce(Tracker(&alive), ran));
  EXPECT_TRUE(ran);
  EXPECT_EQ(alive, 0) << "a spawned task that ended at once kept its frame";

  ran = false;
  spawn(finishesLater(Tracker(&alive), ran));
  EXPECT_EQ(alive, 1);
  ASSERT_TRUE(runUntil([&] { return ran; }));
  EXPECT_EQ(alive, 0) << "a spawned task that ended later kept its frame";
}

TEST_F(Runtime, TasksAreLazy) {
  int alive = 0;
  bool ran = false;
  {
    Task<int> t = finishesAtOnce(Tracker(&alive), ran);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(t.done());
    EXPECT_EQ(alive, 1);
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(alive, 0);
  EXPECT_EQ(runMain(finishesAtOnce(Tracker(&alive), ran)), 3);
  EXPECT_TRUE(ran);
  EXPECT_EQ(alive, 0);
}

}  // namespace
}  // namespace hv
