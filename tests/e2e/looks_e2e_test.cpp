// Light and dark in the real program: the pages take the look the desktop prefers (GTK's
// settings, or the desktop portal's colour scheme on a bus of the test's own), as the page
// itself computes it, and change with the portal while the window is open. Then every
// screen of the pages is driven to and captured in both looks, as pictures kept in
// build/snaps/ (named screen-look.png) for whoever reviews the look.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/desktop_session.h"
#include "support/e2e.h"
#include "support/portal.h"
#include "support/testing.h"

using namespace hv::testing;
namespace fs = std::filesystem;

namespace {

constexpr double kRun = 120;  // seconds a whole walk may take on a busy machine

// What every walk starts with: `log` reports, `snap` captures the page as
// "<screen>-<look>", `until` waits for the page, and `report` says the look in force as
// the page computes it.
const std::string kFrame = R"JS(
  const hv = window.webkit.messageHandlers.hv;
  const send = (op, ...args) => hv.postMessage({id: 0, op: op, args: args});
  const log = (text) => send('log', String(text));
  const later = (ms) => new Promise((r) => setTimeout(r, ms));
  const body = document.body;
  const $ = (id) => document.getElementById(id);
  const until = (test) => new Promise((resolve) => {
    const look = () => test() ? resolve() : setTimeout(look, 30);
    look();
  });
  // A picture is taken once the page has settled: its transitions ended (they run slowly
  // in a window nobody sees), and the next step waits for the picture to be taken.
  const settled = () => Promise.race([
    Promise.all(document.getAnimations().map((a) => a.finished.catch(() => null))),
    later(3000),
  ]);
  const snap = async (name, pause = 650) => {
    await later(150);
    await settled();
    send('snap', name + '-' + document.documentElement.dataset.look);
    await later(pause);
  };
  const lookNow = () => 'look ' + document.documentElement.dataset.look + ' ' +
      getComputedStyle(body).backgroundColor + ' prefers-dark ' +
      matchMedia('(prefers-color-scheme: dark)').matches;
)JS";

std::string walkOf(const std::string& body) {
  return "(async () => {\n" + kFrame + "try {\n" + body +
         "\n} catch (e) { log('FAIL ' + e); }\nsend('quit');\n})();\n";
}

// The relative luminance of a CSS colour "rgb(r, g, b)", 0 to 1; nothing for other text.
std::optional<double> luminance(const std::string& css) {
  static const std::regex rgb(R"(rgba?\((\d+), (\d+), (\d+)(, [0-9.]+)?\))");
  std::smatch m;
  if (!std::regex_search(css, m, rgb)) return std::nullopt;
  auto lin = [](double c) {
    c /= 255;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(std::stod(m[1])) + 0.7152 * lin(std::stod(m[2])) +
         0.0722 * lin(std::stod(m[3]));
}

// The mean luminance of a picture, 0 to 1; nothing when it cannot be read.
std::optional<double> meanLuminance(const std::string& png) {
  GdkPixbuf* pix = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!pix) return std::nullopt;
  const int w = gdk_pixbuf_get_width(pix), h = gdk_pixbuf_get_height(pix);
  const int stride = gdk_pixbuf_get_rowstride(pix), n = gdk_pixbuf_get_n_channels(pix);
  const guchar* px = gdk_pixbuf_read_pixels(pix);
  double sum = 0;
  for (int y = 0; y < h; y += 2) {
    for (int x = 0; x < w; x += 2) {
      const guchar* p = px + y * stride + x * n;
      sum += (0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]) / 255;
    }
  }
  g_object_unref(pix);
  return sum / (((h + 1) / 2) * ((w + 1) / 2));
}

