// The pages against WCAG 2.2 A and AA, in the real engine: axe-core (npm, pinned by ./x
// deps in build-deps/) is put into the page by the walk script and scans every screen
// and dialog of both modes, in the light and the dark look. axe leaves the contrast of
// text over a gradient to a person's review, and checks no control's edge at all, so the
// same walk measures those from the page's computed styles: text on every gradient
// stop (4.5:1, the buttons' hover and pressed colours included), and the edges and fills
// that make a control seen (3:1): the unchecked box, the title bar's keys, the bar's fill
// on its track.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/e2e.h"
#include "support/testing.h"

using namespace hv::testing;
namespace fs = std::filesystem;

namespace {

constexpr double kRun = 180;  // seconds a whole walk may take on a busy machine

const std::string kAxe = std::string(HV_SOURCE_DIR) + "/build-deps/node_modules/axe-core/axe.min.js";

// Scans the page as it stands in both looks: axe's violations, then the measured contrasts,
// each a walk line the test judges ("violation …", "contrast KIND RATIO WHERE").
const char* const kFrame = R"JS(
  const send = (op, ...args) => window.webkit.messageHandlers.hv.postMessage({id: 0, op, args});
  const log = (text) => send('log', String(text));
  const later = (ms) => new Promise((r) => setTimeout(r, ms));
  const body = document.body;
  const $ = (id) => document.getElementById(id);
  const until = (test) => new Promise((resolve) => {
    const look = () => test() ? resolve() : setTimeout(look, 30);
    look();
  });
  // Colours as they are measured: nothing in between while a look changes.
  const still = document.createElement('style');
  still.textContent = '*, *::before, *::after { transition: none !important; animation: none !important; }';
  document.head.appendChild(still);

  const probe = document.createElement('span');
  probe.hidden = true;
  document.body.appendChild(probe);
  const rgb = (css) => {
    probe.style.color = '';
    probe.style.color = css.trim();
    const m = getComputedStyle(probe).color.match(/rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?/);
    return m ? [+m[1], +m[2], +m[3], m[4] === undefined ? 1 : +m[4]] : null;
  };
  // A colour laid over another (for translucent fills).
  const over = (top, under) => top[3] >= 1 ? top : [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1);
  const lum = (c) => {
    const lin = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * lin(c[0]) + 0.7152 * lin(c[1]) + 0.0722 * lin(c[2]);
  };
  const ratio = (a, b) => {
    const x = lum(a), y = lum(b);
    return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
  };
  const stops = (image) => (image.match(/rgba?\([^)]*\)/g) || []).map(rgb);
  // The colour an element is drawn on: the first opaque background above it.
  const ground = (el) => {
    for (let e = el; e; e = e.parentElement) {
      const c = rgb(getComputedStyle(e).backgroundColor);
      if (c && c[3] > 0) return c[3] >= 1 ? c : over(c, ground(e.parentElement) || [255, 255, 255, 1]);
    }
    return rgb(getComputedStyle(document.documentElement).backgroundColor);
  };
  const where = (el) => el.id || el.className || el.tagName;
  const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';

  const contrasts = (tag) => {
    let worst;
    // Text on a gradient: every stop against the text's colour.
    for (const el of document.querySelectorAll('body *')) {
      if (!shown(el)) continue;
      const cs = getComputedStyle(el);
      if (!cs.backgroundImage.includes('gradient')) continue;
      const under = ground(el.parentElement);
      const s = stops(cs.backgroundImage).map((c) => over(c, under));
      if (el.classList.contains('progress-fill')) {
        const track = ground(el.parentElement);
        worst = Math.min(...s.map((c) => ratio(c, track)));
        log('contrast fill ' + worst.toFixed(2) + ' ' + tag + ' ' + where(el));
      } else if (el.textContent.trim()) {
        worst = Math.min(...s.map((c) => ratio(c, rgb(cs.color))));
        log('contrast text ' + worst.toFixed(2) + ' ' + tag + ' ' + where(el));
      }
    }
    // The filled buttons' other states (hovered, pressed), from the look's own colours.
    const root = getComputedStyle(document.documentElement);
    const onAccent = rgb(root.getPropertyValue('--on-accent'));
    for (const v of ['--accent-hi', '--accent', '--accent-hover', '--accent-lo',
                     '--danger-hi', '--danger', '--danger-hover', '--danger-lo']) {
      log('contrast text ' + ratio(rgb(root.getPropertyValue(v)), onAccent).toFixed(2) + ' ' + tag + ' ' + v);
    }
    // The edges that make a control seen.
    for (const box of document.querySelectorAll('.check input:not(:checked)')) {
      if (!shown(box)) continue;
      const edge = rgb(getComputedStyle(box).borderTopColor);
      log('contrast edge ' + ratio(edge, ground(box.parentElement)).toFixed(2) + ' ' + tag + ' ' + where(box));
    }
    for (const key of document.querySelectorAll('.tb-key')) {
      const disc = getComputedStyle(key, '::before');
      const edge = rgb(disc.borderTopColor);
      log('contrast edge ' + ratio(edge, ground(key)).toFixed(2) + ' ' + tag + ' ' + where(key));
    }
  };

  const scan = async (name) => {
    const first = document.documentElement.dataset.look;
    for (const look of ['light', 'dark']) {
      document.documentElement.dataset.look = look;
      await later(50);
      const tag = name + '-' + look;
      const result = await axe.run(document, {
        runOnly: {type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22a', 'wcag22aa']},
        resultTypes: ['violations'],
      });
      for (const v of result.violations) {
        for (const n of v.nodes) {
          log('violation ' + tag + ' ' + v.id + ' ' + n.target.join(' ') + ': ' +
              (n.failureSummary || '').replace(/\s+/g, ' '));
        }
      }
      contrasts(tag);
      log('scanned ' + tag);
    }
    document.documentElement.dataset.look = first;
  };
)JS";

class AxeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kAxe.c_str(), R_OK) != 0)
      GTEST_SKIP() << "axe-core is not installed in build-deps/ (./x deps installs it)";
    std::ifstream in(kAxe);
    std::stringstream all;
    all << in.rdbuf();
    axe = all.str();
    apps = scratch.path() + "/Applications";
    makeDirs(apps);
  }

  std::string walkOf(const std::string& body) {
    return axe + "\n;(async () => {\n" + kFrame + "try {\n" + body +
           "\n} catch (e) { log('FAIL ' + e); }\nsend('quit');\n})();\n";
  }

  // Runs a walk to its end and keeps its lines.
  void run(const std::string& walk, std::vector<std::string> args = {},
           std::map<std::string, std::optional<std::string>> env = {}) {
    RunOptions o;
    o.apps = apps;
    o.walk = walkOf(walk);
    o.args = std::move(args);
    o.env = std::move(env);
    if (!o.env.count("HV_SETUP_TEST_DIR")) o.env["HV_SETUP_TEST_DIR"] = apps;
    SetupRun setup(o);
    EXPECT_TRUE(setup.started());
    EXPECT_EQ(setup.wait(kRun), 0) << setup.err();
    for (const std::string& line : setup.walk()) {
      EXPECT_NE(line.rfind("FAIL", 0), 0u) << line;
      lines.push_back(line);
    }
  }

  std::string slowCopy() {
    const std::string tool = scratch.path() + "/slow-cp";
    writeFile(tool,
              "#!/bin/sh\n"
              "src=\"$3\"; dst=\"$4\"\n"
              "mkdir -p \"$dst/Contents/MacOS\"\n"
              "head -c 12000 \"$src/Contents/MacOS/Halvik\" > \"$dst/Contents/MacOS/Halvik\"\n"
              "sleep 6\n"
              "cp \"$src/Contents/MacOS/Halvik\" \"$dst/Contents/MacOS/Halvik\"\n"
              "sleep 6\n"
              "exec /bin/cp \"$@\"\n");
    ::chmod(tool.c_str(), 0755);
    return tool;
  }

  void installSample() {
    fs::remove_all(apps + "/Halvik.app");
    ASSERT_EQ(std::system(("cp -a '" + sampleApp() + "' '" + apps + "/Halvik.app'").c_str()), 0);
  }

  TempDir scratch;
  std::string apps, axe;
  std::vector<std::string> lines;
};

