// The end-to-end harness: runs the built setup program as a child process in test mode,
// against a scratch folder and a scratch home, and reads what it reports.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hv::testing {

class Child;

// The program inside the built bundle.
std::string builtProgram();
// The command-line program beside it.
std::string builtCommand();
// Opens GTK on the test display in this process. A display that refuses a connection
// for a moment (seen once right after a long run of other tests on the same server) is
// asked again for up to ten seconds; each refusal is said on standard error.
bool gtkReady();

struct RunOptions {
  std::string program = builtProgram();
  std::vector<std::string> args;
  // HV_SETUP_TEST_APPS; absent: test mode off.
  std::optional<std::string> apps;
  // HOME of the child; absent: a scratch home is made (and removed) by the run.
  std::optional<std::string> home;
  // The text of the walk script (written to a file for HV_SETUP_WALK); absent: none.
  std::optional<std::string> walk;
  // HV_SETUP_SHOTS; absent: unset.
  std::optional<std::string> shots;
  // More variables; a nullopt value removes the variable.
  std::map<std::string, std::optional<std::string>> env;
};

// One run of the program. The destructor ends a child that is still running (with
// everything it started) and removes the scratch files.
class SetupRun {
 public:
  explicit SetupRun(RunOptions options);
  ~SetupRun();
  SetupRun(const SetupRun&) = delete;
  SetupRun& operator=(const SetupRun&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  bool running();

  // Waits until a walk line beginning with `prefix` has come; false when the time ran
  // out or the program ended first.
  bool waitForWalk(const std::string& prefix, double seconds);
  // Reads what the program wrote, waiting at most `seconds` for something to come.
  void read(double seconds) { pump(seconds); }
  // Waits for the end of the program: its exit status (128 + signal number when a
  // signal ended it), or nothing when it still runs after `seconds`.
  std::optional<int> wait(double seconds);

  // The walk lines so far, without "walk: " and the line feed.
  const std::vector<std::string>& walk() const { return walk_; }
  // Every line written to standard output so far, walk lines included, without the
  // line feed.
  const std::vector<std::string>& lines() const { return lines_; }
  // Everything the program wrote to standard error so far.
  const std::string& err() const { return err_; }
  // The first walk line that begins with `prefix`, without the prefix.
  std::optional<std::string> walkAfter(const std::string& prefix) const;

 private:
  // Reads what the child wrote, waiting at most `seconds` for something to come.
  void pump(double seconds);
  void reap(bool block);

  pid_t pid_ = -1;
  int out_ = -1, errFd_ = -1;
  std::string outBuf_, err_;
  std::vector<std::string> walk_, lines_;
  std::optional<int> status_;
  std::string scratch_;  // the walk file and the scratch home live here
};

// Starts the executable of the app bundle at `bundle` and waits until its window is up.
// An app that `asks` answers a quit request with a question; it is also waited for until
// it is past its first seconds and leaves SIGTERM alone, or it would be ended without
// being asked.
std::unique_ptr<Child> startApp(const std::string& bundle, bool asks);

// ---- the program's windows, as the X server sees them ------------------------------------

struct XWin {
  unsigned long id = 0;
  std::string title;
  bool viewable = false;
  int x = 0, y = 0, width = 0, height = 0;  // in root coordinates
  std::optional<double> opacity;            // _NET_WM_WINDOW_OPACITY, 0 to 1
  bool dialog = false;                      // _NET_WM_WINDOW_TYPE_DIALOG
};

// Every window that carries this process id (_NET_WM_PID), top-level or one level down
// (under a window manager's frame).
std::vector<XWin> windowsOf(pid_t pid);
// The first viewable one with this title.
std::optional<XWin> windowTitled(pid_t pid, const std::string& title);
// The first viewable dialog.
std::optional<XWin> dialogOf(pid_t pid);
// Asks the window to close, as a window manager's close button does (WM_DELETE_WINDOW).
bool askToClose(unsigned long window);
// Whether the pointer, moved to this root point, is over the window (the window takes
// clicks there). Moves the pointer.
bool takesPointerAt(unsigned long window, int rootX, int rootY);
// Sends a key press and release of a lower-case letter, with Ctrl held or not, straight
// to the window, as the keyboard would while the window has the focus.
bool sendKey(unsigned long window, char letter, bool control);
// Watches the root window, from its creation on, for the requests a program sends to
// iconify one of its windows (WM_CHANGE_STATE to IconicState, what a window manager acts
// on). Works with no window manager running.
class IconifyWatch {
 public:
  IconifyWatch();
  ~IconifyWatch();
  IconifyWatch(const IconifyWatch&) = delete;
  IconifyWatch& operator=(const IconifyWatch&) = delete;
  // Whether a request to iconify `window` has come, waiting up to `seconds` for it.
  bool asked(unsigned long window, double seconds);

 private:
  void* display_ = nullptr;
  std::vector<unsigned long> seen_;
};

// The window that has the input focus.
unsigned long focusedWindow();
// Size of the root window, and whether a window manager runs.
void screenSize(int* width, int* height);
bool windowManagerRuns();

// The width and height of a PNG file; nothing when it is not a PNG.
std::optional<std::pair<int, int>> pngSize(const std::string& path);

}  // namespace hv::testing
