// The window as a screen reader and a keyboard user meet it: the real program on a
// private X desktop with openbox and the accessibility bus, keys sent through XTEST
// (xdotool), and what assistive technology gets read through AT-SPI by a small pyatspi
// driver (tests/e2e/a11y/atspi_driver.py): the objects of every screen with their roles
// and names, and the events a screen reader acts on during a whole install.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/a11y_bus.h"
#include "support/child.h"
#include "support/desktop_session.h"
#include "support/e2e.h"
#include "support/testing.h"

using namespace hv::testing;
using nlohmann::json;

namespace {

constexpr double kStart = 60;  // seconds a start may take on a busy machine
constexpr double kLook = 15;   // seconds for what a key press sets off to show

const std::string kDriver = std::string(HV_SOURCE_DIR) + "/tests/e2e/a11y/atspi_driver.py";

// The page says each screen it comes to and, once the focus has settled there, what draws
// the focus ring: the focused element or the nearest element round it whose outline shows
// (the working screen's status is ringed by its block), "none" when nothing does.
const char* const kScript = R"JS((() => {
  const hv = window.webkit.messageHandlers.hv;
  const log = (t) => hv.postMessage({id: 0, op: 'log', args: [String(t)]});
  const ring = (screen) => setTimeout(() => {
    const focused = document.activeElement;
    for (let e = focused; e && e !== document.documentElement; e = e.parentElement) {
      const s = getComputedStyle(e);
      if (s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 2 &&
          s.outlineColor !== 'rgba(0, 0, 0, 0)')
        return log('ring ' + screen + ' drawn by ' + e.tagName.toLowerCase() + '.' + e.className);
    }
    log('ring ' + screen + ' none, focus on ' +
        (focused ? focused.tagName.toLowerCase() + '.' + focused.className : 'nothing'));
  }, 600);
  window.addEventListener('halvik-screen', (e) => {
    log('screen ' + e.detail.screen);
    ring(e.detail.screen);
  });
  log('screen ' + document.body.dataset.screen);
  ring(document.body.dataset.screen);
})();)JS";

// The walk line that says what drew the focus ring as `screen` came up.
std::string ringOf(SetupRun& run, const std::string& screen) {
  if (!run.waitForWalk("ring " + screen + " ", kLook)) return "never said";
  for (const std::string& l : run.walk())
    if (l.rfind("ring " + screen + " ", 0) == 0) return l.substr(6 + screen.size());
  return "never said";
}

std::shared_ptr<DesktopSession> desktop;
std::shared_ptr<AccessibilityBus> bus;

std::vector<json> jsonLines(const std::string& path) {
  std::vector<json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    json j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::string said(const std::vector<json>& items) {
  std::string out;
  for (const json& j : items) out += "\n  " + j.dump();
  return out;
}

// The showing objects of the program's windows, as the driver reads them.
std::vector<json> treeOf(pid_t pid, const std::string& scratch) {
  const std::string file = scratch + "/tree.jsonl";
  std::remove(file.c_str());
  Child driver({accessibilityPython(), kDriver, "tree", std::to_string(pid), file});
  int status = driver.wait(60);
  EXPECT_EQ(status, 0) << "the AT-SPI driver failed reading the tree";
  return jsonLines(file);
}

const json* find(const std::vector<json>& items, const std::string& role, const std::string& name) {
  for (const json& j : items)
    if (j.value("role", "") == role && j.value("name", "") == name) return &j;
  return nullptr;
}

bool has(const json& j, const std::string& state) {
  const json& s = j["states"];
  return std::find(s.begin(), s.end(), state) != s.end();
}

// The events a screen reader acts on, from a driver recording until stop().
class Recorder {
 public:
  Recorder(pid_t pid, std::string file) : file_(std::move(file)) {
    driver_ = std::make_unique<Child>(std::vector<std::string>{
        accessibilityPython(), kDriver, "record", std::to_string(pid), file_});
    listening_ = waitUntil(
        [&] {
          for (const json& j : jsonLines(file_))
            if (j.value("event", "") == "listening") return true;
          return false;
        },
        30);
  }
  bool listening() const { return listening_; }
  std::vector<json> events() const {
    std::vector<json> out;
    for (const json& j : jsonLines(file_))
      if (j.value("event", "") != "listening") out.push_back(j);
    return out;
  }
  void stop() {
    ::kill(driver_->pid(), SIGTERM);
    if (driver_->wait(10) < 0) driver_->kill();
  }
  ~Recorder() { stop(); }

 private:
  std::string file_;
  std::unique_ptr<Child> driver_;
  bool listening_ = false;
};

int xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runTool(argv);
}

// Keys, one at a time, with a pause for the page to take each.
void keys(const std::vector<std::string>& names) {
  for (const std::string& k : names)
    ASSERT_EQ(xdotool({"key", "--clearmodifiers", k, "sleep", "0.4"}), 0);
}

