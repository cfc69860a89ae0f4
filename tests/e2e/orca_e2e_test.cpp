// The window as a blind user hears it: Orca, the screen reader of the GNOME desktop, run
// unchanged on a private X desktop with openbox and the accessibility bus, speaking into a
// stand-in speech server (tests/support/ssip_recorder.py) that writes down every
// utterance. The window is driven by the keyboard alone (xdotool), and the test judges
// what was said.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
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
// Orca works out what to say through many calls across the bus; on a loaded machine one
// focus change can take several seconds to be spoken.
constexpr double kSaid = 30;

const std::string kRecorder = std::string(HV_SOURCE_DIR) + "/tests/support/ssip_recorder.py";

const char* const kScript = R"JS((() => {
  const hv = window.webkit.messageHandlers.hv;
  const log = (t) => hv.postMessage({id: 0, op: 'log', args: [String(t)]});
  window.addEventListener('halvik-screen', (e) => log('screen ' + e.detail.screen));
  log('screen ' + document.body.dataset.screen);
})();)JS";

std::shared_ptr<DesktopSession> desktop;
std::shared_ptr<AccessibilityBus> bus;

int xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runTool(argv);
}

// Orca takes its time with each key: the keys go one at a time, with room between.
void keys(const std::vector<std::string>& names) {
  for (const std::string& k : names)
    ASSERT_EQ(xdotool({"key", "--clearmodifiers", k, "sleep", "1.2"}), 0);
}

// Orca, speaking into the recorder.
class Reader {
 public:
  explicit Reader(const std::string& scratch) : file_(scratch + "/speech.jsonl") {
    const std::string socket = scratch + "/speechd.sock";
    recorder_ = std::make_unique<Child>(
        std::vector<std::string>{accessibilityPython(), kRecorder, socket, file_});
    if (!waitUntil([&] { return !lines().empty() || exists(); }, 20)) {
      why_ = "the stand-in speech server did not start";
      return;
    }
    const std::string home = scratch + "/orca-home";
    makeDirs(home);
    // Orca's settings and caches go to a home of its own; it finds the speech server
    // through SPEECHD_ADDRESS, as speech-dispatcher's own client library reads it.
    orca_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/orca"},
        std::map<std::string, std::string>{{"HOME", home},
                                           {"XDG_CONFIG_HOME", home + "/.config"},
                                           {"XDG_DATA_HOME", home + "/.local/share"},
                                           {"SPEECHD_ADDRESS", "unix_socket:" + socket}});
    if (!waitUntil([&] { return heard("Screen reader on"); }, kStart))
      why_ = "Orca did not say it was on within " + std::to_string(int(kStart)) + " s";
  }
  bool ready() const { return why_.empty(); }
  const std::string& why() const { return why_; }

  // Everything spoken so far, in order (key names echoed as keys are pressed included).
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(file_);
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("kind", "") == "speak") out.push_back(j.value("text", ""));
    }
    return out;
  }
  bool heard(const std::string& words, size_t from = 0) const {
    std::vector<std::string> l = lines();
    for (size_t i = from; i < l.size(); ++i)
      if (l[i].find(words) != std::string::npos) return true;
    return false;
  }
  std::string transcript(size_t from = 0) const {
    std::string out;
    std::vector<std::string> l = lines();
    for (size_t i = from; i < l.size(); ++i) out += "\n  " + l[i];
    return out;
  }

 private:
  bool exists() const { return ::access(file_.c_str(), F_OK) == 0; }
  std::string file_, why_;
  std::unique_ptr<Child> recorder_, orca_;
};

