// The window's own shadow on a real desktop (openbox on a private X server), with and
// without a compositor (picom, which draws no shadows itself). Under the compositor the
// window reaches beyond the rounded panel by a clear margin, where it draws the panel's
// shadow and takes no clicks; without one it is the panel alone, its corners cut; when
// the compositor comes or goes the window follows and the panel stays put. Pictures of
// the screen are kept in the build folder, under snaps/.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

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

namespace {

constexpr double kStart = 60;  // seconds a start may take on a busy machine
constexpr double kLook = 10;   // seconds the window manager and compositor have to catch up
constexpr int kWidth = 1000, kHeight = 660;
const std::string kSnaps = std::string(HV_BUILD_DIR) + "/snaps";

// Once the page has its full size on the screen (while the window is still hidden it
// may have none yet) and has drawn at it, it takes a picture of itself and says so.
const char* const kWalk = R"JS((() => {
  const hv = window.webkit.messageHandlers.hv;
  const send = (op, ...args) => hv.postMessage({id: 0, op: op, args: args});
  const whenLaidOut = () => {
    if (window.innerWidth !== 1000 || window.innerHeight !== 660) return setTimeout(whenLaidOut, 50);
    requestAnimationFrame(() => requestAnimationFrame(() => {
      send('snap', 'page');
      send('log', 'ready');
    }));
  };
  whenLaidOut();
})();)JS";

// The program's window as a person sees it, with the page's picture of itself.
struct Shown {
  std::unique_ptr<SetupRun> run;
  XWin win;
  Picture page;
};

// The share of the panel's pixels on the screen that are the page's own, corners left out.
double pageShare(const ScreenSnap& snap, const Box& panel, const Picture& page) {
  int same = 0, all = 0;
  for (int y = 12; y < panel.height - 12; y += 5)
    for (int x = 12; x < panel.width - 12; x += 5) {
      ++all;
      same += near(snap.at(panel.x + x, panel.y + y), page.at(x, y), 6);
    }
  return all ? static_cast<double>(same) / all : 0;
}

// Along a line going out from the middle of one side of the panel: the lightness right
// beside the panel, a third and two thirds of the way across the margin, at the window's
// edge, and beyond the window.
struct Side {
  const char* name;
  int dx, dy;  // the outward direction
};
const Side kSides[] = {{"left", -1, 0}, {"right", 1, 0}, {"top", 0, -1}, {"bottom", 0, 1}};

struct Fade {
  double beside, third, twoThirds, edge, beyond;
  // Dark beside the panel, lighter outward, and gone by the window's edge.
  bool shadow() const {
    return beside < third && third < twoThirds && twoThirds <= beyond && beyond - beside >= 25 &&
           std::abs(edge - beyond) <= 3;
  }
};

Fade fadeOn(const ScreenSnap& snap, const Box& panel, int margin, const Side& s) {
  // The first pixel outside the panel on this side, at its middle.
  const int x0 = s.dx < 0 ? panel.x - 1 : s.dx > 0 ? panel.x + panel.width : panel.x + panel.width / 2;
  const int y0 = s.dy < 0 ? panel.y - 1 : s.dy > 0 ? panel.y + panel.height : panel.y + panel.height / 2;
  auto at = [&](int d) { return snap.lightness(x0 + s.dx * d, y0 + s.dy * d); };
  return Fade{at(0), at(margin / 3), at(2 * margin / 3), at(margin - 1), at(margin + 30)};
}

bool shadowShows(const ScreenSnap& snap, const Box& panel, int margin) {
  for (const Side& s : kSides)
    if (!fadeOn(snap, panel, margin, s).shadow()) return false;
  return true;
}

void expectShadow(const ScreenSnap& snap, const Box& panel, int margin) {
  for (const Side& s : kSides) {
    Fade f = fadeOn(snap, panel, margin, s);
    EXPECT_TRUE(f.shadow()) << "no shadow fading outward on the " << s.name << " side: beside "
                            << f.beside << ", a third out " << f.third << ", two thirds out "
                            << f.twoThirds << ", at the window's edge " << f.edge << ", beyond "
                            << f.beyond;
  }
}

const std::string kDrawn = "window shadow drawn: a compositor shows the clear margin round the panel";
const std::string kSkipped = "window shadow skipped: no compositor; the window is the panel alone";

