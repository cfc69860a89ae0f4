// The program under a real desktop: a reparenting window manager (openbox) and a
// compositor (picom) on a private X server, started and ended by the test support. The
// window is shown as a person sees it (HV_SETUP_TEST_SEEN), real pointer and key
// presses come through XTEST (xdotool), and the window manager's own view is read back:
// frames, stacking, focus, iconic state and urgency.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/world.h"
#include "support/child.h"
#include "support/desktop_session.h"
#include "support/e2e.h"
#include "support/screen.h"
#include "support/testing.h"

// Last: Xlib's macros (None, Bool, Status) would bend the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace hv::testing;
namespace fs = std::filesystem;

namespace {

constexpr double kStart = 60;  // seconds a start may take on a busy machine
constexpr double kLook = 10;   // seconds the window manager has to carry out a request

// The page's side: every focus event is logged; losing the focus asks for attention;
// the letter "m" minimizes through the bridge; a press of the close key is logged.
const char* const kScript = R"JS((() => {
  const hv = window.webkit.messageHandlers.hv;
  const log = (t) => hv.postMessage({id: 0, op: 'log', args: [String(t)]});
  window.halvikSetup.onFocus((on) => {
    log('focus ' + on);
    if (!on) window.halvikSetup.attention();
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'm' && !e.ctrlKey) window.halvikSetup.win('minimize');
  });
  document.querySelector('[data-win="close"]').addEventListener('click', () => log('close key'));
  log('ready');
})();)JS";

// The page's side for the question: it starts an install as soon as it can, says where
// "Show the Question" is once the asking screen is up, and says where the focus goes.
const char* const kAskScript = R"JS((() => {
  const hv = window.webkit.messageHandlers.hv;
  const log = (t) => hv.postMessage({id: 0, op: 'log', args: [String(t)]});
  const $ = (id) => document.getElementById(id);
  document.addEventListener('focusin', (e) => log('focus on ' + (e.target.id || e.target.tagName)));
  window.addEventListener('halvik-screen', (e) => {
    if (e.detail.screen !== 'asking') return;
    const r = $('show-question-button').getBoundingClientRect();
    log('asking ' + Math.round(r.x + r.width / 2) + ' ' + Math.round(r.y + r.height / 2));
  });
  const begin = setInterval(() => {
    if (document.body.dataset.info !== 'loaded') return;
    clearInterval(begin);
    log('ready');
    $('install-button').click();
  }, 100);
})();)JS";

std::shared_ptr<DesktopSession> desktop;

double clockNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