TEST_F(AxeE2E, EveryScreenAndDialogMeetsWcag22AAInBothLooks) {
  // Install: ready, copying, "Stop installing?", past the cancel point ("Almost done"), done.
  run(R"JS(
    await until(() => body.dataset.info === 'loaded');
    await scan('install-ready');
    $('install-button').click();
    await until(() => body.dataset.phase === 'unpack');
    await scan('install-working');
    $('close-key').click();
    await until(() => $('stop-dialog').open);
    await scan('install-stop');
    $('stop-no-button').click();
    await until(() => body.dataset.phase === 'place' || body.dataset.screen !== 'working');
    $('close-key').click();
    await until(() => $('note-dialog').open || body.dataset.screen === 'done');
    if ($('note-dialog').open) {
      await scan('install-note');
      $('note-ok-button').click();
    }
    await until(() => body.dataset.screen === 'done');
    await scan('install-done');
  )JS",
      {}, {{"HV_SETUP_TEST_COPY", slowCopy()}});

  // Refused: the folder offered is not an applications folder.
  const std::string elsewhere = scratch.path() + "/Elsewhere";
  makeDirs(elsewhere);
  run(R"JS(
    await until(() => body.dataset.info === 'loaded');
    $('install-button').click();
    await until(() => body.dataset.screen === 'failed');
    await scan('install-failed');
  )JS",
      {}, {{"HV_SETUP_TEST_DIR", elsewhere}});

  // Halvik asks a question before it quits: the asking screen, then the install stopped.
  installSample();
  {
    std::unique_ptr<Child> app = startApp(apps + "/Halvik.app", true);
    run(R"JS(
      await until(() => body.dataset.info === 'loaded');
      $('install-button').click();
      await until(() => body.dataset.screen === 'asking');
      await scan('install-asking');
      $('ask-cancel-button').click();
      await until(() => body.dataset.screen === 'ready' && $('ready-note').textContent);
      await scan('install-stopped');
    )JS");
  }

  // Uninstall: ready, then done.
  installSample();
  run(R"JS(
    await until(() => body.dataset.info === 'loaded');
    await scan('uninstall-ready');
    $('remove-button').click();
    await until(() => ['done', 'failed'].includes(body.dataset.screen));
    await scan('uninstall-' + body.dataset.screen);
  )JS",
      {"--mode", "uninstall", "--dir", apps + "/Halvik.app"});

  // Every state was scanned in both looks, and its contrasts measured.
  std::string all;
  for (const std::string& l : lines) all += "\n  " + l;
  for (const char* state : {"install-ready", "install-working", "install-stop", "install-done",
                            "install-failed", "install-asking", "install-stopped",
                            "uninstall-ready", "uninstall-done"})
    for (const char* look : {"light", "dark"})
      EXPECT_NE(all.find(std::string("scanned ") + state + "-" + look), std::string::npos)
          << state << " in the " << look << " look was never scanned:" << all;

  int measured = 0, fills = 0, edges = 0;
  for (const std::string& l : lines) {
    EXPECT_NE(l.rfind("violation ", 0), 0u) << l;
    std::istringstream in(l);
    std::string word, kind;
    double r = 0;
    if (!(in >> word >> kind >> r) || word != "contrast") continue;
    ++measured;
    if (kind == "text") EXPECT_GE(r, 4.5) << l;
    if (kind == "fill" || kind == "edge") EXPECT_GE(r, 3.0) << l;
    fills += kind == "fill";
    edges += kind == "edge";
  }
  // The measures were taken: the working screen's fill, the keys and the boxes among them.
  EXPECT_GT(measured, 100) << all;
  EXPECT_GE(fills, 2) << all;
  EXPECT_GT(edges, 20) << all;
}

}  // namespace
