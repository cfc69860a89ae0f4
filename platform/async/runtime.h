// The coroutine runtime: asynchronous operations that run on the GLib main loop.
//
// Every piece of Setup state lives on the main thread. A long operation is a Task<T>
// coroutine that runs there and gives the thread up at each co_await: a pause, work
// handed to a background thread (offMain), or another task. Time comes from now(),
// which tests can switch to virtual time so that minute-long waits run in milliseconds.
#pragma once

#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace hv {

// ---- the clock -------------------------------------------------------------------------

// Monotonic seconds. In virtual time this is the virtual clock.
double now();

// Switches the clock to virtual time (tests only). The timer queue then jumps to the
// next due pause whenever nothing else is ready and no background work is pending.
void useVirtualTime(bool on);
bool virtualTime();

// ---- background work accounting ---------------------------------------------------------

// Work that runs outside the main thread and will come back to it (a thread, a child
// process being waited for). While any is pending, virtual time stands still, so a
// test never skips over work that is still going on. Main thread only.
class BackgroundWork {
 public:
  BackgroundWork();
  ~BackgroundWork();
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;
};
int pendingBackgroundWork();

namespace detail {

// A suspended coroutine, held by whatever will resume it. When the operation that
// waits is destroyed first, `live` turns false and the waker lets it be.
struct Slot {
  std::coroutine_handle<> handle;
  bool live = true;
};
using SlotRef = std::shared_ptr<Slot>;

// Runs `h`, then every coroutine control is handed to from there (a task that is
// awaited, an awaiter whose task ended), one after the other on this level of the stack.
// Compilers make symmetric transfer a tail call only in optimised builds without
// sanitizers; elsewhere a loop over tasks that end at once would nest one call per task
// and overflow the stack. Every resume in the runtime goes through here.
void drive(std::coroutine_handle<> h);

// From inside `self`'s await_suspend: continue with `target`. When `self` runs directly
// under a driver, the driver takes `target` next, after `self` has suspended; otherwise
// (someone resumed `self` by hand) `target` gets a driver of its own right here. The
// caller must not touch its awaiter or frame afterwards: `self` may have run on already.
void transferTo(std::coroutine_handle<> self, std::coroutine_handle<> target);

// Resumes the slot's coroutine when it is still alive. Main thread only.
void wake(const SlotRef& slot);

// Queues a wake on the main loop (from any thread).
void wakeSoon(SlotRef slot);

// Queues `fn` on the main loop (from any thread). It runs on a later turn of the loop,
// never inside the caller, even when called on the main thread.
void onMain(std::function<void()> fn);

// Timer queue: the slot is woken at the due time of the clock. Returns an id for cancel.
uint64_t addTimer(double due, SlotRef slot);
// Removes a timer; true when it was still queued.
bool cancelTimer(uint64_t id);

// Common part of every Task promise: what to drop when the frame is destroyed while it
// waits, so that a destroyed operation is never resumed.
struct PromiseBase {
  SlotRef waiting;
  std::function<void()> dropWait;
  std::coroutine_handle<> continuation;
  bool detached = false;
  ~PromiseBase() {
    if (waiting) waiting->live = false;
    if (dropWait) dropWait();
  }
};

// Awaiters that suspend a Task frame record their slot there.
template <class P>
SlotRef park(std::coroutine_handle<P> h) {
  auto slot = std::make_shared<Slot>();
  slot->handle = h;
  if constexpr (std::is_base_of_v<PromiseBase, P>) h.promise().waiting = slot;
  return slot;
}

template <class P>
void parked(std::coroutine_handle<P> h, std::function<void()> drop) {
  if constexpr (std::is_base_of_v<PromiseBase, P>) h.promise().dropWait = std::move(drop);
}

template <class P>
void unparked(std::coroutine_handle<P> h) {
  if constexpr (std::is_base_of_v<PromiseBase, P>) {
    h.promise().waiting.reset();
    h.promise().dropWait = nullptr;
  }
}

struct FinalAwaiter {
  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) noexcept {
    PromiseBase& p = h.promise();
    if (p.detached) {
      h.destroy();
      return;
    }
    if (p.continuation) transferTo(h, p.continuation);
  }
  void await_resume() const noexcept {}
};

}  // namespace detail

// ---- Task -------------------------------------------------------------------------------

template <class T = void>
class [[nodiscard]] Task;

namespace detail {
template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  std::suspend_always initial_suspend() const noexcept { return {}; }
  FinalAwaiter final_suspend() const noexcept { return {}; }
  template <class V>
  void return_value(V&& v) {
    value.emplace(std::forward<V>(v));
  }
  void unhandled_exception() const noexcept { std::terminate(); }
};
template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  std::suspend_always initial_suspend() const noexcept { return {}; }
  FinalAwaiter final_suspend() const noexcept { return {}; }
  void return_void() const noexcept {}
  void unhandled_exception() const noexcept { std::terminate(); }
};
}  // namespace detail

