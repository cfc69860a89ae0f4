/*
 * Runs built programs for end-to-end tests and looks at their windows from outside, as another X
 * client. SetupRun starts a program with its own environment and scratch directory and gathers its
 * output over two pipes; the pipes are read only inside pump, which waitForWalk and wait call in
 * short slices while they watch for the program's end. The X11 helpers open a fresh connection for
 * each question, so they follow the DISPLAY of the moment, whereas IconifyWatch keeps one open to
 * collect events. Windows are tied to a process by their _NET_WM_PID property.
 */
#include "support/e2e.h"

// Before Xlib, whose macros (None, Bool, Status) would bend the test framework.
#include "main/apps/discovery.h"
#include "support/child.h"

#include <X11/Xatom.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>


extern char** environ;

namespace fs = std::filesystem;

namespace hv::testing {
namespace {

// Seconds on the steady clock, so a change of the wall clock neither shortens nor stretches a
// deadline.
double clockNow() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

// Pauses 100 ms after each of up to 100 refusals, so a display that stays away costs about ten
// seconds of pauses before the answer is false.
bool gtkReady() {
  for (int tries = 0; tries < 100; ++tries) {
    if (gtk_init_check(nullptr, nullptr)) return true;
    std::fprintf(stderr, "the test display refused GTK (try %d); asking again\n", tries + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string builtProgram() {
  return std::string(HV_BUILD_DIR) + "/HalvikSetup.app/Contents/MacOS/HalvikSetup";
}

std::string builtCommand() {
  return std::string(HV_BUILD_DIR) + "/HalvikSetup.app/Contents/MacOS/halvik-setup";
}

// Both waits report through EXPECT: a timeout fails the test but the child is still handed back.
// The caller owns it, and letting go of it kills the process.
std::unique_ptr<Child> startApp(const std::string& bundle, bool asks) {
  std::map<std::string, std::string> env;
  if (asks) env = {{"HV_FIXTURE_QUIT", "ask"}, {"HV_FIXTURE_TERM", "default"}};
  auto app = std::make_unique<Child>(std::vector<std::string>{bundle + "/Contents/MacOS/Halvik"}, env);
  EXPECT_GT(app->pid(), 0);
  // A look at the window list is one X connection: looked for every 10 ms, they can
  // crowd out the app's own connection on a busy display.
  EXPECT_TRUE(waitUntil(
      [&] {
        ::usleep(200000);
        return !windowsOf(app->pid()).empty();
      },
      60))
      << "waited for the sample app's window";
  if (asks) {
    // An age that cannot be read counts as 0, so the wait simply goes on.
    EXPECT_TRUE(waitUntil([&] { return hv::age(app->pid()).value_or(0) >= 3.5; }, 20))
        << "waited for the sample app to be past its first seconds";
  }
  return app;
}

SetupRun::SetupRun(RunOptions options) {
  // mkdtemp writes the final name over the X's, so it needs a writable buffer ending in a null
  // byte.
  std::string templ = (fs::temp_directory_path() / "hv-e2e-XXXXXX").string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return;
  scratch_ = buf.data();

  // The environment is built in layers, later ones winning: what this process has, the run's own
  // settings, then options.env.
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    // The run's own hooks only: nothing from the test's environment leaks in.
    if (kv.rfind("HV_SETUP_", 0) == 0) continue;
    vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // The default home lies in the scratch directory and is removed with it by the destructor.
  std::string home = options.home.value_or(scratch_ + "/home");
  fs::create_directories(home);
  vars["HOME"] = home;
  // The desktop's settings (the dock's favourites among them) in a store of the run's
  // own, never the account's.
  vars["GSETTINGS_BACKEND"] = "keyfile";
  vars["XDG_CONFIG_HOME"] = home + "/.config";
  if (options.apps) vars["HV_SETUP_TEST_APPS"] = *options.apps;
  if (options.walk) {
    std::string walkFile = scratch_ + "/walk.js";
    writeText(walkFile, *options.walk);
    vars["HV_SETUP_WALK"] = walkFile;
  }
  if (options.shots) vars["HV_SETUP_SHOTS"] = *options.shots;
  // Applied last, so a test can override whatever was set above; an entry without a value takes
  // the variable away.
  for (const auto& [name, value] : options.env) {
    if (value)
      vars[name] = *value;
    else
      vars.erase(name);
  }

  // envp and argv only point into envText and argText, so these must stay alive and unchanged
  // until the exec. All of it is built before the fork, leaving the child nothing but system calls
  // to make.
  std::vector<std::string> envText;
  for (const auto& [k, v] : vars) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText = {options.program};
  argText.insert(argText.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : argText) argv.push_back(s.data());
  argv.push_back(nullptr);

  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the original pipe ends out of the program. The copies dup2 makes in the
  // child do not carry the flag, so standard output and error survive the exec.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return;
  }
  // Child and parent both set the process group, since either may run first and the destructor
  // signals the group as -pid_.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Its own process group, so that the web engine's helpers end with it.
    ::setpgid(0, 0);
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (pid < 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return;
  }
  ::setpgid(pid, pid);
  pid_ = pid;
  out_ = outPipe[0];
  errFd_ = errPipe[0];
}

SetupRun::~SetupRun() {
  if (pid_ > 0) {
    if (!status_) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      // Blocking is fine here, as SIGKILL cannot be caught or ignored.
      reap(true);
    }
    // Whatever the program started and left behind goes too.
    ::kill(-pid_, SIGKILL);
  }
  if (out_ >= 0) ::close(out_);
  if (errFd_ >= 0) ::close(errFd_);
  if (!scratch_.empty()) {
    // With an error code remove_all reports a failure instead of throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(scratch_, ec);
  }
}

// Records the end of the program once: its exit code, or 128 plus the signal, so a SIGKILL (9)
// gives 137. After that it returns at once, because a reaped pid may come to belong to another
// process. While the program still runs, status_ stays empty.
void SetupRun::reap(bool block) {
  if (pid_ <= 0 || status_) return;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  if (r != pid_) return;
  if (WIFEXITED(status))
    status_ = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    status_ = 128 + WTERMSIG(status);
  else
    status_ = -1;
}

bool SetupRun::running() {
  reap(false);
  return pid_ > 0 && !status_;
}

// Waits at most `seconds` for output and takes one read of up to 4096 bytes from each pipe that
// has some. Standard error is kept as raw text, standard output is cut into lines.
void SetupRun::pump(double seconds) {
  // poll passes over negative descriptors, so a pipe already closed drops out; with both closed
  // this is a plain pause.
  pollfd fds[2] = {{out_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  int n = ::poll(fds, 2, static_cast<int>(seconds * 1000));
  if (n <= 0) return;
  char buf[4096];
  for (int i = 0; i < 2; ++i) {
    // A hang-up has to be read as well: the read then gives 0 and the pipe is closed below. Left
    // alone, it would make every later poll return at once.
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
    ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    if (got <= 0) {
      // The other end is closed: stop listening to it.
      ::close(fds[i].fd);
      (i == 0 ? out_ : errFd_) = -1;
      continue;
    }
    if (i == 1) {
      err_.append(buf, static_cast<size_t>(got));
      continue;
    }
    // A read may stop in the middle of a line. After "walk: a\nwal", "walk: a" goes to lines_ and
    // "a" to walk_, while "wal" stays here until its newline arrives.
    outBuf_.append(buf, static_cast<size_t>(got));
    size_t nl;
    while ((nl = outBuf_.find('\n')) != std::string::npos) {
      std::string line = outBuf_.substr(0, nl);
      outBuf_.erase(0, nl + 1);
      if (line.rfind("walk: ", 0) == 0) walk_.push_back(line.substr(6));
      lines_.push_back(std::move(line));
    }
  }
}

// Lines that came before the call count too, as the search starts at the first one. `seen` carries
// over between rounds, so each line is compared once. False means that time ran out or the program
// ended without such a line.
bool SetupRun::waitForWalk(const std::string& prefix, double seconds) {
  double end = clockNow() + seconds;
  size_t seen = 0;
  for (;;) {
    for (; seen < walk_.size(); ++seen) {
      if (walk_[seen].rfind(prefix, 0) == 0) return true;
    }
    if (!running()) {
      // What the program wrote before it ended is still in the pipe.
      pump(0);
      for (; seen < walk_.size(); ++seen) {
        if (walk_[seen].rfind(prefix, 0) == 0) return true;
      }
      return false;
    }
    double left = end - clockNow();
    if (left <= 0) return false;
    // Slices of at most 0.1 s let running() notice the program's end even while a helper holds the
    // pipes open and silent.
    pump(std::min(left, 0.1));
  }
}

// Reads while it waits, since a program facing a full pipe would block and never end. On a timeout
// the answer is empty and the program runs on; the destructor kills it.
std::optional<int> SetupRun::wait(double seconds) {
  double end = clockNow() + seconds;
  while (running()) {
    double left = end - clockNow();
    if (left <= 0) return std::nullopt;
    pump(std::min(left, 0.1));
  }
  // The program's own output is complete once it has ended; its helpers may still hold
  // the pipes open, so take only what is there.
  for (int i = 0; i < 20 && (out_ >= 0 || errFd_ >= 0); ++i) {
    size_t before = walk_.size() + err_.size() + outBuf_.size();
    pump(0.01);
    if (walk_.size() + err_.size() + outBuf_.size() == before) break;
  }
  return status_;
}

// Gives the rest of the first matching line: for the prefix "size " the line "size 12" yields
// "12".
std::optional<std::string> SetupRun::walkAfter(const std::string& prefix) const {
  for (const std::string& line : walk_) {
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return std::nullopt;
}

// ---- X11 --------------------------------------------------------------------------------

namespace {

// One connection for the length of a scope. `d` is null when the display cannot be opened, so
// users have to check it before any Xlib call.
struct Dpy {
  Display* d = XOpenDisplay(nullptr);
  ~Dpy() {
    if (d) XCloseDisplay(d);
  }
};

// The 32-bit items of a window property of type `type`, at most `max` of them (Xlib
// hands each out as a long).
std::vector<unsigned long> items32(Display* d, Window w, const char* name, Atom type, long max) {
  std::vector<unsigned long> out;
  // Asked for without creating it: a name that no client has ever interned cannot be a property of
  // any window, so the list is empty.
  Atom prop = XInternAtom(d, name, True);
  if (prop == None) return out;
  Atom got;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, prop, 0, max, False, type, &got, &format, &count, &after, &data) !=
      Success)
    return out;
  if (data && format == 32) {
    auto* list = reinterpret_cast<unsigned long*>(data);
    out.assign(list, list + count);
  }
  if (data) XFree(data);
  return out;
}

std::optional<unsigned long> cardinal(Display* d, Window w, const char* name) {
  std::vector<unsigned long> v = items32(d, w, name, XA_CARDINAL, 1);
  if (v.size() != 1) return std::nullopt;
  return v[0];
}

std::vector<Atom> atoms(Display* d, Window w, const char* name) {
  std::vector<unsigned long> v = items32(d, w, name, XA_ATOM, 64);
  return std::vector<Atom>(v.begin(), v.end());
}

// Prefers the UTF-8 _NET_WM_NAME and falls back to the older WM_NAME, which XFetchName reads. A
// window with neither has an empty title.
std::string titleOf(Display* d, Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, netName, 0, 1024, False, utf8, &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    return title;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    title = name;
    XFree(name);
  }
  return title;
}

std::vector<Window> childrenOf(Display* d, Window w) {
  Window root, parent, *kids = nullptr;
  unsigned int n = 0;
  std::vector<Window> out;
  if (XQueryTree(d, w, &root, &parent, &kids, &n) && kids) {
    out.assign(kids, kids + n);
    XFree(kids);
  }
  return out;
}

XWin describe(Display* d, Window w) {
  XWin info;
  info.id = w;
  info.title = titleOf(d, w);
  XWindowAttributes attrs;
  if (XGetWindowAttributes(d, w, &attrs)) {
    info.viewable = attrs.map_state == IsViewable;
    info.width = attrs.width;
    info.height = attrs.height;
    Window child;
    // The window's own coordinates are relative to its parent, which may be a window manager's
    // frame; translating its corner (0, 0) to the root gives the place on the screen.
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &info.x, &info.y, &child);
  }
  if (auto op = cardinal(d, w, "_NET_WM_WINDOW_OPACITY")) {
    // The property spans 32 bits, so 0xffffffff becomes 1.0 and 0x80000000 about 0.5. The mask
    // drops the upper half of a 64-bit long, which Xlib may fill by sign extension.
    info.opacity = static_cast<double>(*op & 0xffffffffUL) / 4294967295.0;
  }
  Atom dialog = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DIALOG", True);
  // A window may list several types in order of preference; one dialog entry among them is enough.
  for (Atom a : atoms(d, w, "_NET_WM_WINDOW_TYPE")) info.dialog = info.dialog || a == dialog;
  return info;
}

}  // namespace

// Looks at the root's children and one level below them, because a reparenting window manager puts
// a program's window inside a frame. Windows nested deeper are not looked at. An unreachable
// display gives an empty list, just like a process without windows.
std::vector<XWin> windowsOf(pid_t pid) {
  Dpy dpy;
  std::vector<XWin> out;
  if (!dpy.d) return out;
  for (Window top : childrenOf(dpy.d, DefaultRootWindow(dpy.d))) {
    std::vector<Window> candidates = {top};
    for (Window kid : childrenOf(dpy.d, top)) candidates.push_back(kid);
    for (Window w : candidates) {
      auto owner = cardinal(dpy.d, w, "_NET_WM_PID");
      if (owner && static_cast<pid_t>(*owner) == pid) out.push_back(describe(dpy.d, w));
    }
  }
  return out;
}

std::optional<XWin> windowTitled(pid_t pid, const std::string& title) {
  for (const XWin& w : windowsOf(pid)) {
    if (w.viewable && w.title == title && !w.dialog) return w;
  }
  return std::nullopt;
}

// With several dialogs open this gives the lowest in the stacking order, as XQueryTree lists
// children from bottom to top.
std::optional<XWin> dialogOf(pid_t pid) {
  for (const XWin& w : windowsOf(pid)) {
    if (w.viewable && w.dialog) return w;
  }
  return std::nullopt;
}

// Sends the message a window manager sends for its close button, so the program can still ask or
// refuse. True says only that the event was sent, not that the window closed.
bool askToClose(unsigned long window) {
  Dpy dpy;
  if (!dpy.d) return false;
  XEvent ev;
  std::memset(&ev, 0, sizeof ev);
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(dpy.d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy.d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  Status ok = XSendEvent(dpy.d, window, False, NoEventMask, &ev);
  XSync(dpy.d, False);
  return ok != 0;
}

// Moves the real pointer to the point, where it stays, and asks the server which child of the root
// it is in. That answer names top-level windows only, so the window is first traced up to its own;
// the result is false when another top-level window covers the point.
bool takesPointerAt(unsigned long window, int rootX, int rootY) {
  Dpy dpy;
  if (!dpy.d) return false;
  Window root = DefaultRootWindow(dpy.d);
  // The top-level ancestor: the window itself, or a window manager's frame around it.
  Window top = window;
  for (;;) {
    Window r, parent, *kids = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy.d, top, &r, &parent, &kids, &n)) break;
    if (kids) XFree(kids);
    if (parent == root || parent == None) break;
    top = parent;
  }
  XWarpPointer(dpy.d, None, root, 0, 0, 0, 0, rootX, rootY);
  XSync(dpy.d, False);
  Window r, child = None;
  int rx, ry, wx, wy;
  unsigned int mask;
  XQueryPointer(dpy.d, root, &r, &child, &rx, &ry, &wx, &wy, &mask);
  return child == top;
}

bool sendKey(unsigned long window, char letter, bool control) {
  Dpy dpy;
  if (!dpy.d) return false;
  char name[2] = {letter, 0};
  // For letters and digits the keysym's name is the character itself. A character without such a
  // name, or without a key on this keyboard, gives 0.
  KeyCode code = XKeysymToKeycode(dpy.d, XStringToKeysym(name));
  if (!code) return false;
  XEvent ev;
  std::memset(&ev, 0, sizeof ev);
  ev.xkey.display = dpy.d;
  ev.xkey.window = window;
  ev.xkey.root = DefaultRootWindow(dpy.d);
  ev.xkey.subwindow = None;
  ev.xkey.time = CurrentTime;
  ev.xkey.same_screen = True;
  ev.xkey.keycode = code;
  ev.xkey.state = control ? ControlMask : 0;
  // XEvent is a union whose first member is the type, so the one event serves for both press and
  // release.
  ev.type = KeyPress;
  // With an empty event mask the event goes to the client that created the window, wherever the
  // keyboard focus is.
  Status pressed = XSendEvent(dpy.d, window, False, NoEventMask, &ev);
  ev.type = KeyRelease;
  Status released = XSendEvent(dpy.d, window, False, NoEventMask, &ev);
  XSync(dpy.d, False);
  return pressed && released;
}

// Has to exist before the action it should notice, since the server sends events only to
// connections that have already asked for them. The XSync makes sure the request has been handled
// when the constructor returns.
IconifyWatch::IconifyWatch() {
  Display* d = XOpenDisplay(nullptr);
  display_ = d;
  if (!d) return;
  // Requests to iconify are sent to the root window as client messages under the substructure
  // masks. Selecting the notify mask is enough to see them and does not clash with the window
  // manager, which alone may hold the redirect mask.
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, False);
}

