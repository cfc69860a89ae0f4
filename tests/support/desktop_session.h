// A private X desktop for end-to-end tests: its own Xvfb, a reparenting window manager
// (openbox) and, when asked, a compositor (picom), each started here and ended by the
// destructor. While it lives, DISPLAY in this process names it, so the program runs and
// the window helpers of e2e.h look at this desktop.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace hv::testing {

class DesktopSession {
 public:
  struct Options {
    bool windowManager = true;
    bool compositor = true;
    int width = 1920, height = 1080;
  };
  explicit DesktopSession(Options options);
  DesktopSession() : DesktopSession(Options{}) {}
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // Everything asked for runs; otherwise why() says what did not come up.
  bool ready() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  const std::string& display() const { return display_; }
  // Whether a compositing manager owns the screen's compositing selection.
  static bool compositorRuns();
  // Starts the compositor (when it does not run yet) or ends it, while the desktop lives:
  // whether the screen's compositing selection then has an owner, or has none.
  bool startCompositor();
  bool endCompositor();

 private:
  bool startServer(const Options& o);
  bool startManager();

  std::string display_, previous_, why_;
  bool hadDisplay_ = false;
  pid_t server_ = -1, manager_ = -1, compositor_ = -1;
};

// Starts a program (found on PATH) in a process group of its own, its input and output
// on /dev/null and every descriptor but `keepFd` closed: the servers and managers a test
// desktop runs.
pid_t startDetached(const std::vector<std::string>& argv, int keepFd = -1);
// Ends what startDetached started, with everything it started: SIGTERM, and SIGKILL when
// it still runs 5 s later (said on standard error, naming it `what`).
void endDetached(pid_t pid, const char* what);

// Runs a program (found on PATH) to its end, at most `seconds`: its exit status, or -1
// when it could not start or did not end in time (then it is killed).
int runTool(const std::vector<std::string>& argv, double seconds = 10);

}  // namespace hv::testing