class OrcaE2E : public ::testing::Test {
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
    if (::access("/usr/bin/orca", X_OK) != 0) GTEST_SKIP() << "Orca is not installed (./x deps)";
    // Orca runs once per account: a second one refuses to start (and --replace would end
    // every other Orca of this account, a user's own included).
    if (runTool({"sh", "-c", "pgrep -u \"$(id -u)\" -x orca >/dev/null"}) == 0)
      GTEST_SKIP() << "another Orca of this account is running; the test needs its own";
    ASSERT_TRUE(desktop->ready()) << desktop->why();
    ASSERT_TRUE(bus && bus->ready()) << (bus ? bus->why() : "no desktop");
    apps = scratch.path() + "/Applications";
    makeDirs(apps);
    reader = std::make_unique<Reader>(scratch.path());
    ASSERT_TRUE(reader->ready()) << reader->why();
  }

  // A copy tool that writes the app in even steps over some sixteen seconds.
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
              "  sleep 0.8\n"
              "done\n"
              "exec /bin/cp \"$@\"\n");
    ::chmod(tool.c_str(), 0755);
    return tool;
  }

  std::unique_ptr<SetupRun> start(const std::string& offered = "",
                                  std::vector<std::string> args = {}) {
    RunOptions o;
    o.apps = apps;
    o.args = std::move(args);
    o.walk = kScript;
    o.env["HV_SETUP_TEST_DIR"] = offered.empty() ? apps : offered;
    o.env["HV_SETUP_TEST_SEEN"] = "1";
    o.env["HV_SETUP_TEST_COPY"] = evenCopy();
    o.env["NO_AT_BRIDGE"] = std::nullopt;
    auto run = std::make_unique<SetupRun>(o);
    EXPECT_TRUE(run->waitForWalk("screen ready", kStart)) << run->err();
    std::optional<XWin> win;
    EXPECT_TRUE(waitUntil(
        [&] {
          return (win = windowTitled(run->pid(), "Halvik Setup")).has_value() ||
                 (win = windowTitled(run->pid(), "Halvik Uninstall")).has_value();
        },
        kStart));
    if (win) {
      window = win->id;
      EXPECT_EQ(xdotool({"windowactivate", "--sync", std::to_string(window)}), 0);
    }
    return run;
  }

  // Tabs round the ready screen to Install, as a person finds it by ear, and presses it
  // with Return: answers where the lines heard after the press begin.
  size_t pressInstall(size_t from) {
    keys({"Tab", "Tab", "Tab", "Tab", "Tab", "Tab"});
    EXPECT_TRUE(waitUntil([&] { return reader->heard("Install push button", from); }, kSaid))
        << reader->transcript(from);
    const size_t go = reader->lines().size();
    keys({"Return"});
    return go;
  }

  // Nothing false or bare was said: no "grayed" (a usable object heard as disabled), no
  // "progress bar" read out on its own, no number said without its words.
  void saidNothingFalse(size_t from = 0) {
    const std::regex bare(R"(^(Progress bar )?\d+( percent)?\.?$)", std::regex::icase);
    std::vector<std::string> l = reader->lines();
    for (size_t i = from; i < l.size(); ++i) {
      std::string lower = l[i];
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      EXPECT_EQ(lower.find("grayed"), std::string::npos) << l[i] << reader->transcript(from);
      EXPECT_EQ(lower.find("progress bar"), std::string::npos) << l[i] << reader->transcript(from);
      EXPECT_FALSE(std::regex_match(l[i], bare)) << "a bare number: " << l[i]
                                                 << reader->transcript(from);
    }
  }

  TempDir scratch;
  std::string apps;
  std::unique_ptr<Reader> reader;
  unsigned long window = 0;
};

TEST_F(OrcaE2E, AnInstallIsHeardFromEachScreenToTheResult) {
  const size_t from = reader->lines().size();
  std::unique_ptr<SetupRun> run = start();
  // Round the ready screen to Install (Close, Minimize, Change, the two choices), then go.
  const size_t go = pressInstall(from);
  ASSERT_TRUE(run->waitForWalk("screen working", kSaid)) << run->err();

  // The working screen arrives with its heading and its status, and the status is said
  // again as the copy goes on: its phase in words with the percent, never a bare number.
  EXPECT_TRUE(waitUntil([&] { return reader->heard("Installing Halvik", go); }, kSaid))
      << reader->transcript(go);
  EXPECT_TRUE(waitUntil([&] { return reader->heard("Copying, ", go); }, kSaid))
      << "no phase heard during a copy of some sixteen seconds:" << reader->transcript(go);

  // The result: the done screen's heading and its one line, said once.
  ASSERT_TRUE(run->waitForWalk("screen done", 90)) << run->err();
  EXPECT_TRUE(waitUntil(
      [&] {
        return reader->heard("Halvik is installed", go) && reader->heard("You’ll find it in", go);
      },
      kSaid))
      << reader->transcript(go);
  std::vector<std::string> l = reader->lines();
  EXPECT_EQ(std::count_if(l.begin() + static_cast<long>(go), l.end(),
                          [](const std::string& s) {
                            return s.find("Halvik is installed") != std::string::npos;
                          }),
            1)
      << reader->transcript(go);
  saidNothingFalse(from);

  keys({"Escape"});
  EXPECT_EQ(run->wait(kStart), 0) << "Escape on the done screen did not close the window";
}