// A lazy asynchronous operation: nothing runs until it is awaited or spawned.
template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  explicit Task(Handle h) noexcept : h_(h) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  bool done() const noexcept { return !h_ || h_.done(); }

  // Awaiting runs the task and resumes the awaiter when it ends. Control passes from
  // one to the other without nesting calls (see detail::drive).
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> awaiter) noexcept {
    h_.promise().continuation = awaiter;
    detail::transferTo(awaiter, h_);
  }
  T await_resume() {
    if constexpr (!std::is_void_v<T>) return std::move(*h_.promise().value);
  }

  // For spawn and for running a task to its end from outside a coroutine.
  Handle release() noexcept { return std::exchange(h_, {}); }
  Handle handle() const noexcept { return h_; }

 private:
  Handle h_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

// Starts an operation detached: it runs now, up to its first wait, and frees itself
// when it ends.
template <class T>
void spawn(Task<T> task) {
  auto h = task.release();
  if (!h) return;
  h.promise().detached = true;
  detail::drive(h);
}

// ---- waits ------------------------------------------------------------------------------

// Resumes on the main loop after `seconds` of the runtime's clock.
struct PauseAwaiter {
  double seconds;
  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    auto slot = detail::park(h);
    uint64_t id = detail::addTimer(now() + (seconds > 0 ? seconds : 0), slot);
    detail::parked(h, [id] { detail::cancelTimer(id); });
    resumeHook = [h] { detail::unparked(h); };
  }
  void await_resume() {
    if (resumeHook) resumeHook();
  }
  std::function<void()> resumeHook;
};
inline PauseAwaiter pause(double seconds) { return PauseAwaiter{seconds, {}}; }

// A pause that can be cut short. `co_await pause(seconds, cancel)` answers true when
// the whole time passed and false when cancel() ended it early (or had already).
// Copies share one state; one cancel() ends every pause waiting on it.
class PauseCancel {
 public:
  PauseCancel() : state_(std::make_shared<State>()) {}
  void cancel();
  bool cancelled() const { return state_->cancelled; }

  struct State {
    bool cancelled = false;
    // The pauses waiting now, by timer id.
    std::map<uint64_t, detail::SlotRef> waiting;
  };
  std::shared_ptr<State> state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

struct CancellablePauseAwaiter {
  double seconds;
  std::shared_ptr<PauseCancel::State> state;
  bool await_ready() const noexcept { return state->cancelled; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    auto slot = detail::park(h);
    timer = detail::addTimer(now() + (seconds > 0 ? seconds : 0), slot);
    state->waiting.emplace(timer, slot);
    auto st = state;
    detail::parked(h, [st, id = timer] {
      detail::cancelTimer(id);
      st->waiting.erase(id);
    });
    resumeHook = [h] { detail::unparked(h); };
  }
  bool await_resume() {
    if (resumeHook) resumeHook();
    if (timer) state->waiting.erase(timer);
    return !state->cancelled;
  }
  uint64_t timer = 0;
  std::function<void()> resumeHook;
};
inline CancellablePauseAwaiter pause(double seconds, const PauseCancel& cancel) {
  return CancellablePauseAwaiter{seconds, cancel.state(), 0, {}};
}

namespace detail {
// Runs `job` on a background thread, then `done` on the main thread.
void runOffMain(std::function<void()> job, std::function<void()> done);
}  // namespace detail

// Runs `fn` on a background thread and resumes on the main thread with its result.
// `fn` must not touch Setup; everything it needs is passed in by value.
template <class F>
struct OffMainAwaiter {
  using R = std::invoke_result_t<F>;
  using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
  explicit OffMainAwaiter(F f) : fn(std::move(f)) {}
  F fn;
  std::shared_ptr<std::optional<Stored>> result = std::make_shared<std::optional<Stored>>();
  std::function<void()> resumeHook;

  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    auto slot = detail::park(h);
    auto out = result;
    auto work = std::make_shared<BackgroundWork>();
    resumeHook = [h] { detail::unparked(h); };
    detail::runOffMain(
        [out, f = std::move(fn)]() mutable {
          if constexpr (std::is_void_v<R>) {
            f();
            out->emplace(true);
          } else {
            out->emplace(f());
          }
        },
        [slot, work]() mutable {
          work.reset();
          detail::wake(slot);
        });
  }
  R await_resume() {
    if (resumeHook) resumeHook();
    if constexpr (!std::is_void_v<R>) return std::move(**result);
  }
};
template <class F>
OffMainAwaiter<std::decay_t<F>> offMain(F&& fn) {
  return OffMainAwaiter<std::decay_t<F>>(std::forward<F>(fn));
}

// Runs the main loop until the task has ended and hands back its result. For tests,
// benchmarks and tools only: operations inside the program never nest main loops.
template <class T>
T runMain(Task<T> task);

namespace detail {
void iterateMain(bool mayBlock);
}

template <class T>
T runMain(Task<T> task) {
  auto h = task.handle();
  detail::drive(h);
  while (!h.done()) detail::iterateMain(true);
  if constexpr (!std::is_void_v<T>) return std::move(*h.promise().value);
}

}  // namespace hv
