/*
 * Simulates processes, applications, windows and jobs in memory, on a clock that tests can script
 * against. Queries such as listPids and requests such as signal first call runDue, so scheduled
 * actions take effect when the world is next used, not from a timer. Signals pass through deliver
 * and close requests through close; either may end a process through exit. Accepted requests are
 * also kept in lists such as signals and closeRequests.
 */
#include "platform/scripted_world.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>

#include "platform/async/runtime.h"
#include "platform/data/paths.h"

namespace hv::platform {

// Adding a pid that is already present replaces that process. A process without a start time
// starts now.
ScriptedWorld::Process& ScriptedWorld::addProcess(Process p) {
  if (!p.started) p.started = now();
  pid_t pid = p.pid;
  procs_[pid] = std::move(p);
  return procs_[pid];
}

ScriptedWorld::Process& ScriptedWorld::addApp(pid_t pid, const std::string& bundle,
                                              const std::string& bundleId,
                                              const std::string& executable) {
  Process p;
  p.pid = pid;
  p.name = executable;
  p.path = join(join(bundle, "Contents/MacOS"), executable);
  p.app = true;
  p.bundleId = bundleId;
  p.bundlePath = bundle;
  return addProcess(std::move(p));
}

ScriptedWorld::Process* ScriptedWorld::process(pid_t pid) {
  auto it = procs_.find(pid);
  return it == procs_.end() ? nullptr : &it->second;
}

double ScriptedWorld::ago(double seconds) { return now() - seconds; }

// Takes the process's windows with it; windows without an owner stay. Pointers obtained from
// process for this pid are invalid afterwards.
void ScriptedWorld::exit(pid_t pid) {
  procs_.erase(pid);
  std::erase_if(windows, [pid](const Window& w) { return w.pid && *w.pid == pid; });
}

int64_t ScriptedWorld::addWindow(Window w, bool behind) {
  if (w.number == 0) w.number = nextWindow_++;
  // A number chosen by the caller pushes the counter past it: after window 40, the next automatic
  // number is at least 41.
  nextWindow_ = std::max(nextWindow_, w.number + 1);
  int64_t number = w.number;
  if (behind) {
    windows.push_back(std::move(w));
  } else {
    // The front of the list is the frontmost window.
    windows.insert(windows.begin(), std::move(w));
  }
  return number;
}

ScriptedWorld::Window* ScriptedWorld::window(int64_t number) {
  for (Window& w : windows)
    if (w.number == number) return &w;
  return nullptr;
}

void ScriptedWorld::removeWindow(int64_t number) {
  std::erase_if(windows, [number](const Window& w) { return w.number == number; });
}

void ScriptedWorld::at(double when, std::function<void()> action) {
  due_.emplace(when, std::move(action));
}

void ScriptedWorld::after(double delay, std::function<void()> action) {
  at(now() + delay, std::move(action));
}

void ScriptedWorld::runDue() {
  while (!due_.empty() && due_.begin()->first <= now()) {
    // The action leaves the queue before it runs, because it may schedule more or call a query
    // that enters runDue again. Whatever it adds that is already due runs in this same loop.
    auto action = std::move(due_.begin()->second);
    due_.erase(due_.begin());
    if (action) action();
  }
}

int ScriptedWorld::signalsTo(pid_t pid, int sig) const {
  return static_cast<int>(std::count_if(
      signals.begin(), signals.end(), [&](const Sent& s) { return s.pid == pid && s.sig == sig; }));
}

WallTime ScriptedWorld::wall(double clock) const {
  // Rounding down keeps the microseconds from going negative: a clock of -0.25 becomes second -1
  // and 750000 microseconds.
  double whole = std::floor(clock);
  WallTime t{epoch + static_cast<int64_t>(whole),
             static_cast<int32_t>(std::lround((clock - whole) * 1e6))};
  // Rounding can reach a full second: 2.9999997 gives 1000000 microseconds, carried here to second
  // 3 and 0.
  if (t.usec >= 1000000) {
    t.sec += 1;
    t.usec -= 1000000;
  }
  return t;
}

// ---- processes

std::vector<pid_t> ScriptedWorld::listPids() {
  runDue();
  std::vector<pid_t> out;
  for (const auto& [pid, p] : procs_) out.push_back(pid);
  return out;
}

int ScriptedWorld::listPids(pid_t* out, int cap) {
  runDue();
  // Without a buffer the answer is the number of processes, for sizing one; with a buffer it is
  // how many were written, at most cap.
  if (!out || cap <= 0) return static_cast<int>(procs_.size());
  int n = 0;
  for (const auto& [pid, p] : procs_) {
    if (n >= cap) break;
    out[n++] = pid;
  }
  return n;
}

int ScriptedWorld::procName(pid_t pid, char* buf, int size) {
  runDue();
  Process* p = process(pid);
  if (!buf || size < 2 || !p || p->name.empty()) return 0;
  // The kernel keeps 15 characters of a name.
  size_t n = std::min<size_t>({p->name.size(), 15, static_cast<size_t>(size - 1)});
  std::memcpy(buf, p->name.data(), n);
  buf[n] = '\0';
  return static_cast<int>(n);
}

int ScriptedWorld::procPath(pid_t pid, char* buf, int size) {
  runDue();
  Process* p = process(pid);
  // As in LinuxWorld, a path that would fill the buffer counts as cut short: with size 10, 8
  // characters fit and 9 give 0.
  if (!buf || size < 2 || !p || p->path.empty() || p->path.size() >= static_cast<size_t>(size - 1))
    return 0;
  std::memcpy(buf, p->path.data(), p->path.size());
  buf[p->path.size()] = '\0';
  return static_cast<int>(p->path.size());
}

std::optional<ProcRecord> ScriptedWorld::procRecord(pid_t pid) {
  runDue();
  Process* p = process(pid);
  if (!p) return std::nullopt;
  ProcRecord r;
  WallTime start = wall(p->started.value_or(now()));
  r.startSec = start.sec;
  r.startUsec = start.usec;
  r.stopped = p->stopped;
  r.sigIgnore = p->sigIgnore;
  r.sigCatch = p->sigCatch;
  r.uid = p->uid.value_or(::getuid());
  return r;
}

WallTime ScriptedWorld::timeOfDay() { return wall(now()); }

int ScriptedWorld::signal(pid_t pid, int sig) {
  runDue();
  if (pid <= 0) return ESRCH;
  Process* p = process(pid);
  if (!p) return ESRCH;
  if (p->foreign) return EPERM;
  // Signal 0 only asks whether the process can be signalled, so it is neither recorded nor
  // delivered.
  if (sig == 0) return 0;
  signals.push_back({pid, sig, now()});
  deliver(pid, sig);
  return 0;
}

void ScriptedWorld::deliver(pid_t pid, int sig) {
  Process* p = process(pid);
  if (!p) return;
  if (p->onSignal) {
    // The reaction is copied because it may end the process, which would destroy the function
    // while it runs. For the same reason the process is looked up again afterwards. A true answer
    // means the signal has been dealt with.
    auto reaction = p->onSignal;
    if (reaction(*this, pid, sig)) return;
    p = process(pid);
    if (!p) return;
  }
  // Signal n sits at bit n - 1, as in the kernel's masks: SIGTERM, 15, is 0x4000. A number outside
  // 1 to 64 gives 0 and matches neither mask.
  uint64_t bit = sig >= 1 && sig <= 64 ? uint64_t{1} << (sig - 1) : 0;
  switch (sig) {
    case SIGKILL:
      exit(pid);
      return;
    case SIGSTOP:
      p->stopped = true;
      return;
    case SIGCONT: {
      p->stopped = false;
      // What waited is taken out before any of it is delivered, since a delivery may end the
      // process and leave p dangling. From here on only the pid is used, and the close request
      // follows only if the process is still there.
      std::vector<int> waiting = std::move(p->pendingSignals);
      bool closeWaiting = p->pendingClose;
      p->pendingSignals.clear();
      p->pendingClose = false;
      for (int s : waiting) deliver(pid, s);
      if (closeWaiting && process(pid)) close(pid);
      return;
    }
    default:
      break;
  }
  // SIGKILL, SIGSTOP and SIGCONT have returned above, so the masks can't hold them back.
  if (p->sigIgnore & bit) return;
  if (p->sigCatch & bit) {
    // A handler runs only once the process goes on; the usual handler of these ends it.
    if (p->stopped) {
      p->pendingSignals.push_back(sig);
    } else if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGQUIT) {
      exit(pid);
    }
    return;
  }
  switch (sig) {
    case SIGCHLD:
    case SIGURG:
    case SIGWINCH:
      return;
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
      p->stopped = true;
      return;
    default:
      // A fatal signal's default action ends even a stopped process.
      exit(pid);
  }
}