TEST_F(OrcaE2E, ARefusedFolderIsHeardAsTheFailureWithItsSentence) {
  const std::string elsewhere = scratch.path() + "/Elsewhere";
  makeDirs(elsewhere);
  const size_t from = reader->lines().size();
  std::unique_ptr<SetupRun> run = start(elsewhere);
  const size_t go = pressInstall(from);
  ASSERT_TRUE(run->waitForWalk("screen failed", kSaid)) << run->err();
  // At once, with the failure first and then why.
  EXPECT_TRUE(waitUntil(
      [&] {
        return reader->heard("Halvik wasn’t installed", go) &&
               reader->heard("Halvik goes in your Applications folder, or a folder inside it. "
                             "Choose one of those.",
                             go);
      },
      kSaid))
      << reader->transcript(go);
  // Its two buttons are told apart from each other and from the title bar's Close.
  const size_t round = reader->lines().size();
  keys({"Tab", "Tab", "Tab", "Tab"});
  EXPECT_TRUE(waitUntil(
      [&] {
        return reader->heard("Try Again push button", round) &&
               reader->heard("Close Halvik Setup push button", round);
      },
      kSaid))
      << reader->transcript(round);
  saidNothingFalse(from);
}

TEST_F(OrcaE2E, NoRoomIsHeardAsTheFailureWithItsSentence) {
  // A folder on a file system of 2 MB: the app and the margin kept free never fit.
  const std::string small = scratch.path() + "/Small";
  makeDirs(small);
  if (runTool({"mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", small}) != 0)
    GTEST_SKIP() << "no small file system could be mounted here (mounting needs root)";
  struct Unmount {
    std::string at;
    ~Unmount() { runTool({"umount", "-l", at}); }
  } unmount{small};
  apps = small;
  const size_t from = reader->lines().size();
  std::unique_ptr<SetupRun> run = start(small);
  const size_t go = pressInstall(from);
  ASSERT_TRUE(run->waitForWalk("screen failed", kSaid)) << run->err();
  EXPECT_TRUE(waitUntil(
      [&] {
        return reader->heard("Halvik wasn’t installed", go) &&
               reader->heard("There isn’t enough free space on this Mac for Halvik. Free some "
                             "space, then try again.",
                             go);
      },
      kSaid))
      << reader->transcript(go);
  saidNothingFalse(from);
  keys({"Escape"});
  EXPECT_EQ(run->wait(kStart), 0) << "Escape on the failed screen did not close the window";
}

TEST_F(OrcaE2E, StoppingIsAskedInADialogKeptByTabAndHeardAsStopped) {
  const size_t from = reader->lines().size();
  std::unique_ptr<SetupRun> run = start();
  keys({"Tab", "Tab", "Tab", "Tab", "Tab", "Tab"});
  EXPECT_TRUE(waitUntil([&] { return reader->heard("Install push button", from); }, kSaid))
      << reader->transcript(from);
  keys({"Return"});
  ASSERT_TRUE(run->waitForWalk("screen working", kSaid)) << run->err();

  // Escape is the close key: the question comes up, said with its text, on its first button.
  const size_t asked = reader->lines().size();
  keys({"Escape"});
  EXPECT_TRUE(waitUntil(
      [&] {
        return reader->heard("Stop installing? dialog Halvik isn’t in place yet.", asked) &&
               reader->heard("Keep Installing push button", asked);
      },
      kSaid))
      << reader->transcript(asked);
  // Tab and Shift+Tab go round its two buttons; the dialog itself is never a stop.
  const size_t inside = reader->lines().size();
  keys({"Tab", "Tab", "shift+Tab", "shift+Tab"});
  ASSERT_TRUE(waitUntil(
      [&] {
        std::vector<std::string> l = reader->lines();
        return std::count_if(l.begin() + static_cast<long>(inside), l.end(),
                             [](const std::string& s) { return s.find("push button") != std::string::npos; }) >= 4;
      },
      kSaid))
      << reader->transcript(inside);
  std::vector<std::string> stops;
  for (const std::string& l : reader->lines()) stops.push_back(l);
  std::vector<std::string> buttons;
  for (size_t i = inside; i < stops.size(); ++i) {
    EXPECT_EQ(stops[i].find("dialog"), std::string::npos) << "the dialog became a stop:"
                                                          << reader->transcript(inside);
    if (stops[i].find("push button") != std::string::npos) buttons.push_back(stops[i]);
  }
  EXPECT_EQ(buttons, (std::vector<std::string>{"Stop Installing push button.",
                                               "Keep Installing push button.",
                                               "Stop Installing push button.",
                                               "Keep Installing push button."}))
      << reader->transcript(inside);

  // Escape keeps installing; the Cancel button then stops, and the ready screen says so.
  keys({"Escape"});
  const size_t back = reader->lines().size();
  keys({"Tab", "Tab", "Tab"});
  EXPECT_TRUE(waitUntil([&] { return reader->heard("Cancel push button", back); }, kSaid))
      << reader->transcript(back);
  const size_t stop = reader->lines().size();
  keys({"Return"});
  EXPECT_TRUE(run->waitForWalk("screen ready", kSaid)) << run->err();
  EXPECT_TRUE(waitUntil([&] { return reader->heard("Installation stopped.", stop); }, kSaid))
      << reader->transcript(stop);
  saidNothingFalse(from);
}

