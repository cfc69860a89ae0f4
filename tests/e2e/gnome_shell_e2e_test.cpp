// GNOME Shell sees the app as the command line leaves it: the real halvik-setup in test
// mode against a scratch folder, and the real shell (headless, on private buses, with
// the same HOME and settings store) asked after each step through its own Eval what it
// knows: the app and its icon, the favourite in the dash, a launch from the shell whose
// window the shell's tracker gives to the app, and all of it gone after an uninstall.
// The setup window itself is asked after too: its app, its focus and its name in the top bar.
// One shell serves every case: it takes seconds to start.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/e2e.h"
#include "support/gnome_shell.h"
#include "support/testing.h"

using namespace hv::testing;
namespace fs = std::filesystem;

namespace {

constexpr double kRun = 120;   // seconds a whole install may take on a busy machine
constexpr double kSeen = 30;   // seconds the shell may take to notice a change
const std::string kEntry = "ai.halvik.desktop.desktop";

// What the shell knows, each as a JavaScript expression its Eval answers.
const std::string kLookup =
    "imports.gi.Shell.AppSystem.get_default().lookup_app(" + jsString(kEntry) + ")";
// The program the app system has for the app (its entry's TryExec, unquoted as the app
// system reads it), "" when it knows no such app.
const std::string kProgram = "(() => { const a = " + kLookup +
                             "; return a ? a.get_app_info().get_string('TryExec') : ''; })()";
// The icon's name the app system gives the app.
const std::string kIconName =
    "(() => { const a = " + kLookup +
    "; const i = a && a.get_app_info().get_icon(); return i ? i.to_string() : ''; })()";
// The file the shell's icon theme (GTK's, in the shell's own process, as its texture cache
// reads it) draws that icon from, "" when it finds none.
const std::string kIconFile =
    "(() => { const t = new imports.gi.Gtk.IconTheme(); "
    "const i = t.lookup_icon('ai.halvik.desktop', 64, 0); return i ? i.get_filename() : ''; })()";
// The colour in the middle of that icon, "r,g,b".
const std::string kIconColour =
    "(() => { const t = new imports.gi.Gtk.IconTheme(); "
    "const i = t.lookup_icon('ai.halvik.desktop', 64, 0); if (!i) return ''; "
    "const p = imports.gi.GdkPixbuf.Pixbuf.new_from_file(i.get_filename()); "
    "const px = p.get_pixels(); "
    "const at = (p.get_height() >> 1) * p.get_rowstride() + (p.get_width() >> 1) * p.get_n_channels(); "
    "return [px[at], px[at + 1], px[at + 2]].join(','); })()";
const std::string kFavourite =
    "imports.ui.appFavorites.getAppFavorites().isFavorite(" + jsString(kEntry) + ")";
// Whether the dash shows an icon for the app, as the dash itself lists its items.
const std::string kInDash =
    "imports.ui.main.overview.dash._box.get_children().some(c => c.child && c.child._delegate "
    "&& c.child._delegate.app && c.child._delegate.app.get_id() == " +
    jsString(kEntry) + ")";
// The app's windows and processes as the shell tracks them: "windows:pid,pid".
const std::string kRunning =
    "(() => { const a = " + kLookup +
    "; return a ? a.get_windows().length + ':' + a.get_pids().join(',') : 'unknown'; })()";
// Whether the window tracker gives some window on the screen to the app.
const std::string kTracked =
    "global.get_window_actors().some(w => { const a = imports.gi.Shell.WindowTracker"
    ".get_default().get_window_app(w.meta_window); return a && a.get_id() == " +
    jsString(kEntry) + "; })";

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

class GnomeShellE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    top = new TempDir;
    home = top->path() + "/home";
    shell = new GnomeShell(home);
  }
  static void TearDownTestSuite() {
    delete shell;
    shell = nullptr;
    delete top;
    top = nullptr;
  }

  void SetUp() override {
    if (!shell->ready()) GTEST_SKIP() << "GNOME Shell can't be run here: " << shell->why();
    apps = top->path() + "/Applications";
    // Each case starts from a desktop without the app.
    std::error_code ec;
    fs::remove_all(apps, ec);
    makeDirs(apps);
    fs::remove(home + "/.local/share/applications/" + kEntry, ec);
    fs::remove_all(home + "/.local/share/icons", ec);
    ASSERT_EQ(shell->evalUntil(kProgram, quoted(""), kSeen), quoted(""));
  }

  struct Ended {
    std::optional<int> status;
    std::string said;
  };

  Ended run(std::vector<std::string> args, const std::string& program = builtCommand()) {
    RunOptions o;
    o.program = program;
    o.apps = apps;
    o.home = home;
    o.env = shell->environment();
    o.env["HV_SETUP_TEST_DIR"] = apps;
    o.args = std::move(args);
    SetupRun cli(std::move(o));
    EXPECT_TRUE(cli.started());
    Ended e{cli.wait(kRun), ""};
    for (const std::string& line : cli.lines()) e.said += line + "\n";
    e.said += cli.err();
    return e;
  }

  // The shell knows the app as the copy at `bundle`, with its icon.
  void expectKnown(const std::string& bundle) {
    const std::string program = bundle + "/Contents/MacOS/Halvik";
    EXPECT_EQ(shell->evalUntil(kProgram, quoted(program), kSeen), quoted(program));
    EXPECT_EQ(shell->evalUntil(kIconName, quoted("ai.halvik.desktop"), kSeen),
              quoted("ai.halvik.desktop"));
    const std::string file = shell->evalUntil(kIconFile, "", 0);
    EXPECT_EQ(file.rfind("\"" + home + "/.local/share/icons/hicolor/", 0), 0u)
        << "the shell draws the icon from " << file;
  }
  void expectFavourite(bool yes) {
    const std::string want = yes ? "true" : "false";
    EXPECT_EQ(shell->evalUntil(kFavourite, want, kSeen), want) << "among the favourites";
    EXPECT_EQ(shell->evalUntil(kInDash, want, kSeen), want) << "shown in the dash";
  }
  void expectGone() {
    EXPECT_EQ(shell->evalUntil(kProgram, quoted(""), kSeen), quoted(""));
    EXPECT_EQ(shell->evalUntil(kIconFile, quoted(""), kSeen), quoted(""));
    expectFavourite(false);
  }

  static TempDir* top;
  static std::string home;
  static GnomeShell* shell;
  std::string apps;
};