class A11yE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop = std::make_shared<DesktopSession>(DesktopSession::Options{true, false});
    if (desktop->ready()) bus = std::make_shared<AccessibilityBus>();
  }
  static void TearDownTestSuite() {
    bus.reset();
    desktop.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(desktop->ready()) << desktop->why();
    ASSERT_TRUE(bus && bus->ready()) << (bus ? bus->why() : "no desktop");
    apps = scratch.path() + "/Applications";
    makeDirs(apps);
  }

  // A copy tool that writes the app in even steps over some ten seconds, so that the
  // estimate of the time left settles as a real copy's does.
  std::string evenCopy() {
    const std::string tool = scratch.path() + "/even-cp";
    writeFile(tool,
              "#!/bin/sh\n"
              "src=\"$3\"; dst=\"$4\"; f=\"$src/Contents/MacOS/Halvik\"\n"
              "mkdir -p \"$dst/Contents/MacOS\"\n"
              "step=$(( $(stat -c %s \"$f\") / 20 + 1 ))\n"
              "for i in $(seq 0 19); do\n"
              "  dd if=\"$f\" of=\"$dst/Contents/MacOS/Halvik\" bs=$step skip=$i seek=$i count=1 "
              "conv=notrunc status=none\n"
              "  sleep 0.5\n"
              "done\n"
              "exec /bin/cp \"$@\"\n");
    ::chmod(tool.c_str(), 0755);
    return tool;
  }

  std::unique_ptr<SetupRun> start() {
    RunOptions o;
    o.apps = apps;
    o.walk = kScript;
    o.env["HV_SETUP_TEST_DIR"] = apps;
    o.env["HV_SETUP_TEST_SEEN"] = "1";
    o.env["HV_SETUP_TEST_COPY"] = evenCopy();
    o.env["NO_AT_BRIDGE"] = std::nullopt;
    auto run = std::make_unique<SetupRun>(o);
    EXPECT_TRUE(run->waitForWalk("screen ready", kStart)) << run->err();
    std::optional<XWin> win;
    EXPECT_TRUE(waitUntil(
        [&] { return (win = windowTitled(run->pid(), "Halvik Setup")).has_value(); }, kStart));
    if (win) EXPECT_EQ(xdotool({"windowactivate", "--sync", std::to_string(win->id)}), 0);
    return run;
  }

  TempDir scratch;
  std::string apps;
};