class LooksE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus.ready()) << "dbus-daemon did not start a private bus";
    apps = scratch / "Applications";
    makeDirs(apps);
  }

  // The GTK settings file of the run's home.
  void gtkSettings(const std::string& lines) {
    writeFile(home.path() + "/.config/gtk-3.0/settings.ini", "[Settings]\n" + lines + "\n");
  }

  RunOptions options(const std::string& walk, std::vector<std::string> args = {}) {
    RunOptions o;
    o.apps = apps;
    o.home = home.path();
    o.walk = walkOf(walk);
    o.args = std::move(args);
    o.env["HV_SETUP_TEST_DIR"] = apps;
    // The test's own bus: a portal there is the test's, and no other one is seen.
    o.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    o.env["GTK_THEME"] = std::nullopt;
    for (const auto& [k, v] : extra) o.env[k] = v;
    return o;
  }

  // Runs to the end and answers the walk lines.
  std::vector<std::string> run(const std::string& walk, std::vector<std::string> args = {}) {
    SetupRun setup(options(walk, std::move(args)));
    EXPECT_TRUE(setup.started());
    std::optional<int> status = setup.wait(kRun);
    said = "";
    for (const std::string& line : setup.walk()) said += "\n  " + line;
    EXPECT_EQ(status, 0) << "walk lines:" << said << "\nerrors:\n" << setup.err();
    for (const std::string& line : setup.walk()) EXPECT_NE(line.rfind("FAIL", 0), 0u) << line;
    return setup.walk();
  }

  static std::optional<std::string> lineAfter(const std::vector<std::string>& walk,
                                              const std::string& prefix) {
    for (const std::string& l : walk)
      if (l.rfind(prefix, 0) == 0) return l.substr(prefix.size());
    return std::nullopt;
  }

  // The page's own view of a run's look: data-look and its background as computed agree
  // with `look`, and the engine's prefers-color-scheme is `engineDark` (by default, the
  // same as the look).
  void expectLook(const std::string& line, const std::string& look,
                  std::optional<bool> engineDark = std::nullopt) {
    EXPECT_EQ(line.rfind("look " + look + " ", 0), 0u) << line << said;
    std::optional<double> l = luminance(line);
    ASSERT_TRUE(l) << line;
    if (look == "dark") {
      EXPECT_LT(*l, 0.05) << "the background is not dark: " << line;
    } else {
      EXPECT_GT(*l, 0.8) << "the background is not light: " << line;
    }
    const bool dark = engineDark.value_or(look == "dark");
    EXPECT_NE(line.find(std::string("prefers-dark ") + (dark ? "true" : "false")),
              std::string::npos)
        << "the engine's preferred colour scheme disagrees: " << line;
  }

  PrivateBus bus;
  TempDir scratch, home;
  std::string apps, said;
  std::map<std::string, std::optional<std::string>> extra;
};

TEST_F(LooksE2E, ThePagesTakeTheLookTheDesktopPrefers) {
  struct Case {
    std::string name;
    std::optional<uint32_t> portal;
    std::string settings;           // lines of settings.ini, or none
    std::optional<std::string> gtkTheme;
    std::string look, reason;
    // The engine's own preferred colour scheme, where it cannot follow the look: GTK_THEME's
    // variant outranks the program's dark-theme preference inside GTK, and the engine
    // takes it from there. The pages do not ask the engine, so they still follow the look.
    std::optional<bool> engineDark = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"nothing said", std::nullopt, "", std::nullopt, "light",
       "the desktop states no preference for dark"},
      {"GTK_THEME with its dark variant", std::nullopt, "", "Adwaita:dark", "dark",
       "the GTK theme \u201CAdwaita:dark\u201D is dark"},
      {"GTK's dark-theme preference", std::nullopt, "gtk-application-prefer-dark-theme=1",
       std::nullopt, "dark", "GTK's dark-theme preference is on"},
      {"a dark theme in the settings", std::nullopt, "gtk-theme-name=Adwaita-dark", std::nullopt,
       "dark", "the GTK theme \u201CAdwaita-dark\u201D is dark"},
      {"the portal prefers dark", 1u, "", std::nullopt, "dark",
       "the desktop portal's colour scheme prefers dark"},
      {"the portal prefers light over a dark theme", 2u, "", "Adwaita:dark", "light",
       "the desktop portal's colour scheme prefers light", true},
      {"the portal prefers light over GTK's preference", 2u, "gtk-application-prefer-dark-theme=1",
       std::nullopt, "light", "the desktop portal's colour scheme prefers light"},
      {"the portal has no preference", 0u, "gtk-application-prefer-dark-theme=1", std::nullopt,
       "dark", "GTK's dark-theme preference is on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home.path() + "/.config/gtk-3.0");
    if (!c.settings.empty()) gtkSettings(c.settings);
    extra.clear();
    if (c.gtkTheme) extra["GTK_THEME"] = *c.gtkTheme;
    std::unique_ptr<TestPortal> portal;
    if (c.portal) {
      portal = std::make_unique<TestPortal>(bus.address(), *c.portal);
      ASSERT_TRUE(portal->ready()) << "the test portal did not get its name";
    }
    std::vector<std::string> walk = run("log(lookNow());");
    EXPECT_EQ(lineAfter(walk, "the pages take the "), c.look + " look: " + c.reason) << said;
    std::optional<std::string> seen = lineAfter(walk, "look ");
    ASSERT_TRUE(seen) << said;
    expectLook("look " + *seen, c.look, c.engineDark);
  }
}