IconifyWatch::~IconifyWatch() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

// Looks at least once, even with `seconds` at 0. Requests for other windows stay in seen_, so a
// later call can still find them; a request already seen also answers every later call for that
// window.
bool IconifyWatch::asked(unsigned long window, double seconds) {
  auto* d = static_cast<Display*>(display_);
  if (!d) return false;
  const Atom changeState = XInternAtom(d, "WM_CHANGE_STATE", False);
  constexpr long kIconic = 3;  // IconicState
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == ClientMessage && ev.xclient.message_type == changeState &&
          ev.xclient.data.l[0] == kIconic)
        seen_.push_back(ev.xclient.window);
    }
    for (unsigned long w : seen_)
      if (w == window) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// 0 means that there is no display or that nothing has the focus. X may also answer PointerRoot,
// which is 1 and not a window.
unsigned long focusedWindow() {
  Dpy dpy;
  if (!dpy.d) return 0;
  Window w = None;
  int revert;
  XGetInputFocus(dpy.d, &w, &revert);
  return w;
}

void screenSize(int* width, int* height) {
  Dpy dpy;
  *width = dpy.d ? DisplayWidth(dpy.d, DefaultScreen(dpy.d)) : 0;
  *height = dpy.d ? DisplayHeight(dpy.d, DefaultScreen(dpy.d)) : 0;
}