TEST_F(OrcaE2E, AQuestionDeclinedIsHeardFromTheAskingScreenToWhatFollows) {
  ASSERT_EQ(std::system(("cp -a '" + sampleApp() + "' '" + apps + "/Halvik.app'").c_str()), 0);
  // Halvik is open and asks a question before it quits.
  std::unique_ptr<Child> app = startApp(apps + "/Halvik.app", true);
  const size_t from = reader->lines().size();
  std::unique_ptr<SetupRun> run = start();
  const size_t go = pressInstall(from);
  ASSERT_TRUE(run->waitForWalk("screen asking", kSaid)) << run->err();
  EXPECT_TRUE(waitUntil(
      [&] {
        return reader->heard("Halvik has a question", go) &&
               reader->heard("Halvik is asking a question before it quits. Answer it in Halvik, "
                             "and setup carries on by itself.",
                             go);
      },
      kSaid))
      << reader->transcript(go);

  // The install put the question in front with the keyboard's focus; it is declined the
  // way a person would, by closing it from the keyboard (the window manager's Alt+F4).
  std::optional<XWin> question;
  ASSERT_TRUE(waitUntil([&] { return (question = dialogOf(app->pid())).has_value(); }, kStart))
      << "the app put up no question";
  ASSERT_TRUE(waitUntil([&] { return focusedWindow() == question->id; }, kSaid))
      << "the question did not get the keyboard's focus";
  const size_t declined = reader->lines().size();
  keys({"alt+F4"});
  ASSERT_TRUE(waitUntil([&] { return !dialogOf(app->pid()).has_value(); }, kSaid))
      << "the question is still up";

  // The window comes forward again by itself and says where the install stands: it waits
  // for Halvik to close, and then ends, Halvik still open, with what to do about it.
  EXPECT_TRUE(run->waitForWalk("came forward again: the app's question was answered", kSaid))
      << run->err();
  EXPECT_TRUE(waitUntil(
      [&] { return reader->heard("Installing Halvik: Waiting for Halvik to close", declined); },
      kSaid))
      << reader->transcript(declined);
  ASSERT_TRUE(run->waitForWalk("screen failed", 90)) << run->err();
  EXPECT_TRUE(waitUntil(
      [&] {
        return reader->heard("Halvik wasn’t installed", declined) &&
               reader->heard("Halvik is still open. Quit it, then try again.", declined);
      },
      kSaid))
      << reader->transcript(declined);
  saidNothingFalse(from);
  keys({"Escape"});
  EXPECT_EQ(run->wait(kStart), 0) << "Escape on the failed screen did not close the window";
}

