#include "support/desktop_session.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "support/e2e.h"

extern char** environ;

namespace hv::testing {
namespace {

double clockNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Waits for `ready` to hold, looking every 20 ms, at most `seconds`.
template <class F>
bool waitUntil(F ready, double seconds) {
  const double end = clockNow() + seconds;
  while (!ready()) {
    if (clockNow() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Reaps `pid` if it has ended, waiting at most `seconds`: true when it has.
bool reaped(pid_t pid, double seconds) {
  return waitUntil(
      [pid] {
        int status;
        pid_t got = ::waitpid(pid, &status, WNOHANG);
        return got == pid || (got < 0 && errno == ECHILD);
      },
      seconds);
}

}  // namespace

bool DesktopSession::compositorRuns() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  char name[32];
  std::snprintf(name, sizeof name, "_NET_WM_CM_S%d", DefaultScreen(d));
  bool owned = XGetSelectionOwner(d, XInternAtom(d, name, False)) != None;
  XCloseDisplay(d);
  return owned;
}

pid_t startDetached(const std::vector<std::string>& argv, int keepFd) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(devnull, STDOUT_FILENO);
    // Its own process group, so nothing it starts outlives the session.
    ::setpgid(0, 0);
    for (int fd = 3; fd < 256; ++fd)
      if (fd != keepFd) ::close(fd);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

void endDetached(pid_t pid, const char* what) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  ::kill(pid, SIGTERM);
  if (!reaped(pid, 5)) {
    std::fprintf(stderr, "%s did not end within 5 s of SIGTERM; killed\n", what);
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    (void)reaped(pid, 5);
  }
}

DesktopSession::DesktopSession(Options o) {
  if (const char* d = ::getenv("DISPLAY")) {
    hadDisplay_ = true;
    previous_ = d;
  }
  // On a loaded machine the window manager now and then ends at its start without a
  // word; the server and the manager are then started afresh, up to three times.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    why_.clear();
    if (startServer(o) && (!o.windowManager || startManager())) break;
    std::fprintf(stderr, "desktop start %d: %s\n", attempt, why_.c_str());
    endDetached(manager_, "openbox");
    endDetached(server_, "Xvfb");
    manager_ = server_ = -1;
  }
  if (!why_.empty()) return;
  if (o.compositor && !startCompositor()) why_ = "picom did not take the compositing selection within 20 s";
}

bool DesktopSession::startCompositor() {
  if (compositor_ > 0) return true;
  // xrender: Xvfb has no GL. No shadows of its own: the program draws its own.
  compositor_ = startDetached({"picom", "--backend", "xrender", "--config", "/dev/null"});
  return waitUntil(compositorRuns, 20);
}

bool DesktopSession::endCompositor() {
  endDetached(compositor_, "picom");
  compositor_ = -1;
  return waitUntil([] { return !compositorRuns(); }, 10);
}

bool DesktopSession::startServer(const Options& o) {
  // The server says its display number on a pipe once it listens.
  int fds[2];
  if (::pipe(fds) != 0) {
    why_ = "no pipe for the X server";
    return false;
  }
  const std::string screen = std::to_string(o.width) + "x" + std::to_string(o.height) + "x24";
  // -noreset: by default the server starts afresh whenever its last client leaves, and
  // a client that connects just then (openbox after a quick look at the display) fails.
  server_ = startDetached({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                          "-nolisten", "tcp", "-noreset"},
                         fds[1]);
  ::close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  const double end = clockNow() + 20;
  while (number.find('\n') == std::string::npos && clockNow() < end) {
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[16];
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got <= 0) break;
    number.append(buf, static_cast<size_t>(got));
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    why_ = "Xvfb did not say its display within 20 s";
    return false;
  }
  display_ = ":" + number.substr(0, number.find('\n'));
  ::setenv("DISPLAY", display_.c_str(), 1);
  // The number comes a moment before the server takes connections; a client started in
  // that moment (openbox, say) cannot open the display and ends.
  if (!waitUntil(
          [] {
            Display* d = XOpenDisplay(nullptr);
            if (d) XCloseDisplay(d);
            return d != nullptr;
          },
          20)) {
    why_ = "Xvfb took no connection within 20 s of saying its display";
    return false;
  }
  return true;
}

bool DesktopSession::startManager() {
  // Its words (it writes them to standard output) go to a file, so a failed start can
  // say why.
  const std::string log = "/tmp/hv-openbox-" + std::to_string(::getpid()) + ".log";
  manager_ = startDetached({"sh", "-c", "exec openbox --sm-disable >\"$0\" 2>&1", log});
  int status = 0;
  bool ended = false;
  waitUntil(
      [&] {
        ended = ::waitpid(manager_, &status, WNOHANG) == manager_;
        return ended || windowManagerRuns();
      },
      30);
  if (!ended && windowManagerRuns()) {
    std::remove(log.c_str());
    return true;
  }
  std::string said;
  if (FILE* f = std::fopen(log.c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, f)) said += line;
    std::fclose(f);
  }
  std::remove(log.c_str());
  if (ended) manager_ = -1;
  why_ = (ended ? "openbox ended at its start with status " + std::to_string(status)
                : std::string("openbox did not take the screen within 30 s")) +
         "; it said: " + said;
  return false;
}

DesktopSession::~DesktopSession() {
  endDetached(compositor_, "picom");
  endDetached(manager_, "openbox");
  endDetached(server_, "Xvfb");
  if (hadDisplay_) {
    ::setenv("DISPLAY", previous_.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

int runTool(const std::vector<std::string>& argv, double seconds) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (pid < 0) return -1;
  int status = 0;
  bool done = waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, seconds);
  if (!done) {
    std::fprintf(stderr, "%s did not end within %.0f s; killed\n", argv[0].c_str(), seconds);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace hv::testing
