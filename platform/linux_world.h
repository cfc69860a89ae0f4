// The real world on Linux: processes from /proc, running applications and windows from
// the X server, and launch jobs from a registry folder in the user's Library.
//
// Processes: /proc is opened once and every per-process file is reached relative to it,
// so a walk over all processes costs one open, one read and one close per process.
// Applications: a process is an application when it owns a top-level X11 client window
// carrying _NET_WM_PID. The display connection is our own, opened on first use from
// $DISPLAY; without one, there are no applications and no windows, and the rest works.
// Jobs: $HOME/Library/LaunchJobs/<label>.plist holds a job's dictionary ("Label", and
// "PID" while it runs), written by the job itself.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/data/plist.h"
#include "platform/world.h"

namespace hv::platform {

class LinuxWorld final : public World {
 public:
  LinuxWorld();
  ~LinuxWorld() override;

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
  bool giveFocus(pid_t pid) override;
  bool unhide(pid_t pid) override;

  std::optional<nlohmann::json> windowList() override;

  std::optional<nlohmann::json> jobCopy(const std::string& label) override;
  bool jobRemove(const std::string& label) override;

  // The folder that holds the job dictionaries: $HOME/Library/LaunchJobs.
  static std::string jobFolder();

  // The display connection; only the X11 part knows what it holds.
  struct X11;

 private:
  static int openProc();  // /proc, to be held open
  void limitComms();
  // The process list into out (procLock_ held).
  int listInto(pid_t* out, int cap);
  // For a process whose executable was deleted, whose last path (without the suffix) is
  // the `length` bytes in buf: the path it was started from, when that can be told, put
  // into buf (of `size` bytes). Answers the length of what buf holds.
  int startedFrom(pid_t pid, char* buf, int length, int size);
  // The process has ended or is a zombie nobody has reaped yet.
  bool gone(pid_t pid);
  // The app bundle whose main executable the process runs: .../X.app/Contents/MacOS/exe,
  // where X.app's Info.plist names "exe" as its CFBundleExecutable. Answers the app with
  // its id, and the bundle's path and identifier when there is such a bundle.
  RunningApp bundleOf(pid_t pid);
  // A "PID" from a job file names the job's process only while that process lives,
  // started before the file was last written (a recycled id never counts), belongs to
  // this user, and runs the program the job names ("Program" or the first of
  // "ProgramArguments") when it names one.
  bool jobOwns(pid_t pid, const std::string& file, const Plist& job);

  std::mutex procLock_;
  int procFd_ = -1;  // /proc, held open
  std::vector<char> dirents_;
  // Open /proc/PID/comm files, kept between walks: reading one again costs a fraction of
  // opening it anew, and still shows the name after an exec. Once its process has gone
  // the file answers ESRCH, even when the id has been given to a new process, so a kept
  // file never speaks for another process. Files of processes missing from a complete
  // listing are closed; at most commCap_ are kept, well within the descriptor limit.
  struct Comm {
    int fd;
    uint32_t seen;
  };
  std::unordered_map<pid_t, Comm> comms_;
  uint32_t listing_ = 0;
  size_t commCap_ = 0;
  int commFloor_ = 0;  // kept files go at or above this descriptor number

  std::mutex xLock_;
  std::unique_ptr<X11> x_;
  X11* display();  // the connection, or null when there is no display (call with xLock_)
  // The app from bundleOf with what its windows and its process say about it now.
  RunningApp withState(RunningApp app, bool anyViewable, bool active);
};

}  // namespace hv::platform