TEST_F(OrcaE2E, TheFolderChoosersRefusalIsHeardEachTime) {
  const std::string elsewhere = scratch.path() + "/Elsewhere";
  makeDirs(elsewhere);
  const size_t from = reader->lines().size();
  std::unique_ptr<SetupRun> run = start(elsewhere);
  // Close, Minimize, then Change: the chooser opens in the folder shown, Elsewhere.
  keys({"Tab", "Tab", "Tab"});
  EXPECT_TRUE(waitUntil([&] { return reader->heard("Change install folder push button", from); },
                        kSaid))
      << reader->transcript(from);
  const size_t opened = reader->lines().size();
  keys({"Return"});
  EXPECT_TRUE(
      waitUntil([&] { return reader->heard("Choose Where to Install Halvik", opened); }, kSaid))
      << reader->transcript(opened);

  // Return chooses the folder it shows, which the install would refuse: the chooser stays
  // and says why, and says it again when the same folder is chosen again.
  const std::string why =
      "Halvik goes in your Applications folder, or a folder inside it. Choose one of those.";
  for (int time = 1; time <= 2; ++time) {
    SCOPED_TRACE(time);
    const size_t chosen = reader->lines().size();
    keys({"Return"});
    EXPECT_TRUE(waitUntil([&] { return reader->heard(why, chosen); }, kSaid))
        << reader->transcript(chosen);
  }
  // Escape leaves the chooser; the focus is back on the button that opened it.
  const size_t left = reader->lines().size();
  keys({"Escape"});
  EXPECT_TRUE(waitUntil([&] { return reader->heard("Change install folder push button", left); },
                        kSaid))
      << reader->transcript(left);
  saidNothingFalse(from);
}

TEST_F(OrcaE2E, AnUninstallAsksHearsTheQuestionAndEscapeDuringTheRemovalIsHeard) {
  ASSERT_EQ(std::system(("cp -a '" + sampleApp() + "' '" + apps + "/Halvik.app'").c_str()), 0);
  // Halvik is open and asks a question before it quits.
  std::unique_ptr<Child> app = startApp(apps + "/Halvik.app", true);
  const size_t from = reader->lines().size();
  std::unique_ptr<SetupRun> run =
      start("", {"--mode", "uninstall", "--dir", apps + "/Halvik.app"});
  // Close, Minimize, the data choice, Remove.
  keys({"Tab", "Tab", "Tab", "Tab"});
  EXPECT_TRUE(waitUntil([&] { return reader->heard("Remove push button", from); }, kSaid))
      << reader->transcript(from);
  const size_t go = reader->lines().size();
  keys({"Return"});
  ASSERT_TRUE(run->waitForWalk("screen asking", kSaid)) << run->err();
  EXPECT_TRUE(waitUntil(
      [&] {
        return reader->heard("Halvik has a question", go) &&
               reader->heard("Halvik is asking a question before it quits.", go);
      },
      kSaid))
      << reader->transcript(go);

  // The question took the keyboard; coming back to the window says where it stands.
  const size_t again = reader->lines().size();
  EXPECT_EQ(xdotool({"windowactivate", "--sync", std::to_string(window)}), 0);
  EXPECT_TRUE(waitUntil([&] { return reader->heard("Halvik has a question", again); }, kSaid))
      << reader->transcript(again);

  // Escape while the removal waits: it can't be stopped, and a note says so.
  const size_t escaped = reader->lines().size();
  keys({"Escape"});
  EXPECT_TRUE(waitUntil([&] { return reader->heard("Halvik is being removed", escaped); }, kSaid))
      << reader->transcript(escaped);
  // The question is answered the way a person might: by ending the app. The removal ends
  // with the note up: the note says the result, and is not taken away.
  const size_t ended = reader->lines().size();
  app->kill();
  ASSERT_TRUE(run->waitForWalk("screen done", 90)) << run->err();
  EXPECT_TRUE(waitUntil([&] { return reader->heard("Halvik has been removed", ended); }, kSaid))
      << reader->transcript(ended);
  // The next Escape is the note's: the window stays, on its Done button.
  const size_t closed = reader->lines().size();
  keys({"Escape"});
  EXPECT_TRUE(waitUntil([&] { return reader->heard("Done push button", closed); }, kSaid))
      << reader->transcript(closed);
  EXPECT_FALSE(run->wait(1).has_value()) << "Escape meant for the note closed the window";
  saidNothingFalse(from);
  keys({"Escape"});
  EXPECT_EQ(run->wait(kStart), 0) << "Escape on the done screen did not close the window";
}

}  // namespace
