// The machine as the program sees it: processes, running applications, windows and
// launch jobs. Two implementations stand behind this one interface: the real Linux
// one (/proc, X11, the job registry folder) and a scripted world for tests, whose
// processes, windows and jobs are plain data and whose time is the runtime's clock.
//
// Every call answers with a value; a failure is an absent value, false or an error
// number, never an exception.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace hv::platform {

// What the kernel tells about one process.
struct ProcRecord {
  int64_t startSec = 0;    // wall-clock start, seconds since the epoch
  int32_t startUsec = 0;   // and microseconds
  bool stopped = false;    // stopped by a signal (state T)
  uint64_t sigIgnore = 0;  // signal n is bit n-1
  uint64_t sigCatch = 0;
  uid_t uid = 0;  // the real user it runs as
};

// A moment of wall-clock time.
struct WallTime {
  int64_t sec = 0;
  int32_t usec = 0;
};

// A process that shows itself as an application: it owns a top-level window.
struct RunningApp {
  pid_t pid = 0;
  // The app bundle whose main executable the process runs (…/X.app/Contents/MacOS/<its
  // CFBundleExecutable>): its identifier and path.
  std::optional<std::string> bundleId{};
  std::optional<std::string> bundlePath{};
  bool terminated = false;
  bool active = false;  // owns the input focus
  bool hidden = false;  // all its windows are iconified or unmapped
};

class World {
 public:
  virtual ~World() = default;

  // ---- processes
  // Every process id on the machine, in the kernel's order.
  virtual std::vector<pid_t> listPids() = 0;
  // The same into a buffer the caller reuses: the count written (at most cap), or -1.
  // With no buffer (nullptr, 0): how many processes there are, or a close upper bound of
  // that number, enough to size a buffer with; 0 or less when it cannot be told.
  virtual int listPids(pid_t* out, int cap) = 0;
  // The short name (at most 15 characters, as the kernel keeps it) into buf; its length, or 0.
  virtual int procName(pid_t pid, char* buf, int size) = 0;
  // The executable's path into buf; its length, or 0. For an executable deleted since
  // the process started (its bundle replaced under it), the path it was started from.
  virtual int procPath(pid_t pid, char* buf, int size) = 0;
  virtual std::optional<ProcRecord> procRecord(pid_t pid) = 0;
  // kill(pid, sig): 0, or the error number. A pid of 0 or less names no process (ESRCH),
  // so a stray 0 or -1 never reaches a process group.
  virtual int signal(pid_t pid, int sig) = 0;
  // The time of day that process start times are measured against (gettimeofday here;
  // the scripted world's clock in tests).
  virtual WallTime timeOfDay() = 0;

  // ---- running applications
  virtual std::vector<RunningApp> appsWithBundleId(const std::string& bundleId) = 0;
  virtual std::optional<RunningApp> appWithPid(pid_t pid) = 0;
  // The ordinary quit request: a close request to each of the app's windows.
  virtual bool terminate(pid_t pid) = 0;
  virtual bool forceTerminate(pid_t pid) = 0;
  // Brings the app's windows forward and gives it the focus.
  virtual bool activate(pid_t pid) = 0;
  // Hands the input focus, which this program holds, straight to the app's frontmost
  // dialog (else its frontmost window), raised: for a window manager that refused to
  // activate it. Without its own way, the same as activate.
  virtual bool giveFocus(pid_t pid) { return activate(pid); }
  virtual bool unhide(pid_t pid) = 0;

  // ---- windows
  // Every top-level window as a dictionary with the window-list keys
  // "kCGWindowNumber", "kCGWindowOwnerPID", "kCGWindowLayer",
  // "kCGWindowBounds" {"X","Y","Width","Height"}, "kCGWindowAlpha", "kCGWindowIsOnscreen".
  // Absent when the list cannot be read.
  virtual std::optional<nlohmann::json> windowList() = 0;

  // ---- launch jobs of the user's domain
  // The job dictionary ("Label", and "PID" while it runs), or absent.
  virtual std::optional<nlohmann::json> jobCopy(const std::string& label) = 0;
  // Removes the job: its registration goes and its process is sent SIGTERM.
  virtual bool jobRemove(const std::string& label) = 0;
};

// The world the program talks to: the Linux one unless a test put another in place.
World& world();
// Puts a world in place (tests); nullptr goes back to the Linux one.
void setWorld(World* w);

}  // namespace hv::platform