// The desktop changes its mind while the window is open: the portal's SettingChanged
// switches the page at once, both ways.
TEST_F(LooksE2E, APortalChangeWhileOpenSwitchesThePage) {
  TestPortal portal(bus.address(), 2);
  ASSERT_TRUE(portal.ready()) << "the test portal did not get its name";
  SetupRun setup(options(R"JS(
    let last = '';
    let changes = 0;
    while (changes < 3) {
      const now = lookNow();
      if (now !== last) {
        log(now);
        if (last) changes += 1;
        last = now;
      }
      await later(40);
    }
  )JS"));
  ASSERT_TRUE(setup.started());
  auto waitLook = [&](const std::string& look, size_t count) {
    const bool came = waitUntil(
        [&] {
          setup.read(0.05);
          return std::count_if(setup.walk().begin(), setup.walk().end(), [&](const std::string& l) {
                   return l.rfind("look " + look + " ", 0) == 0;
                 }) >= static_cast<long>(count);
        },
        60);
    std::string lines;
    for (const std::string& l : setup.walk()) lines += "\n  " + l;
    EXPECT_TRUE(came) << "waited for the page to show the " << look << " look" << lines
                      << "\nerrors:\n" << setup.err();
    return came;
  };
  ASSERT_TRUE(waitLook("light", 1));
  portal.set(1);
  ASSERT_TRUE(waitLook("dark", 1));
  // "No preference" hands the decision back to GTK, which says nothing here: light.
  portal.set(0);
  ASSERT_TRUE(waitLook("light", 2));
  portal.set(1);
  ASSERT_TRUE(waitLook("dark", 2));
  EXPECT_EQ(setup.wait(kRun), 0) << setup.err();

  std::vector<std::string> looks, turns;
  for (const std::string& l : setup.walk()) {
    if (l.rfind("look ", 0) == 0) looks.push_back(l);
    if (l.rfind("the pages change to the ", 0) == 0) turns.push_back(l);
  }
  ASSERT_EQ(looks.size(), 4u);
  expectLook(looks[0], "light");
  expectLook(looks[1], "dark");
  expectLook(looks[2], "light");
  expectLook(looks[3], "dark");
  EXPECT_EQ(turns, (std::vector<std::string>{
                       "the pages change to the dark look: the desktop portal's colour scheme "
                       "prefers dark",
                       "the pages change to the light look: the desktop states no preference "
                       "for dark",
                       "the pages change to the dark look: the desktop portal's colour scheme "
                       "prefers dark"}));
}

// No portal on the bus, as in a fresh GNOME session where nothing has started one yet:
// GNOME's own colour-scheme setting gives the look at start and changes it while the
// window is open. The setting lives in the run's own settings store (the keyfile in its
// home that every run gets; dconf's service would write the account's), changed from
// outside with the gsettings tool as a settings panel would.
TEST_F(LooksE2E, WithoutAPortalGnomesSettingGivesTheLookAndChangesIt) {
  const std::string config = home.path() + "/.config";
  auto gsettings = [&](const std::string& value) {
    return runTool({"env", "GSETTINGS_BACKEND=keyfile", "HOME=" + home.path(),
                    "XDG_CONFIG_HOME=" + config, "gsettings", "set",
                    "org.gnome.desktop.interface", "color-scheme", value});
  };
  if (runTool({"gsettings", "writable", "org.gnome.desktop.interface", "color-scheme"}) != 0)
    GTEST_SKIP() << "no schema org.gnome.desktop.interface with color-scheme "
                    "(gsettings-desktop-schemas) or no gsettings tool";
  ASSERT_EQ(gsettings("prefer-dark"), 0) << "dconf did not take the setting";
  extra["XDG_CONFIG_HOME"] = config;
  extra["GSETTINGS_BACKEND"] = "keyfile";
  SetupRun setup(options(R"JS(
    let last = '';
    let changes = 0;
    while (changes < 3) {
      const now = lookNow();
      if (now !== last) {
        log(now);
        if (last) changes += 1;
        last = now;
      }
      await later(40);
    }
  )JS"));
  ASSERT_TRUE(setup.started());
  auto waitLook = [&](const std::string& look, long count) {
    const bool came = waitUntil(
        [&] {
          setup.read(0.05);
          return std::count_if(setup.walk().begin(), setup.walk().end(), [&](const std::string& l) {
                   return l.rfind("look " + look + " ", 0) == 0;
                 }) >= count;
        },
        60);
    std::string lines;
    for (const std::string& l : setup.walk()) lines += "\n  " + l;
    EXPECT_TRUE(came) << "waited for the page to show the " << look << " look" << lines
                      << "\nerrors:\n" << setup.err();
    return came;
  };
  ASSERT_TRUE(waitLook("dark", 1));
  EXPECT_EQ(lineAfter(setup.walk(), "the pages take the "),
            "dark look: GNOME's colour-scheme setting prefers dark");
  ASSERT_EQ(gsettings("prefer-light"), 0);
  ASSERT_TRUE(waitLook("light", 1));
  ASSERT_EQ(gsettings("prefer-dark"), 0);
  ASSERT_TRUE(waitLook("dark", 2));
  // "default" hands the decision on to GTK, which says nothing here: light.
  ASSERT_EQ(gsettings("default"), 0);
  ASSERT_TRUE(waitLook("light", 2));
  EXPECT_EQ(setup.wait(kRun), 0) << setup.err();

  std::vector<std::string> looks, turns;
  for (const std::string& l : setup.walk()) {
    if (l.rfind("look ", 0) == 0) looks.push_back(l);
    if (l.rfind("the pages change to the ", 0) == 0) turns.push_back(l);
  }
  ASSERT_EQ(looks.size(), 4u);
  expectLook(looks[0], "dark");
  expectLook(looks[1], "light");
  expectLook(looks[2], "dark");
  expectLook(looks[3], "light");
  EXPECT_EQ(turns, (std::vector<std::string>{
                       "the pages change to the light look: GNOME's colour-scheme setting "
                       "prefers light",
                       "the pages change to the dark look: GNOME's colour-scheme setting "
                       "prefers dark",
                       "the pages change to the light look: the desktop states no preference "
                       "for dark"}));
}

// ---- pictures of every screen, in both looks ------------------------------------------------

class Snaps : public LooksE2E {
 protected:
  // A copy tool that makes the staged copy in steps with pauses between, so that the page
  // stays on its copying screen (before the cancel point, then past it) long enough to be
  // looked at. It is called as the copy tool is: -aT -- SOURCE DESTINATION.
  std::string slowCopy() {
    const std::string tool = scratch / "slow-cp";
    writeFile(tool,
              "#!/bin/sh\n"
              "src=\"$3\"; dst=\"$4\"\n"
              "mkdir -p \"$dst/Contents/MacOS\"\n"
              "head -c 12000 \"$src/Contents/MacOS/Halvik\" > \"$dst/Contents/MacOS/Halvik\"\n"
              "sleep 5\n"
              "cp \"$src/Contents/MacOS/Halvik\" \"$dst/Contents/MacOS/Halvik\"\n"
              "sleep 4\n"
              "exec /bin/cp \"$@\"\n");
    ::chmod(tool.c_str(), 0755);
    return tool;
  }
  std::string failingCopy() {
    const std::string tool = scratch / "failing-cp";
    writeFile(tool, "#!/bin/sh\nexit 1\n");
    ::chmod(tool.c_str(), 0755);
    return tool;
  }
  void installSample() {
    fs::remove_all(apps + "/Halvik.app");
    ASSERT_EQ(std::system(("cp -a '" + sampleApp() + "' '" + apps + "/Halvik.app'").c_str()), 0);
  }
  // Every screen of both modes, in the look the run's desktop prefers.
  void snapAll(const std::string& shots) {
    extra.clear();
    extra["HV_SETUP_SHOTS"] = shots;

    // The page outside Halvik Setup, shown in a frame over the whole page; the frame
    // follows the engine's preferred colour scheme. Then a copy that fails.
    extra["HV_SETUP_TEST_COPY"] = failingCopy();
    run(R"JS(
      const frame = document.createElement('iframe');
      frame.src = 'index.html';
      frame.style.cssText = 'position:fixed;inset:0;width:100%;height:100%;border:0;z-index:100';
      body.appendChild(frame);
      await until(() => frame.contentDocument && frame.contentDocument.body &&
                        frame.contentDocument.body.dataset.screen === 'unavailable');
      await snap('unavailable');
      frame.remove();
      await until(() => body.dataset.info === 'loaded');
      $('install-button').click();
      await until(() => body.dataset.screen === 'failed');
      await snap('install-failed');
    )JS");

    // An install: ready, copying, "Stop installing?", past the cancel point, done.
    extra["HV_SETUP_TEST_COPY"] = slowCopy();
    run(R"JS(
      await until(() => body.dataset.info === 'loaded');
      await snap('install-ready');
      $('install-button').click();
      await until(() => body.dataset.phase === 'unpack');
      await snap('install-working');
      $('close-key').click();
      await until(() => $('stop-dialog').open);
      await snap('install-stop');
      $('stop-no-button').click();
      await until(() => body.dataset.phase === 'place');
      $('close-key').click();
      await until(() => $('note-dialog').open);
      await snap('install-almost-done');
      $('note-ok-button').click();
      await until(() => ['done', 'failed'].includes(body.dataset.screen));
      await snap('install-done');
    )JS");
    extra.erase("HV_SETUP_TEST_COPY");

    // Halvik asks a question before it quits; the install is stopped from there.
    installSample();
    {
      std::unique_ptr<Child> app = startApp(apps + "/Halvik.app", true);
      run(R"JS(
        await until(() => body.dataset.info === 'loaded');
        $('install-button').click();
        await until(() => body.dataset.screen === 'asking');
        await snap('install-asking');
        $('ask-cancel-button').click();
        await until(() => body.dataset.screen === 'ready' && $('ready-note').textContent);
        await snap('install-stopped');
      )JS");
    }

    // An uninstall: ready, Halvik's question, removing, done.
    installSample();
    {
      std::unique_ptr<Child> app = startApp(apps + "/Halvik.app", true);
      SetupRun setup(options(R"JS(
        await until(() => body.dataset.info === 'loaded');
        await snap('uninstall-ready');
        $('remove-button').click();
        await until(() => body.dataset.screen === 'asking');
        await snap('uninstall-asking');
        log('asking');
        await until(() => ['links', 'clean'].includes(body.dataset.phase));
        await snap('uninstall-working', 0);
        await until(() => ['done', 'failed'].includes(body.dataset.screen));
        await snap('uninstall-done');
      )JS",
                             {"--mode", "uninstall", "--dir", apps + "/Halvik.app"}));
      EXPECT_TRUE(setup.waitForWalk("asking", kRun)) << setup.err();
      // The question is answered the way a person might: by ending the app.
      app->kill();
      EXPECT_EQ(setup.wait(kRun), 0) << setup.err();
    }

    // An uninstall that cannot find the app: what it is given is a link to one.
    fs::remove_all(apps + "/Halvik.app");
    makeDirs(apps + "/Elsewhere");
    ASSERT_EQ(std::system(("cp -a '" + sampleApp() + "' '" + apps + "/Elsewhere/'").c_str()), 0);
    fs::create_symlink(apps + "/Elsewhere/Halvik.app", apps + "/Halvik.app");
    run(R"JS(
      await until(() => body.dataset.info === 'loaded');
      $('remove-button').click();
      await until(() => body.dataset.screen === 'failed');
      await snap('uninstall-failed');
    )JS",
        {"--mode", "uninstall", "--dir", apps + "/Halvik.app"});
    fs::remove(apps + "/Halvik.app");
    fs::remove_all(apps + "/Elsewhere");
  }
};