template <class F>
bool eventually(F holds, double seconds = kLook) {
  const double end = clockNow() + seconds;
  while (!holds()) {
    if (clockNow() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The panel as the window's input shape gives it, once the window has settled into its
// shape: a window just shown, or just given its shadow's margin when the compositor came,
// takes the pointer over its whole area for a moment, and a press meant for the title bar
// would land in the margin. The panel is the program's fixed 1000 x 660.
std::optional<Box> settledPanel(const XWin& win) {
  std::optional<Box> panel;
  const bool settled = eventually([&] {
    panel = panelOf(win);
    return panel && panel->width == 1000 && panel->height == 660;
  });
  return settled ? panel : std::nullopt;
}

struct Dpy {
  Display* d = XOpenDisplay(nullptr);
  ~Dpy() {
    if (d) XCloseDisplay(d);
  }
};

std::vector<unsigned long> property(Window w, const char* name, Atom type, long max = 64) {
  Dpy dpy;
  std::vector<unsigned long> out;
  if (!dpy.d) return out;
  Atom got;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy.d, w, XInternAtom(dpy.d, name, False), 0, max, False, type, &got,
                         &format, &count, &after, &data) == Success &&
      data && format == 32) {
    auto* items = reinterpret_cast<unsigned long*>(data);
    out.assign(items, items + count);
  }
  if (data) XFree(data);
  return out;
}

// ICCCM WM_STATE: 1 normal, 3 iconic; 0 when the window manager set none.
unsigned long wmState(Window w) {
  Dpy dpy;
  std::vector<unsigned long> v =
      property(w, "WM_STATE", dpy.d ? XInternAtom(dpy.d, "WM_STATE", False) : None, 2);
  return v.empty() ? 0 : v[0];
}

bool urgent(Window w) {
  Dpy dpy;
  if (!dpy.d) return false;
  XWMHints* hints = XGetWMHints(dpy.d, w);
  bool on = hints && (hints->flags & XUrgencyHint);
  if (hints) XFree(hints);
  return on;
}

unsigned long activeWindow() {
  Dpy dpy;
  if (!dpy.d) return 0;
  std::vector<unsigned long> v = property(DefaultRootWindow(dpy.d), "_NET_ACTIVE_WINDOW", XA_WINDOW, 1);
  return v.empty() ? 0 : v[0];
}

unsigned long topOfStack() {
  Dpy dpy;
  if (!dpy.d) return 0;
  std::vector<unsigned long> v =
      property(DefaultRootWindow(dpy.d), "_NET_CLIENT_LIST_STACKING", XA_WINDOW, 1024);
  return v.empty() ? 0 : v.back();
}

// The frame the window manager put around a client: its parent below the root.
unsigned long frameOf(Window w) {
  Dpy dpy;
  if (!dpy.d) return 0;
  Window root, parent = None, *kids = nullptr;
  unsigned n = 0;
  for (Window at = w;; at = parent) {
    if (!XQueryTree(dpy.d, at, &root, &parent, &kids, &n)) return 0;
    if (kids) XFree(kids);
    if (parent == root) return at;
  }
}

// Starts the app of the bundle at `bundle`, answering its close requests as `quit` says.
pid_t startApp(const std::string& bundle, const char* quit) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HV_FIXTURE_QUIT", quit, 1);
    ::execl((bundle + "/Contents/MacOS/Halvik").c_str(), "Halvik", nullptr);
    ::_exit(127);
  }
  return pid;
}

int xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runTool(argv);
}

