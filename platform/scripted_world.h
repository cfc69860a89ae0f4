// A world made of plain data, for tests: processes with names, paths, start times,
// run states and signal masks; running applications; windows with geometry; launch jobs
// with process ids. Its time is the runtime's clock (hv::now()), so a test in virtual
// time sees processes age and scripted reactions happen without waiting.
//
// Signals and requests act on the data the way the kernel and a well-behaved app would,
// unless a process carries its own reaction; everything sent is recorded for the test to
// look at. Main thread only, like the program's own use of the world.
//
//   ScriptedWorld w;
//   auto& app = w.addApp(501, "/tmp/x/Applications/Halvik.app");
//   app.onClose = [](ScriptedWorld& w, pid_t pid) { w.after(2.0, [&w, pid] { w.exit(pid); }); };
//   w.addWindow({.pid = 501, .width = 800, .height = 600});
//   platform::setWorld(&w);
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/world.h"

namespace hv::platform {

class ScriptedWorld final : public World {
 public:
  struct Process {
    pid_t pid = 0;
    std::string name{};  // the executable's name; procName gives its first 15 characters
    std::string path{};  // the executable's path; empty when it cannot be read
    std::optional<double> started{};  // start, on the runtime's clock; absent: when added
    bool stopped = false;             // stopped by SIGSTOP
    uint64_t sigIgnore = 0;
    uint64_t sigCatch = 0;
    bool foreign = false;  // another user's: signals fail with EPERM
    // As a running application (appWithPid, appsWithBundleId).
    bool app = false;
    std::optional<std::string> bundleId{};
    std::optional<std::string> bundlePath{};
    bool active = false;
    bool hidden = false;
    // Reactions. The close request (terminate): by default the app quits at once.
    // A signal: return true when handled, false for the default below.
    std::function<void(ScriptedWorld&, pid_t)> onClose{};
    std::function<bool(ScriptedWorld&, pid_t, int)> onSignal{};
    // Requests that wait for a stopped process to go on.
    std::vector<int> pendingSignals{};
    bool pendingClose = false;
    // The real user it runs as; absent: the one running the test.
    std::optional<uid_t> uid{};
  };

  struct Window {
    int64_t number = 0;  // 0: the next free number is given
    std::optional<pid_t> pid{};
    int64_t layer = 0;
    double x = 0, y = 0, width = 0, height = 0;
    double alpha = 1.0;
    bool onscreen = true;
  };

  struct Sent {
    pid_t pid;
    int sig;
    double at;
  };

  // The wall-clock second that the runtime clock's 0 stands for.
  int64_t epoch = 1700000000;

  // ---- setting the scene
  // Adds (or replaces) a process.
  Process& addProcess(Process p);
  // A process of an app: the executable is bundle/Contents/MacOS/<executable>, and it is
  // a running application with that bundle identifier.
  Process& addApp(pid_t pid, const std::string& bundle, const std::string& bundleId,
                  const std::string& executable = "Halvik");
  Process* process(pid_t pid);
  // The runtime clock's reading `seconds` ago: for Process::started.
  static double ago(double seconds);
  // The process ends: it and its windows go.
  void exit(pid_t pid);

  // Adds a window in front of the others (or behind them all); answers its number.
  int64_t addWindow(Window w, bool behind = false);
  Window* window(int64_t number);
  void removeWindow(int64_t number);
  std::vector<Window> windows;  // front to back
  bool windowListFails = false;

  // Running applications the system still lists although their process has gone
  // (for example terminated ones), answered as they are.
  std::vector<RunningApp> ghosts;

  std::map<std::string, nlohmann::json> jobs;

  // Something that happens at a moment of the runtime clock (or after a delay from now).
  // Due actions run, in order, at the start of every call into the world.
  void at(double when, std::function<void()> action);
  void after(double delay, std::function<void()> action);
  void runDue();

  // ---- what was done
  std::vector<Sent> signals;  // every signal sent to a process, the null signal excepted
  std::vector<pid_t> closeRequests, forced, activated, unhidden;
  std::vector<std::string> removedJobs;
  int signalsTo(pid_t pid, int sig) const;

  // ---- World
  std::vector<pid_t> listPids() override;
  int listPids(pid_t* out, int cap) override;
  int procName(pid_t pid, char* buf, int size) override;
  int procPath(pid_t pid, char* buf, int size) override;
  std::optional<ProcRecord> procRecord(pid_t pid) override;
  int signal(pid_t pid, int sig) override;
  WallTime timeOfDay() override;
  std::vector<RunningApp> appsWithBundleId(const std::string& bundleId) override;
  std::optional<RunningApp> appWithPid(pid_t pid) override;
  bool terminate(pid_t pid) override;
  bool forceTerminate(pid_t pid) override;
  bool activate(pid_t pid) override;
  bool unhide(pid_t pid) override;
  std::optional<nlohmann::json> windowList() override;
  std::optional<nlohmann::json> jobCopy(const std::string& label) override;
  bool jobRemove(const std::string& label) override;

 private:
  WallTime wall(double clock) const;
  void deliver(pid_t pid, int sig);
  void close(pid_t pid);

  std::map<pid_t, Process> procs_;
  std::multimap<double, std::function<void()>> due_;
  int64_t nextWindow_ = 0x400001;
};

}  // namespace hv::platform