TempDir* GnomeShellE2E::top = nullptr;
std::string GnomeShellE2E::home;
GnomeShell* GnomeShellE2E::shell = nullptr;

TEST_F(GnomeShellE2E, TheShellKnowsTheInstalledAppLaunchesItAndForgetsItOnUninstall) {
  Ended installed = run({"install"});
  ASSERT_EQ(installed.status, 0) << installed.said;
  const std::string bundle = apps + "/Halvik.app";
  expectKnown(bundle);
  expectFavourite(true);

  // Launched from the shell, as a click on its icon does: the installed program runs,
  // and the shell gives its window to the app.
  std::string error;
  ASSERT_TRUE(shell->eval(kLookup + ".activate()", &error)) << error;
  // "windows:pid,pid" as a JSON string.
  std::string running;
  pid_t pid = 0;
  const bool up = waitUntil(
      [&] {
        running = shell->eval(kRunning).value_or("");
        const size_t colon = running.find(':');
        if (running.size() < 4 || colon == std::string::npos) return false;
        const int windows = std::atoi(running.c_str() + 1);
        pid = std::atoi(running.c_str() + colon + 1);
        return windows > 0 && pid > 0;
      },
      60);
  ASSERT_TRUE(up) << "the shell's view of the app: " << running << "\n" << shell->log();
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string(),
            bundle + "/Contents/MacOS/Halvik");
  EXPECT_EQ(shell->evalUntil(kTracked, "true", kSeen), "true");
  ::kill(pid, SIGKILL);
  EXPECT_EQ(shell->evalUntil(kRunning, quoted("0:"), kSeen), quoted("0:"));

  Ended removed = run({"uninstall"});
  ASSERT_EQ(removed.status, 0) << removed.said;
  expectGone();
}

TEST_F(GnomeShellE2E, WithoutTheDockTheAppIsListedButNoFavourite) {
  Ended installed = run({"install", "--no-dock"});
  ASSERT_EQ(installed.status, 0) << installed.said;
  expectKnown(apps + "/Halvik.app");
  expectFavourite(false);
  Ended removed = run({"uninstall"});
  ASSERT_EQ(removed.status, 0) << removed.said;
  expectGone();
}

