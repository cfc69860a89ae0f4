// The program as a whole: start-up, the window, the failure alert and quitting, run as
// a child process in test mode under the X server the tests are given.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "main/bridge/desktop.h"
#include "main/constants.h"
#include "main/setup.h"
#include "platform/desktop/setup_window.h"
#include "platform/gtk/window.h"
#include "support/child.h"
#include "support/e2e.h"
#include "support/recording_page.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using namespace hv::testing;

namespace {

constexpr double kStart = 90;  // seconds a start may take on a busy machine

// The start of every walk script: a way to post to the native side directly.
const std::string kSend =
    "const hv = window.webkit.messageHandlers.hv;\n"
    "const send = (op, ...args) => hv.postMessage({id: 0, op: op, args: args});\n";

std::string builtBundle() { return std::string(HV_BUILD_DIR) + "/HalvikSetup.app"; }

// A copy of the built bundle at `to`.
void copyBundle(const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy(builtBundle(), to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

bool waitForFile(const std::string& path, double seconds) {
  return waitUntil(
      [&] {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
      },
      seconds);
}

// The first viewable dialog of the run, waiting up to `seconds`; nothing once the program ended.
std::optional<XWin> waitForDialog(SetupRun& run, double seconds) {
  std::optional<XWin> d;
  waitUntil([&] { return (d = dialogOf(run.pid())) || !run.running(); }, seconds);
  return d;
}

// The viewable window with this title, waiting up to five seconds for it.
std::optional<XWin> waitForWindow(pid_t pid, const std::string& title) {
  std::optional<XWin> win;
  waitUntil([&] { return bool(win = windowTitled(pid, title)); }, 5);
  return win;
}

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apps = scratch / "Applications";
    makeDirs(apps);
  }
  RunOptions options() {
    RunOptions o;
    o.apps = apps;
    o.env["HV_SETUP_TEST_DIR"] = apps;
    return o;
  }
  TempDir scratch;
  std::string apps;
};

TEST_F(ShellTest, PageLoadsWalkRunsAndSnapWritesAPictureOfThePage) {
  RunOptions o = options();
  std::string shots = scratch / "shots";
  makeDirs(shots);
  o.shots = shots;
  o.walk = kSend + "send('log', 'ready ' + location.href); send('snap', 'ready');";
  SetupRun run(o);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.waitForWalk("ready ", kStart)) << run.err();
  EXPECT_EQ(run.walkAfter("ready "), "halvik-setup://app/index.html?mode=install");

  ASSERT_TRUE(waitForFile(shots + "/ready.png", 30));
  // The file may still be being written: its header tells the size once it is there.
  std::optional<std::pair<int, int>> size;
  waitUntil([&] { return bool(size = pngSize(shots + "/ready.png")); }, 5);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->first, 1000);
  EXPECT_EQ(size->second, 660);

  // An outside request to end goes the way of Quit: idle, so the program ends at once.
  ::kill(run.pid(), SIGTERM);
  EXPECT_EQ(run.wait(30), 0);
}

TEST_F(ShellTest, QuitFromTheWalkEndsWithStatusZero) {
  RunOptions o = options();
  o.walk = kSend + "send('log', 'leaving'); send('quit');";
  SetupRun run(o);
  ASSERT_TRUE(run.started());
  EXPECT_EQ(run.wait(kStart), 0) << run.err();
  // The look the pages take, said when the window is made, then the walk's own line.
  ASSERT_EQ(run.walk().size(), 2u) << run.err();
  EXPECT_EQ(run.walk()[0].rfind("the pages take the ", 0), 0u) << run.walk()[0];
  EXPECT_EQ(run.walk()[1], "leaving");
}

// The main menu's keys: Quit ends an idle program at once; Close asks the page, whose
// close key ends an idle program through the "win" operation.
struct KeyCase {
  const char* name;
  char letter;
};

class MenuKeyTest : public ShellTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(MenuKeyTest, KeyEndsAnIdleProgram) {
  RunOptions o = options();
  o.walk = kSend + "send('log', 'ready');";
  SetupRun run(o);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.waitForWalk("ready", kStart)) << run.err();
  std::optional<XWin> win = waitForWindow(run.pid(), "Halvik Setup");
  ASSERT_TRUE(win);
  // Without Ctrl the letter is only typing: the program goes on.
  ASSERT_TRUE(sendKey(win->id, GetParam().letter, false));
  EXPECT_FALSE(run.wait(1.5));
  ASSERT_TRUE(sendKey(win->id, GetParam().letter, true));
  EXPECT_EQ(run.wait(30), 0) << run.err();
}