// The walk line `line` has come `n` times.
bool saidTimes(SetupRun& run, const std::string& line, int n) {
  return waitUntil([&] {
    run.read(0.05);
    return std::count(run.walk().begin(), run.walk().end(), line) >= n;
  }, kLook);
}

class WindowLook : public ::testing::Test {
 protected:
  static void start(bool compositor) {
    // A window that goes while it is looked at is no failure of this process.
    XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
    DesktopSession::Options o;
    o.compositor = compositor;
    desktop = std::make_unique<DesktopSession>(o);
  }
  static void TearDownTestSuite() { desktop.reset(); }

  void SetUp() override {
    ASSERT_TRUE(desktop->ready()) << desktop->why();
    apps = scratch / "Applications";
    makeDirs(apps);
  }

  // Starts the program with the pointer on the screen's middle and waits for the window
  // and the page's picture of itself. `env`: more variables for the program.
  std::optional<Shown> show(const std::map<std::string, std::optional<std::string>>& env = {},
                            const std::vector<std::string>& args = {},
                            const std::string& title = "Halvik Setup") {
    EXPECT_EQ(runTool({"xdotool", "mousemove", "960", "540"}), 0);
    RunOptions o;
    o.apps = apps;
    o.home = home.path();
    o.walk = kWalk;
    o.shots = scratch / "shots";
    makeDirs(*o.shots);
    // The picture of an earlier run in this test is not this run's.
    std::filesystem::remove(*o.shots + "/page.png");
    o.env["HV_SETUP_TEST_DIR"] = apps;
    o.env["HV_SETUP_TEST_SEEN"] = "1";
    for (const auto& [k, v] : env) o.env[k] = v;
    o.args = args;
    Shown s;
    s.run = std::make_unique<SetupRun>(o);
    if (!s.run->waitForWalk("ready", kStart)) {
      ADD_FAILURE() << "the page never ran: " << s.run->err();
      return std::nullopt;
    }
    std::optional<XWin> win;
    if (!waitUntil([&] { return (win = windowTitled(s.run->pid(), title)).has_value(); }, kLook)) {
      ADD_FAILURE() << "the window was never shown";
      return std::nullopt;
    }
    s.win = *win;
    std::optional<Picture> page;
    if (!waitUntil([&] { return (page = readPng(*o.shots + "/page.png")).has_value(); }, kStart)) {
      ADD_FAILURE() << "the page took no picture of itself";
      return std::nullopt;
    }
    s.page = std::move(*page);
    EXPECT_EQ(s.page.width, kWidth);
    EXPECT_EQ(s.page.height, kHeight);
    return s;
  }

  // A picture of the screen once the panel shows the page and, when `margin` is given,
  // the compositor shows the shadow in it; kept as `name`.png.
  std::optional<ScreenSnap> snapOnceDrawn(const Box& panel, const Picture& page,
                                          const std::string& name,
                                          std::optional<int> margin = std::nullopt) {
    std::optional<ScreenSnap> snap;
    waitUntil([&] {
      return (snap = ScreenSnap::take()) && pageShare(*snap, panel, page) > 0.97 &&
             (!margin || shadowShows(*snap, panel, *margin));
    }, kLook);
    if (!snap) {
      ADD_FAILURE() << "no picture of the screen";
      return snap;
    }
    EXPECT_TRUE(snap->save(kSnaps + "/" + name + ".png"));
    EXPECT_GT(pageShare(*snap, panel, page), 0.97) << "the panel does not show the page";
    return snap;
  }

  static std::unique_ptr<DesktopSession> desktop;
  TempDir scratch, home;
  std::string apps;
};
std::unique_ptr<DesktopSession> WindowLook::desktop;

// A plain coloured window over the whole screen at the bottom of the stack, as a desktop's
// background is: what shows through wherever the setup window is clear. It lives as long
// as this object (its connection holds it).
class Backdrop {
 public:
  static constexpr uint32_t kColour = 0x28a05a;  // a green neither look's page has