class DesktopE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A window that goes while it is looked at is no failure of this process.
    XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
    desktop = std::make_shared<DesktopSession>();
  }
  static void TearDownTestSuite() { desktop.reset(); }

  void SetUp() override {
    ASSERT_TRUE(desktop->ready()) << desktop->why();
    apps = scratch / "Applications";
    makeDirs(apps);
  }

  std::unique_ptr<SetupRun> start(const std::string& walk = kScript,
                                  const std::map<std::string, std::string>& env = {}) {
    RunOptions o;
    o.apps = apps;
    o.home = home.path();
    o.walk = walk;
    o.env["HV_SETUP_TEST_DIR"] = apps;
    o.env["HV_SETUP_TEST_SEEN"] = "1";
    for (const auto& [k, v] : env) o.env[k] = v;
    auto run = std::make_unique<SetupRun>(o);
    return run;
  }

  // The program's window once shown; absent (and the test fails) when it never is.
  std::optional<XWin> shown(SetupRun& run) {
    EXPECT_TRUE(run.waitForWalk("ready", kStart)) << run.err();
    std::optional<XWin> win;
    EXPECT_TRUE(eventually([&] { return (win = windowTitled(run.pid(), "Halvik Setup")).has_value(); }))
        << "the window was never shown";
    return win;
  }

  // The n-th walk line that is exactly `line` has come.
  bool saidTimes(SetupRun& run, const std::string& line, int n) {
    return eventually([&] {
      run.waitForWalk("\x01", 0.05);  // reads what came, waits for nothing
      return std::count(run.walk().begin(), run.walk().end(), line) >= n;
    });
  }

  // "Show the Question", pressed by Return, by a click and by space, each time with the
  // setup window active and in front: the app's question ends up the active window, on
  // top of the stack, whatever the window manager thinks of one program handing the
  // focus to another.
  void showTheQuestion() {
    const std::string dest = apps + "/Halvik.app";
    ASSERT_EQ(std::system(("cp -a '" + sampleApp() + "' '" + dest + "'").c_str()), 0);
    std::unique_ptr<Child> app = hv::testing::startApp(dest, true);
    std::unique_ptr<SetupRun> run = start(kAskScript);
    std::optional<XWin> win = shown(*run);
    ASSERT_TRUE(win);
    ASSERT_TRUE(run->waitForWalk("asking ", kStart)) << run->err();
    std::optional<XWin> question;
    ASSERT_TRUE(eventually([&] { return (question = dialogOf(app->pid())).has_value(); }))
        << "the app put up no question";
    int bx = 0, by = 0;
    ASSERT_EQ(std::sscanf(run->walkAfter("asking ")->c_str(), "%d %d", &bx, &by), 2);

    // When the question comes up the install itself tries, for a few looks, to bring it
    // forward, as a person watching would want; that must be over before the button is
    // judged, or its tries would take the focus from the setup window put in front below.
    (void)eventually([&] { return activeWindow() == question->id; });
    std::this_thread::sleep_for(std::chrono::seconds(2));

    // The setup window in front and focused, and staying so: what follows is the button's
    // doing, not what the install did when the question came up.
    auto setupInFront = [&] {
      ASSERT_EQ(xdotool({"windowactivate", "--sync", std::to_string(win->id)}), 0);
      ASSERT_TRUE(eventually([&] { return activeWindow() == win->id && topOfStack() == win->id; }))
          << "the setup window could not be brought in front for the test";
      std::this_thread::sleep_for(std::chrono::seconds(1));
      ASSERT_EQ(activeWindow(), win->id) << "the focus went elsewhere by itself";
    };
    auto questionInFront = [&](const char* how) {
      EXPECT_TRUE(eventually([&] { return activeWindow() == question->id; }))
          << how << ": the question is not the active window (" << activeWindow() << ", question "
          << question->id << ", setup " << win->id << ")";
      EXPECT_TRUE(eventually([&] { return topOfStack() == question->id; }))
          << how << ": the question is not on top (" << topOfStack() << ")";
    };

    // Return: the asking screen's default button.
    setupInFront();
    if (HasFatalFailure()) return;
    ASSERT_EQ(xdotool({"key", "--clearmodifiers", "Return"}), 0);
    questionInFront("Return");

    // A click on the button.
    setupInFront();
    if (HasFatalFailure()) return;
    std::optional<Box> panel = settledPanel(*win);
    ASSERT_TRUE(panel) << "the window's input shape never became its panel";
    ASSERT_EQ(xdotool({"mousemove", std::to_string(panel->x + bx), std::to_string(panel->y + by),
                       "click", "1"}),
              0);
    questionInFront("click");

    // Space, with the focus on the button (Tab moves it there).
    setupInFront();
    if (HasFatalFailure()) return;
    auto focused = [&] {
      run->read(0.3);
      const std::vector<std::string>& w = run->walk();
      auto last = std::find_if(w.rbegin(), w.rend(),
                               [](const std::string& l) { return l.rfind("focus on ", 0) == 0; });
      return last == w.rend() ? std::string() : last->substr(9);
    };
    for (int tab = 0; tab < 6 && focused() != "show-question-button"; ++tab)
      ASSERT_EQ(xdotool({"key", "--clearmodifiers", "Tab"}), 0);
    ASSERT_EQ(focused(), "show-question-button");
    ASSERT_EQ(xdotool({"key", "--clearmodifiers", "space"}), 0);
    questionInFront("space");

    // The question is answered the way a person might: the app goes, the install ends.
    app->kill();
    EXPECT_TRUE(run->waitForWalk("installed ", kStart)) << run->err();
  }

  TempDir scratch, home;
  std::string apps;
};