INSTANTIATE_TEST_SUITE_P(Keys, MenuKeyTest,
                         ::testing::Values(KeyCase{"quit", 'q'}, KeyCase{"close", 'w'}),
                         [](const auto& info) { return std::string(info.param.name); });

// Quit, Close and Hide act on the program, so their keys work in each of its windows:
// the failure alert and the folder chooser as well as the setup window.
struct DialogKeyCase {
  const char* name;
  bool chooser;  // the folder chooser, over an idle setup window; else the failure alert
  char letter;
  bool ends;  // the program ends; else the dialog is iconified and the program goes on
};

const DialogKeyCase kDialogKeys[] = {
    {"alertQuit", false, 'q', true},   {"alertClose", false, 'w', true},
    {"alertHide", false, 'h', false},  {"chooserQuit", true, 'q', true},
    {"chooserClose", true, 'w', true}, {"chooserHide", true, 'h', false},
};

class DialogKeyTest : public ShellTest, public ::testing::WithParamInterface<DialogKeyCase> {};

TEST_P(DialogKeyTest, KeyWorksInTheDialog) {
  const DialogKeyCase& c = GetParam();
  RunOptions o = options();
  if (c.chooser) {
    o.walk = kSend + "hv.postMessage({id: 1, op: 'pickFolder', args: ['']});";
  } else {
    o.args = {"--mode", "uninstall"};  // no folder: the alert, and nothing else
  }
  SetupRun run(o);
  ASSERT_TRUE(run.started());
  std::optional<XWin> dialog = waitForDialog(run, kStart);
  ASSERT_TRUE(dialog) << run.err();
  IconifyWatch watch;
  ASSERT_TRUE(sendKey(dialog->id, c.letter, true));
  if (c.ends) {
    EXPECT_EQ(run.wait(30), 0) << run.err();
  } else {
    EXPECT_TRUE(watch.asked(dialog->id, 10)) << "no request to iconify the dialog";
    EXPECT_TRUE(run.running());
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, DialogKeyTest, ::testing::ValuesIn(kDialogKeys),
                         [](const auto& info) { return std::string(info.param.name); });

// The one widget named `name` inside `top`, or nullptr.
GtkWidget* widgetNamed(GtkWidget* top, const char* name) {
  if (g_strcmp0(gtk_widget_get_name(top), name) == 0) return top;
  if (!GTK_IS_CONTAINER(top)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(top));
  GtkWidget* found = nullptr;
  for (GList* l = children; l && !found; l = l->next)
    found = widgetNamed(GTK_WIDGET(l->data), name);
  g_list_free(children);
  return found;
}

// The folder chooser that is open in this process, or nullptr.
GtkFileChooser* openChooser() {
  GList* all = gtk_window_list_toplevels();
  GtkFileChooser* found = nullptr;
  for (GList* l = all; l && !found; l = l->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      found = GTK_FILE_CHOOSER(l->data);
  g_list_free(all);
  return found;
}

// Runs the main loop until `ready` holds, for at most `seconds`.
bool loopUntil(const std::function<bool()>& ready, double seconds) {
  return waitUntil(
      [&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return ready();
      },
      seconds);
}

// Chooses `folder` in the chooser and presses its confirming button.
void chooseIn(GtkFileChooser* chooser, const std::string& folder) {
  ASSERT_TRUE(gtk_file_chooser_select_filename(chooser, folder.c_str()));
  ASSERT_TRUE(loopUntil(
      [&] {
        gchar* now = gtk_file_chooser_get_filename(chooser);
        bool there = now && folder == now;
        g_free(now);
        return there;
      },
      20))
      << "the chooser never had " << folder << " chosen";
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  loopUntil([] { return false; }, 0.3);
}

// A folder whose path is not UTF-8 could only reach the page with replacement characters
// in it, naming another folder: the chooser refuses it, says why and stays open, and the
// folder chosen next is the one reply.
TEST_F(ShellTest, TheChooserRefusesAFolderItCannotNameToThePageAndStaysOpen) {
  ASSERT_TRUE(gtkReady());
  const std::string bad = apps + "/Hal\xffvik", good = apps + "/Good";
  makeDirs(bad);
  makeDirs(good);
  startAs({"HalvikSetup"}, {{"HV_SETUP_TEST_APPS", apps}, {"HV_SETUP_WALK", std::nullopt}});
  // The window program's own chooser, as it puts it in place at its start.
  const hv::Desktop saved = hv::desktop();
  hv::desktop().chooseFolder = hv::chooseFolder;
  hv::Setup setup;
  auto* page = new RecordingPage;
  setup.web.reset(page);
  setup.pick(7, apps);
  GtkFileChooser* chooser = nullptr;
  ASSERT_TRUE(loopUntil([&] { return (chooser = openChooser()) != nullptr; }, 10));

  chooseIn(chooser, bad);
  EXPECT_TRUE(page->messages().empty());
  ASSERT_EQ(openChooser(), chooser) << "the chooser closed on a folder it cannot name";
  GtkWidget* refusal = widgetNamed(GTK_WIDGET(chooser), "refusal");
  ASSERT_TRUE(refusal);
  EXPECT_TRUE(gtk_widget_get_visible(refusal));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(refusal)),
               "The name of that folder, or of a folder it\u2019s in, can\u2019t be read, so "
               "Halvik can\u2019t be placed there. Choose another folder.");

  chooseIn(chooser, good);
  EXPECT_EQ(openChooser(), nullptr);
  const nlohmann::json reply = {{"t", "r"}, {"id", 7}, {"v", good}};
  EXPECT_EQ(page->messages(), std::vector<nlohmann::json>(1, reply));
  hv::desktop() = saved;
}