TEST_F(GnomeShellE2E, RemovingTheCopyTheEntryStartsHandsTheAppToTheOtherCopy) {
  ASSERT_EQ(run({"install"}).status, 0);
  makeDirs(apps + "/Tools");
  Ended second = run({"install", "--dir", apps + "/Tools"});
  ASSERT_EQ(second.status, 0) << second.said;
  expectKnown(apps + "/Tools/Halvik.app");

  Ended removed = run({"uninstall", "--dir", apps + "/Tools/Halvik.app"});
  ASSERT_EQ(removed.status, 0) << removed.said;
  // The first copy is still installed: the shell still lists it, with its icon, and
  // keeps it in the dash.
  expectKnown(apps + "/Halvik.app");
  expectFavourite(true);

  Ended last = run({"uninstall", "--dir", apps + "/Halvik.app"});
  ASSERT_EQ(last.status, 0) << last.said;
  expectGone();
}

TEST_F(GnomeShellE2E, AnUpdateWithANewIconShowsTheNewIcon) {
  ASSERT_EQ(run({"install"}).status, 0);
  expectKnown(apps + "/Halvik.app");
  const std::string before = shell->evalUntil(kIconColour, "", 0);

  // A setup bundle whose app draws a plain red icon.
  const std::string setup = top->path() + "/Other/HalvikSetup.app";
  makeDirs(top->path() + "/Other");
  fs::copy(buildDir() + "/HalvikSetup.app", setup, fs::copy_options::recursive);
  const std::string resources = setup + "/Contents/SharedSupport/Halvik.app/Contents/Resources";
  for (const auto& f : fs::directory_iterator(resources))
    if (f.path().stem() == "AppIcon") fs::remove(f.path());
  GdkPixbuf* red = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 256, 256);
  gdk_pixbuf_fill(red, 0xff0000ff);
  ASSERT_TRUE(gdk_pixbuf_save(red, (resources + "/AppIcon.png").c_str(), "png", nullptr, nullptr));
  g_object_unref(red);
  // The payload's seal is made again over the new icon, as the build makes it.
  ASSERT_EQ(std::system(("'" + buildDir() + "/halvik-seal' '" + setup +
                         "/Contents/SharedSupport/Halvik.app'").c_str()),
            0);

  Ended updated = run({"install"}, setup + "/Contents/MacOS/halvik-setup");
  ASSERT_EQ(updated.status, 0) << updated.said;
  EXPECT_NE(before, quoted("255,0,0"));
  EXPECT_EQ(shell->evalUntil(kIconColour, quoted("255,0,0"), kSeen), quoted("255,0,0"));
  expectKnown(apps + "/Halvik.app");
  expectFavourite(true);

  Ended removed = run({"uninstall"});
  ASSERT_EQ(removed.status, 0) << removed.said;
  expectGone();
}

}  // namespace

TEST_F(GnomeShellE2E, TheSetupWindowIsItsOwnAppNamedInTheTopBar) {
  // The window as a person starts it: seen, focusable, on the shell's XWayland.
  RunOptions o;
  o.apps = apps;
  o.home = home;
  o.env = shell->environment();
  o.env["HV_SETUP_TEST_DIR"] = apps;
  o.env["HV_SETUP_TEST_SEEN"] = "1";
  o.walk = "window.webkit.messageHandlers.hv.postMessage({id: 0, op: 'log', args: ['ready']});";
  SetupRun window(std::move(o));
  ASSERT_TRUE(window.started());
  ASSERT_TRUE(window.waitForWalk("ready", kRun)) << window.err();
  // The overview a fresh shell opens with hides the top bar's app menu.
  std::string error;
  ASSERT_TRUE(shell->eval("imports.ui.main.overview.hide(), true", &error)) << error;
  // The shell's own answers: the window's class, title and app (a window no launcher entry
  // claims is an app of its own, named by its class), the app the tracker says has the
  // focus, and the name the top bar shows for it. The icon the shell draws for such an
  // app is the window's own (_NET_WM_ICON, which window_look_e2e_test reads); the shell
  // keeps it as a picture its JavaScript can't reach.
  const std::string seen =
      "(() => { const w = global.get_window_actors().map(a => a.meta_window)"
      ".find(w => w.get_wm_class() == 'Halvik Setup'); if (!w) return 'no window'; "
      "const t = imports.gi.Shell.WindowTracker.get_default(); const a = t.get_window_app(w); "
      "if (!a) return 'no app'; if (!w.has_focus()) w.activate(global.get_current_time()); "
      "const m = imports.ui.main.panel.statusArea.appMenu; "
      "return [w.get_title(), a.get_name(), t.focus_app == a ? 'focused' : 'not focused', "
      "m && m.visible ? m._label.text : 'no app menu'].join('|'); })()";
  const std::string want = quoted("Halvik Setup|Halvik Setup|focused|Halvik Setup");
  EXPECT_EQ(shell->evalUntil(seen, want, kSeen), want);
}