TEST_F(DesktopE2E, UnderTheWindowManagerTheWindowBehavesAsAPersonExpects) {
  // The pointer on the screen's middle: the window is centred on the monitor under it.
  ASSERT_EQ(xdotool({"mousemove", "960", "540"}), 0);
  std::unique_ptr<SetupRun> run = start();
  std::optional<XWin> win = shown(*run);
  ASSERT_TRUE(win);
  EXPECT_NE(frameOf(win->id), win->id) << "openbox did not reparent the window";
  // The panel, inside the margin the window's shadow takes under the compositor.
  std::optional<Box> panel = settledPanel(*win);
  ASSERT_TRUE(panel) << "the window's input shape never became its panel";
  EXPECT_NEAR(panel->x + panel->width / 2, 960, 2);
  EXPECT_NEAR(panel->y + panel->height / 2, 540, 2);
  EXPECT_TRUE(saidTimes(*run, "focus true", 1)) << "the page never heard it has the focus";

  // A press on the title bar and a move drags the window along.
  const int x0 = win->x, y0 = win->y;
  ASSERT_EQ(xdotool({"mousemove", std::to_string(panel->x + 500), std::to_string(panel->y + 22), "mousedown",
                     "1", "sleep", "2", "mousemove_relative", "--", "40", "30", "sleep", "0.1",
                     "mousemove_relative", "--", "80", "60", "sleep", "0.3", "mouseup", "1"}),
            0);
  std::optional<XWin> moved;
  EXPECT_TRUE(eventually([&] {
    moved = windowTitled(run->pid(), "Halvik Setup");
    return moved && std::abs(moved->x - (x0 + 120)) <= 3 && std::abs(moved->y - (y0 + 90)) <= 3;
  })) << "the window did not follow the drag from " << x0 << "," << y0 << " to "
      << (moved ? std::to_string(moved->x) + "," + std::to_string(moved->y) : "nowhere");

  // Another app takes the focus: the page hears it and asks for attention, which sets
  // the window's urgency.
  pid_t other = startApp(sampleApp(), "quit");
  EXPECT_TRUE(saidTimes(*run, "focus false", 1)) << "the page never heard the focus go";
  EXPECT_TRUE(eventually([&] { return urgent(win->id); })) << "no urgency after attention";

  // Back to the window: the page hears it, and the urgency goes.
  ASSERT_EQ(xdotool({"windowactivate", "--sync", std::to_string(win->id)}), 0);
  EXPECT_TRUE(saidTimes(*run, "focus true", 2));
  EXPECT_TRUE(eventually([&] { return !urgent(win->id); }));

  // "win" "minimize" from the page iconifies it.
  ASSERT_EQ(xdotool({"key", "m"}), 0);
  EXPECT_TRUE(eventually([&] { return wmState(win->id) == IconicState; })) << "not iconified";

  // A second setup window asks this one to come forward: restored, raised, focused.
  {
    std::unique_ptr<SetupRun> second = start("");
    EXPECT_EQ(second->wait(kStart), 0) << second->err();
  }
  EXPECT_TRUE(eventually([&] { return wmState(win->id) == NormalState; })) << "not restored";
  EXPECT_TRUE(eventually([&] { return topOfStack() == win->id; })) << "not raised";
  EXPECT_TRUE(eventually([&] { return activeWindow() == win->id; })) << "not focused";

  ::kill(other, SIGTERM);
  EXPECT_TRUE(eventually([&] { return ::waitpid(other, nullptr, WNOHANG) == other; }))
      << "the sample app did not end on SIGTERM";

  // Ctrl-Q on the keyboard while nothing runs ends the program.
  ASSERT_TRUE(eventually([&] { return activeWindow() == win->id; }));
  ASSERT_EQ(xdotool({"key", "--clearmodifiers", "ctrl+q"}), 0);
  EXPECT_EQ(run->wait(kStart), 0) << "Ctrl-Q did not end the idle program";
}