struct ModeCase {
  const char* name;
  bool uninstall;
  const char* title;
  const char* start;
};

class ModeTest : public ShellTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeTest, WindowIsTheRightSizeInvisibleClickThroughAndNeverFocused) {
  const ModeCase& c = GetParam();
  RunOptions o = options();
  if (c.uninstall) {
    std::string installed = apps + "/Halvik.app";
    makeBundle(installed, hv::appId);
    o.args = {"--mode", "uninstall", "--dir", installed};
  }
  o.walk = kSend + "send('log', 'ready ' + location.href);";
  SetupRun run(o);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.waitForWalk("ready ", kStart)) << run.err();
  EXPECT_EQ(run.walkAfter("ready "), std::string("halvik-setup://app/index.html?mode=") + c.start);

  // The first finished load revealed the window.
  std::optional<XWin> win = waitForWindow(run.pid(), c.title);
  ASSERT_TRUE(win) << "no window titled " << c.title;
  EXPECT_EQ(win->width, 1000);
  EXPECT_EQ(win->height, 660);
  ASSERT_TRUE(win->opacity);
  EXPECT_EQ(*win->opacity, 0.0);
  if (!windowManagerRuns()) {
    // Placed by the program alone: centred on the screen.
    int sw = 0, sh = 0;
    screenSize(&sw, &sh);
    EXPECT_EQ(win->x, sw / 2 - 500);
    EXPECT_EQ(win->y, sh / 2 - 330);
  }
  EXPECT_FALSE(takesPointerAt(win->id, win->x + 500, win->y + 330));
  EXPECT_NE(focusedWindow(), win->id);

  ::kill(run.pid(), SIGTERM);
  EXPECT_EQ(run.wait(30), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeTest,
                         ::testing::Values(ModeCase{"install", false, "Halvik Setup", "install"},
                                           ModeCase{"uninstall", true, "Halvik Uninstall",
                                                    "uninstall"}),
                         [](const auto& info) { return std::string(info.param.name); });

// What a bundle copy has in place of its payload folder.
enum class Payload { kept, missing, file, linkToFile, danglingLink };

// What stands at the lock's name instead of a lock file the setup can take.
enum class LockInTheWay { none, link, pipe };

struct AlertCase {
  const char* name;
  bool uninstall;   // uninstall mode without a folder
  Payload payload;  // anything but kept: a bundle copy with its Halvik.app spoiled
  const char* message;  // with the lock in the way: what is said of the lock file
  LockInTheWay lock = LockInTheWay::none;
};

const char* const kIncomplete = "This copy of Halvik Setup is incomplete.";
const AlertCase kAlerts[] = {
    {"uninstallWithoutFolder", true, Payload::kept, "Halvik couldn\u2019t be found on this Mac."},
    {"installWithoutPayload", false, Payload::missing, kIncomplete},
    {"installWithAFileForPayload", false, Payload::file, kIncomplete},
    {"installWithALinkToAFileForPayload", false, Payload::linkToFile, kIncomplete},
    {"installWithADanglingLinkForPayload", false, Payload::danglingLink, kIncomplete},
    // The lock fails closed: the alert names the file and what to do, and no download
    // would mend that.
    {"installWithALinkForTheLock", false, Payload::kept, "is a link", LockInTheWay::link},
    {"installWithAPipeForTheLock", false, Payload::kept, "is a pipe", LockInTheWay::pipe},
};