// ---- running applications

void ScriptedWorld::close(pid_t pid) {
  Process* p = process(pid);
  if (!p) return;
  // A stopped app reads its close request when it goes on.
  if (p->stopped) {
    p->pendingClose = true;
    return;
  }
  if (p->onClose) {
    // Copied for the same reason as in deliver: the reaction may remove the process that owns it.
    auto reaction = p->onClose;
    reaction(*this, pid);
  } else {
    exit(pid);
  }
}

std::vector<RunningApp> ScriptedWorld::appsWithBundleId(const std::string& bundleId) {
  runDue();
  std::vector<RunningApp> out;
  for (const auto& [pid, p] : procs_)
    if (p.app && p.bundleId == bundleId)
      out.push_back({pid, p.bundleId, p.bundlePath, false, p.active, p.hidden});
  // Ghosts are listed without checking that a process with their pid exists.
  for (const RunningApp& g : ghosts)
    if (g.bundleId == bundleId) out.push_back(g);
  return out;
}

std::optional<RunningApp> ScriptedWorld::appWithPid(pid_t pid) {
  runDue();
  if (Process* p = process(pid); p && p->app)
    return RunningApp{pid, p->bundleId, p->bundlePath, false, p->active, p->hidden};
  // A live app wins over a ghost with the same pid, but a process that is not an app doesn't hide
  // one.
  for (const RunningApp& g : ghosts)
    if (g.pid == pid) return g;
  return std::nullopt;
}