  Backdrop() {
    if (!d_) return;
    const int screen = DefaultScreen(d_);
    w_ = XCreateSimpleWindow(d_, RootWindow(d_, screen), 0, 0, DisplayWidth(d_, screen),
                             DisplayHeight(d_, screen), 0, 0, kColour);
    Atom type = XInternAtom(d_, "_NET_WM_WINDOW_TYPE", False);
    Atom desk = XInternAtom(d_, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
    XChangeProperty(d_, w_, type, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&desk), 1);
    XMapWindow(d_, w_);
    XSync(d_, False);
  }
  ~Backdrop() {
    if (d_) XCloseDisplay(d_);
  }
  Backdrop(const Backdrop&) = delete;
  Backdrop& operator=(const Backdrop&) = delete;
  bool ready() const { return d_ && w_; }

  // Whether `colour` is the backdrop, darkened by at most `most` (a shadow over it).
  static bool under(uint32_t colour, double most) {
    auto ch = [](uint32_t c, int shift) { return static_cast<double>((c >> shift) & 0xff); };
    const double k = ch(colour, 8) / ch(kColour, 8);
    if (k < 1 - most || k > 1.03) return false;
    for (int shift : {16, 8, 0})
      if (std::abs(ch(colour, shift) - k * ch(kColour, shift)) > 6) return false;
    return true;
  }

 private:
  Display* d_ = XOpenDisplay(nullptr);
  Window w_ = 0;
};

std::string hex(uint32_t colour) {
  char text[16];
  std::snprintf(text, sizeof text, "#%06x", colour & 0xffffff);
  return text;
}

class UnderACompositor : public WindowLook {
 protected:
  static void SetUpTestSuite() { start(true); }
};

class WithoutACompositor : public WindowLook {
 protected:
  static void SetUpTestSuite() { start(false); }
};

TEST_F(UnderACompositor, TheWindowDrawsAShadowRoundThePanelAndTakesClicksOnlyOnThePanel) {
  std::optional<Shown> shown = show();
  ASSERT_TRUE(shown);
  const XWin& win = shown->win;
  EXPECT_TRUE(saidTimes(*shown->run, kDrawn, 1));
  EXPECT_EQ(std::count(shown->run->walk().begin(), shown->run->walk().end(), kSkipped), 0);

  // Where the window takes the pointer is the panel, a margin in from each edge.
  std::vector<Box> input = inputShape(win.id);
  std::optional<Box> inner = extentOf(input);
  ASSERT_TRUE(inner);
  const int margin = inner->x;
  EXPECT_GT(margin, 8) << "no room for a shadow";
  EXPECT_EQ(*inner, (Box{margin, margin, kWidth, kHeight}));
  long area = 0;
  for (const Box& b : input) area += static_cast<long>(b.width) * b.height;
  EXPECT_EQ(area, static_cast<long>(kWidth) * kHeight) << "the input shape is not the whole panel";
  EXPECT_EQ(win.width, kWidth + 2 * margin);
  EXPECT_EQ(win.height, kHeight + 2 * margin);
  // Not cut to an outline: the margin is drawn.
  EXPECT_EQ(extentOf(boundingShape(win.id)), (Box{0, 0, win.width, win.height}));

  // The panel is what is centred on the monitor under the pointer.
  const Box panel = *panelOf(win);
  EXPECT_NEAR(panel.x + kWidth / 2, 960, 2);
  EXPECT_NEAR(panel.y + kHeight / 2, 540, 2);

  // The window list gives the panel's bounds, as the window a person sees.
  std::optional<nlohmann::json> list = hv::platform::world().windowList();
  ASSERT_TRUE(list);
  bool listed = false;
  for (const nlohmann::json& w : *list) {
    if (w["kCGWindowNumber"] != win.id) continue;
    listed = true;
    EXPECT_EQ(w["kCGWindowBounds"]["X"], panel.x);
    EXPECT_EQ(w["kCGWindowBounds"]["Y"], panel.y);
    EXPECT_EQ(w["kCGWindowBounds"]["Width"], kWidth);
    EXPECT_EQ(w["kCGWindowBounds"]["Height"], kHeight);
  }
  EXPECT_TRUE(listed) << "the window is not in the window list";

  // On the screen: the page inside the panel, and round it a shadow that fades outward.
  std::optional<ScreenSnap> snap = snapOnceDrawn(panel, shown->page, "window-shadow", margin);
  ASSERT_TRUE(snap);
  expectShadow(*snap, panel, margin);

  // A press on the shadow goes to what is below; one on the panel to the window.
  EXPECT_TRUE(takesPointerAt(win.id, panel.x + kWidth / 2, panel.y + kHeight / 2));
  EXPECT_TRUE(takesPointerAt(win.id, panel.x + 1, panel.y + kHeight / 2));
  EXPECT_FALSE(takesPointerAt(win.id, panel.x - 2, panel.y + kHeight / 2));
  EXPECT_FALSE(takesPointerAt(win.id, panel.x + kWidth / 2, panel.y - margin / 2));
  EXPECT_FALSE(takesPointerAt(win.id, win.x + win.width - 1, win.y + win.height - 1));
}