// The lock file's path under the scratch Applications folder `apps`, with `how` standing
// there; answers that path.
std::string lockInTheWay(const std::string& apps, LockInTheWay how) {
  const std::string caches = apps + "/.library/Caches";
  makeDirs(caches);
  const std::string at = caches + "/" + hv::appId + ".setup-window";
  fs::remove(at);
  if (how == LockInTheWay::link) fs::create_symlink(apps + "/nowhere", at);
  if (how == LockInTheWay::pipe) EXPECT_EQ(::mkfifo(at.c_str(), 0600), 0);
  return at;
}

// A copy of the built bundle at `to` whose payload is spoiled as `how` says.
void spoiledBundle(const std::string& to, Payload how) {
  copyBundle(to);
  const std::string payload = to + "/Contents/SharedSupport/Halvik.app";
  fs::remove_all(payload);
  switch (how) {
    case Payload::file:
      writeFile(payload, "not a folder");
      break;
    case Payload::linkToFile:
      writeFile(to + "/Contents/SharedSupport/Halvik.txt", "not a folder");
      fs::create_symlink("Halvik.txt", payload);
      break;
    case Payload::danglingLink:
      fs::create_symlink("Nowhere.app", payload);
      break;
    default:
      break;
  }
}

class AlertTest : public ShellTest, public ::testing::WithParamInterface<AlertCase> {};

TEST_P(AlertTest, AlertWaitsForAnAnswerThenTheProgramEnds) {
  const AlertCase& c = GetParam();
  RunOptions o = options();
  if (c.uninstall) o.args = {"--mode", "uninstall"};
  if (c.payload != Payload::kept) {
    std::string copy = scratch / "elsewhere/HalvikSetup.app";
    spoiledBundle(copy, c.payload);
    o.program = copy + "/Contents/MacOS/HalvikSetup";
  }
  o.walk = kSend + "send('log', 'a page ran');";
  if (c.lock != LockInTheWay::none) lockInTheWay(apps, c.lock);
  SetupRun run(o);
  ASSERT_TRUE(run.started());
  std::optional<XWin> alert = waitForDialog(run, kStart);
  ASSERT_TRUE(alert) << run.err();
  // Unattended like the window: invisible, and the program waits for the answer.
  ASSERT_TRUE(alert->opacity);
  EXPECT_EQ(*alert->opacity, 0.0);
  EXPECT_FALSE(
      takesPointerAt(alert->id, alert->x + alert->width / 2, alert->y + alert->height / 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(run.running());
  EXPECT_FALSE(windowTitled(run.pid(), "Halvik Setup"));
  EXPECT_FALSE(windowTitled(run.pid(), "Halvik Uninstall"));

  ASSERT_TRUE(askToClose(alert->id));
  EXPECT_EQ(run.wait(30), 0);
  // No page was ever loaded.
  EXPECT_TRUE(run.walk().empty());
}

// The same alerts in this process, where their texts can be read off the dialog.
TEST_P(AlertTest, AlertSaysWhatIsWrongAndWhereToGetHalvik) {
  const AlertCase& c = GetParam();
  ASSERT_TRUE(gtkReady());
  std::string bundleAt = builtBundle();
  if (c.payload != Payload::kept) {
    bundleAt = scratch / "elsewhere/HalvikSetup.app";
    spoiledBundle(bundleAt, c.payload);
  }
  std::vector<std::string> argv = {"HalvikSetup"};
  if (c.uninstall) argv = {"HalvikSetup", "--mode", "uninstall"};
  startAs(argv, {{"HV_SETUP_TEST_APPS", apps}, {"HV_SETUP_WALK", std::nullopt}}, bundleAt);
  std::string message = c.message, secondary = "Download Halvik again from " + hv::webDomain + ".";
  if (c.lock != LockInTheWay::none) {
    message = "Halvik Setup can\u2019t make sure it is the only one running: its lock file " +
              lockInTheWay(apps, c.lock) + " " + c.message + "; remove it and try again.";
    secondary = "";
  }

  struct Seen {
    std::string text, secondary;
    int alerts = 0;
  } seen;
  guint watch = g_timeout_add(
      50,
      +[](gpointer data) -> gboolean {
        auto* s = static_cast<Seen*>(data);
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next) {
          if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data)))
            continue;
          gchar *text = nullptr, *secondary = nullptr;
          g_object_get(l->data, "text", &text, "secondary-text", &secondary, nullptr);
          s->text = text ? text : "";
          s->secondary = secondary ? secondary : "";
          g_free(text);
          g_free(secondary);
          ++s->alerts;
          gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_OK);
        }
        g_list_free(all);
        return G_SOURCE_CONTINUE;
      },
      &seen);

  {
    hv::Setup setup;
    int ended = 0;
    setup.onTerminate = [&] { ++ended; };
    setup.applicationDidFinishLaunching();
    g_source_remove(watch);
    EXPECT_EQ(seen.alerts, 1);
    EXPECT_EQ(seen.text, message);
    EXPECT_EQ(seen.secondary, secondary);
    EXPECT_EQ(ended, 1);
    // Nothing else was built.
    EXPECT_FALSE(setup.win);
    EXPECT_FALSE(setup.web);
  }
}