TEST_F(Snaps, EveryScreenInBothLooks) {
  const std::string shots = buildDir() + "/snaps";
  fs::remove_all(shots);
  makeDirs(shots);
  fs::remove_all(home.path() + "/.config/gtk-3.0");
  snapAll(shots);
  gtkSettings("gtk-application-prefer-dark-theme=1");
  snapAll(shots);

  const std::vector<std::string> screens = {
      "unavailable",       "install-ready",   "install-working", "install-stop",
      "install-almost-done", "install-done",  "install-failed",  "install-asking",
      "install-stopped",   "uninstall-ready", "uninstall-asking", "uninstall-working",
      "uninstall-done",    "uninstall-failed"};
  for (const std::string look : {"light", "dark"}) {
    std::map<std::string, std::string> seen;  // picture bytes -> screen
    for (const std::string& screen : screens) {
      const std::string file = shots + "/" + screen + "-" + look + ".png";
      // A picture is written in the background; the run may end just before it lands.
      EXPECT_TRUE(waitUntil([&] { return fs::exists(file); }, 5)) << "no picture " << file;
      if (!fs::exists(file)) continue;
      EXPECT_EQ(pngSize(file), std::make_pair(1000, 660)) << file;
      std::optional<double> mean = meanLuminance(file);
      ASSERT_TRUE(mean) << file;
      // Dialogs darken the page behind them a little; the look still shows.
      if (look == "dark") {
        EXPECT_LT(*mean, 0.2) << file << " is not in the dark look";
      } else {
        EXPECT_GT(*mean, 0.6) << file << " is not in the light look";
      }
      const std::string bytes = readFile(file);
      EXPECT_EQ(seen.count(bytes), 0u)
          << file << " shows the same as the picture of " << seen[bytes];
      seen[bytes] = screen;
    }
  }
}

}  // namespace