// The panel's corners are round on the screen: at each corner of the panel's box the
// screen shows what is behind the window (the backdrop, under the panel's shadow), not the
// page, in both looks; a little further in, the page.
TEST_F(UnderACompositor, TheCornersShowWhatIsBehindTheWindowInBothLooks) {
  Backdrop backdrop;
  ASSERT_TRUE(backdrop.ready()) << "no backdrop window";
  struct Look {
    const char* name;
    std::optional<std::string> theme;
  };
  for (const Look& look : {Look{"light", std::nullopt}, Look{"dark", "Adwaita:dark"}}) {
    SCOPED_TRACE(look.name);
    std::optional<Shown> shown = show({{"GTK_THEME", look.theme}});
    ASSERT_TRUE(shown);
    ASSERT_NE(std::find(shown->run->walk().begin(), shown->run->walk().end(),
                        std::string("the pages take the ") + look.name + " look: " +
                            (look.theme ? "the GTK theme \u201CAdwaita:dark\u201D is dark"
                                        : "the desktop states no preference for dark")),
              shown->run->walk().end())
        << "the window did not open in the " << look.name << " look";
    std::optional<Box> panel = panelOf(shown->win);
    ASSERT_TRUE(panel);
    const int margin = panel->x - shown->win.x;
    std::optional<ScreenSnap> snap = snapOnceDrawn(
        *panel, shown->page, std::string("window-corners-") + look.name, margin);
    ASSERT_TRUE(snap);
    // Where the corners are: (x, y) of each, and the way into the panel from there.
    struct Corner {
      const char* name;
      int x, y, dx, dy;
    };
    const Box& p = *panel;
    const Corner corners[] = {{"top left", p.x, p.y, 1, 1},
                              {"top right", p.x + p.width - 1, p.y, -1, 1},
                              {"bottom left", p.x, p.y + p.height - 1, 1, -1},
                              {"bottom right", p.x + p.width - 1, p.y + p.height - 1, -1, -1}};
    for (const Corner& c : corners) {
      // The pixels of the box's corner that the rounded edge leaves wholly outside.
      for (auto [ix, iy] : {std::pair{0, 0}, std::pair{1, 0}, std::pair{0, 1}, std::pair{1, 1}}) {
        const uint32_t seen = snap->at(c.x + c.dx * ix, c.y + c.dy * iy);
        EXPECT_TRUE(Backdrop::under(seen, 0.45))
            << c.name << " corner, pixel " << ix << "," << iy << " in: " << hex(seen)
            << " is not the backdrop " << hex(Backdrop::kColour) << " under a shadow";
      }
      // Past the curve, the page itself.
      const int in = 8;
      const uint32_t page = shown->page.at(c.dx > 0 ? in : p.width - 1 - in,
                                           c.dy > 0 ? in : p.height - 1 - in);
      EXPECT_TRUE(near(snap->at(c.x + c.dx * in, c.y + c.dy * in), page, 8))
          << c.name << " corner: the page does not reach round the curve";
    }
  }
}

// One icon of a window's _NET_WM_ICON: its size and pixels (0xAARRGGBB, not premultiplied).
struct WindowIcon {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
};

std::vector<WindowIcon> iconsOf(unsigned long window) {
  std::vector<WindowIcon> icons;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return icons;
  Atom got;
  int format;
  unsigned long count = 0, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, window, XInternAtom(d, "_NET_WM_ICON", False), 0, 1 << 22, False,
                         XA_CARDINAL, &got, &format, &count, &after, &data) == Success &&
      data && format == 32) {
    // Xlib hands 32-bit items over as longs.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long at = 0; at + 2 <= count;) {
      WindowIcon icon{static_cast<int>(items[at]), static_cast<int>(items[at + 1]), {}};
      const unsigned long n = static_cast<unsigned long>(icon.width) * icon.height;
      at += 2;
      if (icon.width <= 0 || icon.height <= 0 || at + n > count) break;
      for (unsigned long i = 0; i < n; ++i) icon.pixels.push_back(static_cast<uint32_t>(items[at + i]));
      at += n;
      icons.push_back(std::move(icon));
    }
  }
  if (data) XFree(data);
  XCloseDisplay(d);
  return icons;
}