INSTANTIATE_TEST_SUITE_P(Alerts, AlertTest, ::testing::ValuesIn(kAlerts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShellTest, MissingResourcesFolderStopsBeforeAnythingWithOneLine) {
  std::string copy = scratch / "broken/HalvikSetup.app";
  copyBundle(copy);
  fs::remove_all(copy + "/Contents/Resources");
  RunOptions o = options();
  o.program = copy + "/Contents/MacOS/HalvikSetup";
  SetupRun run(o);
  ASSERT_TRUE(run.started());
  std::optional<int> status = run.wait(30);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_EQ(run.err(), "HalvikSetup: the setup bundle has no Resources folder (" + copy +
                           "/Contents/Resources)\n");
  // It stopped before the start-up sequence: not even the lock was taken.
  EXPECT_FALSE(fs::exists(apps + "/.library/Caches/" + hv::appId + ".setup-window"));
}

TEST_F(ShellTest, RelocatedBundleServesItsOwnPagesAndPayload) {
  std::string copy = scratch / "Some Place/Halvik Setup Copy.app";
  copyBundle(copy);
  // Another app in its shared-support folder: the copy must use that one.
  std::string payload = copy + "/Contents/SharedSupport/Halvik.app";
  fs::remove_all(payload);
  makeBundle(payload, hv::appId);
  std::string plist = readFile(payload + "/Contents/Info.plist");
  plist.replace(plist.find("</dict>"), 7,
                "\t<key>CFBundleShortVersionString</key>\n\t<string>9.8.7</string>\n</dict>");
  writeFile(payload + "/Contents/Info.plist", plist);

  RunOptions o = options();
  o.program = copy + "/Contents/MacOS/HalvikSetup";
  o.walk = kSend +
           "window.halvikSetup.info().then((i) => {"
           "  send('log', 'version ' + i.version); send('quit'); });";
  SetupRun run(o);
  ASSERT_TRUE(run.started());
  EXPECT_EQ(run.wait(kStart), 0) << run.err();
  EXPECT_EQ(run.walkAfter("version "), "9.8.7");
}

// What the window draws: a black panel whose rounded corners leave the window clear.
TEST(WindowLook, BlackPanelWithRoundedCorners) {
  ASSERT_TRUE(gtkReady());
  hv::platform::GtkSetupWindow win({0, 0, 1000, 660}, "Halvik Setup", true);
  win.showWithoutFocus();
  while (gtk_events_pending()) gtk_main_iteration();
  GtkWidget* w = GTK_WIDGET(win.window());
  ASSERT_EQ(gtk_widget_get_allocated_width(w), 1000);
  ASSERT_EQ(gtk_widget_get_allocated_height(w), 660);

  // The layout runs on the frame clock, which the pending events say nothing of: a resize
  // queued meanwhile (a focus or style change) leaves the window needing an allocation,
  // and GTK then draws nothing at all. Giving it the allocation it has settles that.
  GtkAllocation allocation;
  gtk_widget_get_allocation(w, &allocation);
  gtk_widget_size_allocate(w, &allocation);

  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1000, 660);
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(w, cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  auto pixel = [&](int x, int y) {
    return *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
  };
  struct Point {
    int x, y;
    uint32_t argb;
  };
  const Point points[] = {
      // Corners, outside the 10-point arcs: clear.
      {0, 0, 0},
      {1, 1, 0},
      {999, 0, 0},
      {0, 659, 0},
      {999, 659, 0},
      {998, 658, 0},
      // Edges away from the corners, and the middle: opaque black.
      {500, 0, 0xff000000},
      {0, 330, 0xff000000},
      {999, 330, 0xff000000},
      {500, 659, 0xff000000},
      {10, 10, 0xff000000},
      {500, 330, 0xff000000},
  };
  for (const Point& p : points) {
    EXPECT_EQ(pixel(p.x, p.y), p.argb) << "at " << p.x << "," << p.y;
  }
  cairo_surface_destroy(surface);
}

}  // namespace