TEST_F(DesktopE2E, CtrlQWhileBusyGoesToThePagesCloseKey) {
  // A copy of the app that will not close keeps the install busy, waiting for it.
  const std::string dest = apps + "/Halvik.app";
  ASSERT_EQ(std::system(("cp -a '" + sampleApp() + "' '" + dest + "'").c_str()), 0);
  pid_t app = startApp(dest, "refuse");
  ASSERT_TRUE(eventually([&] { return !windowsOf(app).empty(); })) << "the app never showed";

  std::string script = kScript;
  script += R"JS(
window.halvikSetup.install({desktop: false}, (p) => {
  if (p.phase === 'check' && !window.__busySaid) {
    window.__busySaid = true;
    window.webkit.messageHandlers.hv.postMessage({id: 0, op: 'log', args: ['busy']});
  }
});)JS";
  std::unique_ptr<SetupRun> run = start(script);
  std::optional<XWin> win = shown(*run);
  ASSERT_TRUE(win);
  ASSERT_TRUE(run->waitForWalk("busy", kStart));
  ASSERT_EQ(xdotool({"windowactivate", "--sync", std::to_string(win->id)}), 0);
  ASSERT_EQ(xdotool({"key", "--clearmodifiers", "ctrl+q"}), 0);
  EXPECT_TRUE(run->waitForWalk("close key", kLook)) << "the page's close key was not pressed";
  EXPECT_TRUE(run->running()) << "a busy program ended on Ctrl-Q";

  ::kill(app, SIGKILL);
  ::waitpid(app, nullptr, 0);
}

// The survey of the app's windows through the window manager's frames: each client
// window with its owner, layer and bounds, the question dialog included, and the close
// request that makes the app put that question up.
TEST_F(DesktopE2E, TheWindowSurveyFindsTheAppsWindowsThroughTheFrames) {
  pid_t app = startApp(sampleApp(), "ask");
  hv::platform::World& world = hv::platform::world();
  auto ofApp = [&](int layer) {
    std::vector<nlohmann::json> out;
    std::optional<nlohmann::json> list = world.windowList();
    if (!list) return out;
    for (const nlohmann::json& w : *list)
      if (w.value("kCGWindowOwnerPID", 0) == app && w.value("kCGWindowLayer", -1) == layer)
        out.push_back(w);
    return out;
  };
  std::vector<XWin> seen;
  ASSERT_TRUE(eventually([&] {
    seen = windowsOf(app);
    return seen.size() == 1 && seen[0].viewable && frameOf(seen[0].id) != seen[0].id;
  })) << "openbox did not put the app's window in a frame";
  ASSERT_TRUE(eventually([&] { return ofApp(0).size() == 1; })) << "the app's window not listed";
  const nlohmann::json main = ofApp(0)[0];
  EXPECT_EQ(main["kCGWindowNumber"], seen[0].id);
  EXPECT_EQ(main["kCGWindowBounds"]["X"], seen[0].x);
  EXPECT_EQ(main["kCGWindowBounds"]["Y"], seen[0].y);
  EXPECT_EQ(main["kCGWindowBounds"]["Width"], seen[0].width);
  EXPECT_EQ(main["kCGWindowBounds"]["Height"], seen[0].height);

  // The close request asks. The question is a dialog of the main window (transient for
  // it), listed beside it at the same layer, in its own frame.
  ASSERT_TRUE(world.terminate(app));
  std::optional<XWin> question;
  ASSERT_TRUE(eventually([&] {
    question = dialogOf(app);
    return question && frameOf(question->id) != question->id;
  })) << "no framed question";
  std::optional<nlohmann::json> listed;
  EXPECT_TRUE(eventually([&] {
    for (const nlohmann::json& w : ofApp(0))
      if (w["kCGWindowNumber"] == question->id) listed = w;
    return listed.has_value();
  })) << "the question is not listed";
  if (listed) {
    EXPECT_EQ((*listed)["kCGWindowBounds"]["X"], question->x);
    EXPECT_EQ((*listed)["kCGWindowBounds"]["Y"], question->y);
    EXPECT_EQ((*listed)["kCGWindowBounds"]["Width"], question->width);
  }
  ASSERT_TRUE(world.forceTerminate(app));
  EXPECT_TRUE(eventually([&] { return ::waitpid(app, nullptr, WNOHANG) == app; }));
}