bool windowManagerRuns() {
  Dpy dpy;
  if (!dpy.d) return false;
  Atom type;
  int format;
  unsigned long count = 0, after;
  unsigned char* data = nullptr;
  // A window manager following EWMH sets this property on the root window. If the atom does not
  // exist yet, no client can have set it, and a missing property leaves count at 0.
  Atom check = XInternAtom(dpy.d, "_NET_SUPPORTING_WM_CHECK", True);
  if (check == None) return false;
  XGetWindowProperty(dpy.d, DefaultRootWindow(dpy.d), check, 0, 1, False, XA_WINDOW, &type, &format,
                     &count, &after, &data);
  if (data) XFree(data);
  return count > 0;
}

// Reads only the first 24 bytes: the 8-byte signature, the length and name of the IHDR chunk, then
// width at 16 and height at 20. A shorter file or another format gives no size.
std::optional<std::pair<int, int>> pngSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char head[24] = {};
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return std::nullopt;
  static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (std::memcmp(head, sig, 8) != 0 || std::memcmp(head + 12, "IHDR", 4) != 0) return std::nullopt;
  // PNG numbers are big-endian: the bytes 00 00 07 80 make 7 * 256 + 128 = 1920.
  auto be = [&](int at) {
    return (head[at] << 24) | (head[at + 1] << 16) | (head[at + 2] << 8) | head[at + 3];
  };
  return std::make_pair(be(16), be(20));
}

}  // namespace hv::testing