bool ScriptedWorld::terminate(pid_t pid) {
  runDue();
  Process* p = process(pid);
  if (!p || !p->app) return false;
  closeRequests.push_back(pid);
  close(pid);
  // True means the request was made, not that the app ended: a stopped app keeps it pending, and
  // an onClose reaction may leave the app running.
  return true;
}

bool ScriptedWorld::forceTerminate(pid_t pid) {
  runDue();
  Process* p = process(pid);
  if (!p || !p->app) return false;
  // This goes straight to exit, so onSignal is not asked and signals gains no entry, unlike
  // sending SIGKILL through signal.
  forced.push_back(pid);
  exit(pid);
  return true;
}

bool ScriptedWorld::activate(pid_t pid) {
  runDue();
  Process* p = process(pid);
  if (!p || !p->app) return false;
  activated.push_back(pid);
  // At most one process is active, so every other one loses the flag here.
  for (auto& [other, q] : procs_) q.active = other == pid;
  return true;
}

bool ScriptedWorld::unhide(pid_t pid) {
  runDue();
  Process* p = process(pid);
  if (!p || !p->app) return false;
  unhidden.push_back(pid);
  p->hidden = false;
  return true;
}

// ---- windows

std::optional<nlohmann::json> ScriptedWorld::windowList() {
  runDue();
  // A failed listing is absent, which differs from the empty array given when there are no
  // windows.
  if (windowListFails) return std::nullopt;
  nlohmann::json list = nlohmann::json::array();
  for (const Window& w : windows) {
    nlohmann::json d = {
        {"kCGWindowNumber", w.number},
        {"kCGWindowLayer", w.layer},
        {"kCGWindowBounds", {{"X", w.x}, {"Y", w.y}, {"Width", w.width}, {"Height", w.height}}},
        {"kCGWindowAlpha", w.alpha},
        {"kCGWindowIsOnscreen", w.onscreen},
    };
    if (w.pid) d["kCGWindowOwnerPID"] = *w.pid;
    list.push_back(std::move(d));
  }
  return list;
}

// ---- jobs

std::optional<nlohmann::json> ScriptedWorld::jobCopy(const std::string& label) {
  runDue();
  auto it = jobs.find(label);
  if (it == jobs.end()) return std::nullopt;
  // A copy, so dropping a stale PID below leaves the stored job as it was.
  nlohmann::json job = it->second;
  // Only a running job has a process id.
  if (job.is_object() && job.contains("PID") && job["PID"].is_number_integer()) {
    int64_t pid = job["PID"].get<int64_t>();
    // The range is checked before narrowing to pid_t: 4294967297 would otherwise turn into 1 and
    // could match another process.
    if (pid <= 0 || pid > 0x7fffffff || !process(static_cast<pid_t>(pid))) job.erase("PID");
  }
  return job;
}

bool ScriptedWorld::jobRemove(const std::string& label) {
  runDue();
  auto it = jobs.find(label);
  if (it == jobs.end()) return false;
  nlohmann::json job = std::move(it->second);
  // The job is gone before its process is signalled, so a reaction to SIGTERM that looks the label
  // up no longer finds it. Removal succeeds even if the process ignores the signal.
  jobs.erase(it);
  removedJobs.push_back(label);
  if (job.is_object() && job.contains("PID") && job["PID"].is_number_integer()) {
    int64_t pid = job["PID"].get<int64_t>();
    if (pid > 0 && pid <= 0x7fffffff && process(static_cast<pid_t>(pid)))
      signal(static_cast<pid_t>(pid), SIGTERM);
  }
  return true;
}

}  // namespace hv::platform