TEST_F(A11yE2E, AWholeInstallByKeyboardIsNamedFocusedAndHeard) {
  std::unique_ptr<SetupRun> run = start();
  const pid_t pid = run->pid();
  ASSERT_TRUE(waitUntil([&] { return !treeOf(pid, scratch.path()).empty(); }, kStart))
      << "the program never showed on the accessibility bus";

  // The ready screen: every control with its role and name, each a focus stop.
  std::vector<json> ready;
  ASSERT_TRUE(waitUntil(
      [&] {
        ready = treeOf(pid, scratch.path());
        const json* install = find(ready, "push button", "Install");
        return install && has(*install, "focusable");
      },
      kLook))
      << said(ready);
  EXPECT_TRUE(find(ready, "frame", "Halvik Setup")) << said(ready);
  EXPECT_TRUE(find(ready, "heading", "Halvik")) << said(ready);
  for (const auto& [role, name] :
       std::vector<std::pair<std::string, std::string>>{{"push button", "Close"},
                                                        {"push button", "Minimize"},
                                                        {"push button", "Change install folder"},
                                                        {"check box", "Keep Halvik in the Dock"},
                                                        {"check box", "Open Halvik at login"},
                                                        {"push button", "Install"}}) {
    const json* j = find(ready, role, name);
    EXPECT_TRUE(j && has(*j, "focusable")) << role << " \"" << name << "\" missing:" << said(ready);
  }
  EXPECT_TRUE(has(*find(ready, "check box", "Keep Halvik in the Dock"), "checked"));
  // Capitals are the style's: the text says "Install in" as written.
  bool label = false;
  for (const json& j : ready) {
    std::string t = j.value("text", "");
    EXPECT_EQ(t.find("INSTALL IN"), std::string::npos) << j.dump();
    label = label || t.find("Install in") != std::string::npos;
  }
  EXPECT_TRUE(label) << "no text \"Install in\":" << said(ready);

  Recorder heard(pid, scratch.path() + "/events.jsonl");
  ASSERT_TRUE(heard.listening()) << "the AT-SPI recorder did not start";

  // The folder chooser: named for what it is for, and focused as it opens (its window
  // active, and a focus event from one of its controls, which live in the program's own
  // process; the page's live in the web process). Escape closes it, and the focus is back
  // on the button that opened it.
  keys({"Tab", "Tab", "Tab"});
  const size_t beforeChooser = heard.events().size();
  keys({"Return"});
  std::vector<json> withChooser;
  EXPECT_TRUE(waitUntil(
      [&] {
        withChooser = treeOf(pid, scratch.path());
        const json* c = find(withChooser, "file chooser", "Choose Where to Install Halvik");
        if (!c) c = find(withChooser, "dialog", "Choose Where to Install Halvik");
        return c && has(*c, "showing") && has(*c, "active");
      },
      kLook))
      << "no active chooser named for its purpose:" << said(withChooser);
  std::vector<json> chooserFocus;
  EXPECT_TRUE(waitUntil(
      [&] {
        std::vector<json> e = heard.events();
        chooserFocus.clear();
        for (size_t i = beforeChooser; i < e.size(); ++i)
          if (e[i].value("event", "") == "object:state-changed:focused" &&
              e[i].value("pid", 0) == pid)
            chooserFocus.push_back(e[i]);
        return !chooserFocus.empty();
      },
      kLook))
      << "no focus event from the chooser:" << said(heard.events());
  keys({"Escape"});
  EXPECT_TRUE(waitUntil(
      [&] {
        std::vector<json> t = treeOf(pid, scratch.path());
        const json* change = find(t, "push button", "Change install folder");
        return !find(t, "file chooser", "Choose Where to Install Halvik") && change &&
               has(*change, "focused");
      },
      kLook))
      << "the chooser did not close on Escape, or the focus did not come back";
  const size_t afterChooser = heard.events().size();

  // Tab goes round the page's controls and never outside it; Shift+Tab goes back.
  // From "Change install folder": the two choices, Install, then round to Close.
  keys({"Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "shift+Tab", "shift+Tab"});
  std::vector<json> focus;
  {
    std::vector<json> e = heard.events();
    for (size_t i = afterChooser; i < e.size(); ++i)
      if (e[i].value("event", "") == "object:state-changed:focused") focus.push_back(e[i]);
  }
  std::vector<std::string> names;
  for (const json& e : focus) {
    EXPECT_FALSE(e.value("name", "").empty()) << "a focus stop without a name: " << e.dump();
    EXPECT_NE(e.value("role", ""), "filler") << e.dump();
    names.push_back(e.value("name", ""));
  }
  const std::vector<std::string> round = {"Keep Halvik in the Dock",
                                          "Open Halvik at login",
                                          "Install",
                                          "Close",
                                          "Minimize",
                                          "Change install folder",
                                          "Minimize",
                                          "Close"};
  EXPECT_TRUE(names.size() >= round.size() &&
              std::equal(round.begin(), round.end(), names.end() - static_cast<long>(round.size())))
      << "focus went:" << said(focus);

  // Return on the window's default button, from the focused Close key's neighbour:
  // Shift+Tab to Install, then Return starts the install.
  keys({"shift+Tab"});
  keys({"Return"});
  ASSERT_TRUE(run->waitForWalk("screen working", kLook)) << run->err();
  // A keyboard user sees where the focus is on each screen as it arrives.
  EXPECT_EQ(ringOf(*run, "ready").rfind("drawn by ", 0), 0u) << ringOf(*run, "ready");
  EXPECT_EQ(ringOf(*run, "working").rfind("drawn by ", 0), 0u) << ringOf(*run, "working");
  std::vector<json> working;
  EXPECT_TRUE(waitUntil(
      [&] {
        working = treeOf(pid, scratch.path());
        // The focus rests on the run's status, round the bar that carries the value in words.
        const json* bar = find(working, "progress bar", "Installing Halvik");
        const json* status = find(working, "landmark", "Installing Halvik");
        return bar && status && has(*status, "focused") &&
               bar->value("valuetext", "").find("percent") != std::string::npos;
      },
      kLook))
      << "the working screen's status is not focused, or its bar has no value in words:"
      << said(working);

  ASSERT_TRUE(run->waitForWalk("screen done", 90)) << run->err();
  std::vector<json> done;
  EXPECT_TRUE(waitUntil(
      [&] {
        done = treeOf(pid, scratch.path());
        // The screen itself, named by its heading, takes the focus.
        const json* h = find(done, "landmark", "Halvik is installed");
        return h && has(*h, "focused") && find(done, "heading", "Halvik is installed") &&
               h->value("description", "").find("You’ll find it in") != std::string::npos &&
               find(done, "push button", "Open Halvik") &&
               find(done, "push button", "Done");
      },
      kLook))
      << said(done);
  EXPECT_EQ(ringOf(*run, "done").rfind("drawn by ", 0), 0u) << ringOf(*run, "done");

  // What was heard during the install: the phases and, once it settled, the time left,
  // each in the progress bar's words.
  heard.stop();
  std::vector<json> values;
  for (const json& e : heard.events())
    if (e.value("event", "") == "object:property-change:accessible-value") values.push_back(e);
  auto heardWords = [&](const std::string& words) {
    return std::any_of(values.begin(), values.end(), [&](const json& e) {
      return e.value("valuetext", "").find(words) != std::string::npos;
    });
  };
  for (const std::string& words : {"Checking, ", "Copying, ", "seconds left", "Finishing, "})
    EXPECT_TRUE(heardWords(words)) << "never heard \"" << words << "\":" << said(values);
  // The fixed guess of the checking phase is never said as a time left.
  for (const json& e : values) {
    const std::string v = e.value("valuetext", "");
    if (v.rfind("Checking", 0) == 0) EXPECT_EQ(v.find("left"), std::string::npos) << v;
  }

  // Escape closes the window where the close key would: nothing runs any more.
  keys({"Escape"});
  EXPECT_EQ(run->wait(kStart), 0) << "Escape on the done screen did not close the window";
}

}  // namespace