// A text property of a window as UTF-8 (_NET_WM_NAME, _GTK_APPLICATION_ID); empty when none.
std::string utf8Property(unsigned long window, const char* name) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return "";
  Atom got;
  int format;
  unsigned long count = 0, after;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, window, XInternAtom(d, name, False), 0, 1024, False,
                         XInternAtom(d, "UTF8_STRING", False), &got, &format, &count, &after,
                         &data) == Success &&
      data && format == 8)
    out.assign(reinterpret_cast<char*>(data), count);
  if (data) XFree(data);
  XCloseDisplay(d);
  return out;
}

// The desktop's view of the window: a window-list or top bar that matches it to no launcher
// entry names it by its class and pictures it by its icon. The class is "Halvik Setup" in
// both modes, the title the mode's; the icon comes at every size GNOME picks from, each
// drawn from the bundle's picture at that size.
TEST_F(UnderACompositor, TheDesktopNamesTheWindowHalvikSetupAndHasItsIconAtEverySize) {
  struct Mode {
    std::vector<std::string> args;
    std::string title;
  };
  for (const Mode& mode : {Mode{{}, "Halvik Setup"},
                           Mode{{"--mode", "uninstall", "--dir", "APPS"}, "Halvik Uninstall"}}) {
    SCOPED_TRACE(mode.title);
    std::vector<std::string> args = mode.args;
    for (std::string& a : args)
      if (a == "APPS") a = apps + "/Halvik.app";
    if (!args.empty())
      ASSERT_EQ(std::system(("cp -a '" + sampleApp() + "' '" + apps + "/Halvik.app'").c_str()), 0);
    std::optional<Shown> shown = show({}, args, mode.title);
    ASSERT_TRUE(shown);
    const unsigned long id = shown->win.id;

    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    XClassHint hint{};
    ASSERT_TRUE(XGetClassHint(d, id, &hint)) << "the window has no class";
    const std::string instance = hint.res_name ? hint.res_name : "";
    const std::string klass = hint.res_class ? hint.res_class : "";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    XCloseDisplay(d);
    EXPECT_EQ(klass, "Halvik Setup");
    EXPECT_FALSE(instance.empty());
    EXPECT_EQ(utf8Property(id, "_NET_WM_NAME"), mode.title);

    std::vector<WindowIcon> icons;
    // It may come a moment after the window: it is drawn while the window is made.
    EXPECT_TRUE(waitUntil([&] { return (icons = iconsOf(id)).size() >= 7; }, kLook))
        << "the window has " << icons.size() << " icons";
    std::vector<int> sizes;
    for (const WindowIcon& i : icons) {
      EXPECT_EQ(i.width, i.height);
      sizes.push_back(i.width);
    }
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
    // Each is the bundle's picture drawn at its size.
    const std::string svg = std::string(HV_BUILD_DIR) + "/HalvikSetup.app/Contents/Resources/ui/icon.svg";
    for (const WindowIcon& icon : icons) {
      GdkPixbuf* want = gdk_pixbuf_new_from_file_at_size(svg.c_str(), icon.width, icon.height, nullptr);
      ASSERT_TRUE(want) << "the test could not draw " << svg;
      ASSERT_EQ(gdk_pixbuf_get_width(want), icon.width);
      const int stride = gdk_pixbuf_get_rowstride(want), n = gdk_pixbuf_get_n_channels(want);
      const guchar* px = gdk_pixbuf_read_pixels(want);
      int off = 0, opaque = 0;
      for (int y = 0; y < icon.height; ++y)
        for (int x = 0; x < icon.width; ++x) {
          const guchar* p = px + y * stride + x * n;
          const uint32_t seen = icon.pixels[static_cast<size_t>(y) * icon.width + x];
          const int alpha = n == 4 ? p[3] : 255;
          opaque += alpha == 255;
          const int channels[4] = {p[0], p[1], p[2], alpha};
          const int shifts[4] = {16, 8, 0, 24};
          for (int c = 0; c < 4; ++c)
            if (std::abs(static_cast<int>((seen >> shifts[c]) & 0xff) - channels[c]) > 2 &&
                (c == 3 || alpha > 8)) {
              ++off;
              break;
            }
        }
      g_object_unref(want);
      EXPECT_EQ(off, 0) << icon.width << " px: " << off << " pixels differ from the picture";
      EXPECT_GT(opaque, icon.width * icon.height / 2) << icon.width << " px: mostly clear";
    }
  }
}