TEST_F(DesktopE2E, TheAppClosesThroughItsCloseRequest) {
  pid_t app = startApp(sampleApp(), "quit");
  ASSERT_TRUE(eventually([&] { return !windowsOf(app).empty(); })) << "the app never showed";
  ASSERT_TRUE(hv::platform::world().terminate(app));
  int status = -1;
  EXPECT_TRUE(eventually([&] { return ::waitpid(app, &status, WNOHANG) == app; }))
      << "the app did not end on its close request";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A window manager that refuses to activate another program's window for this one (made
// to happen: the requests are not made): "Show the Question" then has the setup window
// step back and hand the question the focus itself, so the person's keys go where they
// look; once the question is answered, the setup window comes forward again.
TEST_F(DesktopE2E, AfterAStepBackTheQuestionHasTheFocusAndTheAnswerBringsTheWindowBack) {
  const std::string dest = apps + "/Halvik.app";
  ASSERT_EQ(std::system(("cp -a '" + sampleApp() + "' '" + dest + "'").c_str()), 0);
  std::unique_ptr<Child> app = hv::testing::startApp(dest, true);
  std::unique_ptr<SetupRun> run = start(kAskScript, {{"HV_SETUP_TEST_REFUSE_FRONT", "1"}});
  std::optional<XWin> win = shown(*run);
  ASSERT_TRUE(win);
  ASSERT_TRUE(run->waitForWalk("asking ", kStart)) << run->err();
  std::optional<XWin> question;
  ASSERT_TRUE(eventually([&] { return (question = dialogOf(app->pid())).has_value(); }))
      << "the app put up no question";
  // The setup window in front and focused, as when the person presses the button.
  ASSERT_EQ(xdotool({"windowactivate", "--sync", std::to_string(win->id)}), 0);
  ASSERT_TRUE(eventually([&] { return activeWindow() == win->id; }))
      << "the setup window could not be brought in front for the test";
  ASSERT_EQ(xdotool({"key", "--clearmodifiers", "Return"}), 0);
  EXPECT_TRUE(saidTimes(*run, "stepped back for the app's question and handed it the focus", 1))
      << run->err();
  EXPECT_TRUE(eventually([&] { return activeWindow() == question->id; }))
      << "the question is not the active window (" << activeWindow() << ", question "
      << question->id << ", setup " << win->id << ")";
  EXPECT_EQ(focusedWindow(), question->id) << "the keyboard focus is not on the question";
  EXPECT_TRUE(eventually([&] { return topOfStack() == question->id; }))
      << "the question is not on top (" << topOfStack() << ")";

  // Answered as a person might: the app goes, and the setup window comes back in front.
  app->kill();
  EXPECT_TRUE(saidTimes(*run, "came forward again: the app's question was answered", 1))
      << run->err();
  EXPECT_TRUE(eventually([&] { return activeWindow() == win->id && topOfStack() == win->id; }))
      << "the setup window did not come forward (" << activeWindow() << ", top "
      << topOfStack() << ")";
  EXPECT_TRUE(run->waitForWalk("installed ", kStart)) << run->err();
}

TEST_F(DesktopE2E, ShowTheQuestionPutsTheAppsQuestionInFrontUnderACompositor) {
  ASSERT_TRUE(DesktopSession::compositorRuns());
  showTheQuestion();
}

TEST_F(DesktopE2E, ShowTheQuestionPutsTheAppsQuestionInFrontWithoutACompositor) {
  ASSERT_TRUE(desktop->endCompositor());
  showTheQuestion();
  EXPECT_TRUE(desktop->startCompositor()) << "picom did not come back for the tests after";
}

}  // namespace