TEST_F(WithoutACompositor, TheWindowIsThePanelAloneAndTakesTheShadowWhenACompositorComes) {
  std::optional<Shown> shown = show();
  ASSERT_TRUE(shown);
  const XWin& win = shown->win;
  ASSERT_FALSE(DesktopSession::compositorRuns());
  EXPECT_TRUE(saidTimes(*shown->run, kSkipped, 1));

  // No margin: the window is the panel, centred, taking the pointer all over.
  EXPECT_EQ(win.width, kWidth);
  EXPECT_EQ(win.height, kHeight);
  EXPECT_EQ(extentOf(inputShape(win.id)), (Box{0, 0, kWidth, kHeight}));
  EXPECT_NEAR(win.x + kWidth / 2, 960, 2);
  EXPECT_NEAR(win.y + kHeight / 2, 540, 2);
  // Its outline is the rounded panel: the corners are cut, nothing else is.
  std::vector<Box> outline = boundingShape(win.id);
  struct Point {
    int x, y;
    bool in;
  };
  const Point points[] = {{0, 0, false},          {1, 1, false},          {kWidth - 1, 0, false},
                          {0, kHeight - 1, false}, {kWidth - 2, kHeight - 2, false},
                          {kWidth / 2, 0, true},  {0, kHeight / 2, true}, {kWidth - 1, kHeight / 2, true},
                          {kWidth / 2, kHeight - 1, true}, {4, 4, true},   {kWidth / 2, kHeight / 2, true}};
  for (const Point& p : points) EXPECT_EQ(inside(outline, p.x, p.y), p.in) << p.x << "," << p.y;

  const Box panel{win.x, win.y, kWidth, kHeight};
  ASSERT_TRUE(snapOnceDrawn(panel, shown->page, "window-plain"));

  // A compositor comes: the window grows a shadow round the panel, which stays put.
  ASSERT_TRUE(desktop->startCompositor()) << "picom did not start";
  std::optional<XWin> now;
  std::optional<Box> inner;
  EXPECT_TRUE(waitUntil([&] {
    now = windowTitled(shown->run->pid(), "Halvik Setup");
    inner = now ? extentOf(inputShape(now->id)) : std::nullopt;
    return now && inner && inner->x > 0 && now->width == kWidth + 2 * inner->x &&
           now->x + inner->x == panel.x && now->y + inner->y == panel.y;
  }, kLook)) << "the window did not take a margin round the panel where it was";
  EXPECT_TRUE(saidTimes(*shown->run, kDrawn, 1));
  if (now && inner && inner->x > 0) {
    std::optional<ScreenSnap> snap = snapOnceDrawn(panel, shown->page, "window-shadow-later", inner->x);
    if (snap) expectShadow(*snap, panel, inner->x);
  }

  // It goes again: the window is the panel alone, where it was.
  ASSERT_TRUE(desktop->endCompositor()) << "picom did not end";
  EXPECT_TRUE(waitUntil([&] {
    now = windowTitled(shown->run->pid(), "Halvik Setup");
    return now && now->width == kWidth && now->height == kHeight && now->x == panel.x &&
           now->y == panel.y && extentOf(inputShape(now->id)) == (Box{0, 0, kWidth, kHeight});
  }, kLook)) << "the window did not go back to the panel alone: it is "
              << (now ? std::to_string(now->width) + "x" + std::to_string(now->height) + " at " +
                            std::to_string(now->x) + "," + std::to_string(now->y)
                      : std::string("gone"))
              << ", the panel was at " << panel.x << "," << panel.y;
  EXPECT_TRUE(saidTimes(*shown->run, kSkipped, 2));
}

}  // namespace
