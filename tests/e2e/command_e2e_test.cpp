// The command-line program end to end: the real halvik-setup in test mode against a
// scratch folder, with the sample app running where a case needs it, and the window
// program beside it for the single-setup lock. Every case reads the exit status, what
// was said on each stream, the disk and the run log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/e2e.h"
#include "support/testing.h"
#include "main/apps/discovery.h"

using namespace hv::testing;
namespace fs = std::filesystem;

namespace {

constexpr double kRun = 120;  // seconds a whole install may take on a busy machine
// Compared with the whole of stderr, with a line break added, so it must match the program's
// sentence exactly.
constexpr const char* kBusy = "Halvik is being installed or removed right now. Try again in a moment.";
constexpr const char* kWindowRefused =
    "another setup runs from the command line: this window says so and ends";

// Two scratch folders keep a run off the real system. `apps` stands for the applications folder
// and also holds the log and caches under .library and the app's settings under .support; `home`
// takes the preferences with the Dock entries. Tests that open a window hand it the same two
// folders, because otherwise the window and the command would not meet at the same lock and log.
class CommandE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    apps = scratch / "Applications";
    makeDirs(apps);
    dest = apps + "/Halvik.app";
  }

  RunOptions options(std::vector<std::string> args) {
    RunOptions o;
    // A RunOptions without this runs the window program, which is what the tests rely on where
    // they fill one in by hand.
    o.program = builtCommand();
    o.apps = apps;
    o.home = home.path();
    o.env["HV_SETUP_TEST_DIR"] = apps;
    o.args = std::move(args);
    return o;
  }

  // What a finished run left behind. stdout is kept as lines, since tests look at single lines and
  // at the last one, while stderr stays one text, so that a refusal can be compared to the last
  // character.
  struct Ended {
    std::optional<int> status;
    std::vector<std::string> out;
    std::string err;
    std::string said() const {
      std::string all;
      for (const auto& l : out) all += "\n  " + l;
      return "stdout:" + all + "\nstderr:\n" + err;
    }
  };

  // Blocks until the command has ended. Tests that must act while it is running, by a signal or by
  // opening a window, make a SetupRun from options() themselves.
  Ended run(std::vector<std::string> args) {
    SetupRun cli(options(std::move(args)));
    EXPECT_TRUE(cli.started());
    std::optional<int> status = cli.wait(kRun);
    return {status, cli.lines(), cli.err()};
  }

  // Every line of --json output is one JSON object.
  static std::vector<nlohmann::json> objects(const std::vector<std::string>& lines) {
    std::vector<nlohmann::json> out;
    for (const std::string& line : lines) {
      // With false as the last argument a line that isn't JSON gives a discarded value and not an
      // exception. That value is no object, so the line is reported and left out, and the caller
      // may get an empty list: a test that uses back() without checking relies on the status it
      // has checked before.
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      EXPECT_TRUE(j.is_object()) << "not a JSON object: " << line;
      if (j.is_object()) out.push_back(std::move(j));
    }
    return out;
  }

  // Reads the command's output until a line holding `text` has come (true), the command
  // has ended or the time is out (false).
  static bool waitForLine(SetupRun& cli, const std::string& text, double seconds) {
    bool seen = false;
    // waitUntil also stops when the command has ended, so its own result doesn't tell whether the
    // text came; that is why `seen` is returned. All lines so far are searched on each pass, and
    // `seen` stays true once set.
    waitUntil(
        [&] {
          cli.read(0.05);
          for (const auto& l : cli.lines()) seen = seen || l.find(text) != std::string::npos;
          return seen || !cli.running();
        },
        seconds);
    return seen;
  }

  std::string logText() const {
    const std::string path = apps + "/.library/Logs/HalvikSetup.log";
    // A missing log reads as empty text, so a test looking for a line fails with its own message.
    return fs::exists(path) ? readFile(path) : std::string();
  }

  // Starts the installed copy and waits until its window is up.
  std::unique_ptr<Child> startApp(bool asks) { return hv::testing::startApp(dest, asks); }

  void copySample(const std::string& to) {
    // The target must not exist yet: cp would put the sample inside an existing folder and not in
    // its place. Tests that copy in a loop therefore rely on the uninstall, or on remove_all, to
    // clear it between rounds. A failed ASSERT here leaves only this helper, not the test that
    // called it.
    ASSERT_EQ(std::system(("cp -a '" + sampleApp() + "' '" + to + "'").c_str()), 0);
  }

  TempDir scratch, home;
  std::string apps, dest;
};

TEST_F(CommandE2E, AFreshInstallPutsTheAppInPlaceAndReportsInJson) {
  Ended e = run({"install", "--json"});
  ASSERT_EQ(e.status, 0) << e.said();
  std::vector<nlohmann::json> events = objects(e.out);
  ASSERT_FALSE(events.empty()) << e.said();
  std::vector<std::string> phases;
  for (const auto& ev : events) {
    if (ev.value("event", "") != "progress") continue;
    for (const char* key : {"phase", "percent", "done", "total", "etaSec"})
      EXPECT_TRUE(ev.contains(key)) << key << " missing in " << ev.dump();
    // Repeats in a row are folded together, so the list holds each phase once per stretch: check,
    // check, finish would give check, finish. Only the first and the last are pinned below, which
    // leaves the phases between them free to change.
    if (phases.empty() || phases.back() != ev["phase"]) phases.push_back(ev["phase"]);
  }
  ASSERT_FALSE(phases.empty()) << e.said();
  EXPECT_EQ(phases.front(), "check");
  EXPECT_EQ(phases.back(), "finish");
  const nlohmann::json& last = events.back();
  EXPECT_EQ(last.value("event", ""), "result");
  EXPECT_EQ(last.value("ok", false), true);
  // The default is a value the check can't accept, here -1 where 0 is wanted, so a key missing
  // from the result fails just like a wrong one. The other value() calls around it work the same
  // way.
  EXPECT_EQ(last.value("code", -1), 0);
  EXPECT_EQ(last.value("message", ""), "Halvik 1.4.0 is installed in " + dest + ".");
  EXPECT_EQ(last.value("action", ""), "installed");
  EXPECT_EQ(last.value("changed", false), true);
  EXPECT_EQ(last.value("path", ""), dest);
  EXPECT_EQ(last.value("version", ""), "1.4.0");
  EXPECT_TRUE(last["previous"].is_null());
  // The walk lines of test mode come as JSON objects too.
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const nlohmann::json& ev) {
    return ev.value("event", "") == "walk" && ev.value("text", "") == "installed " + dest;
  })) << e.said();
  EXPECT_TRUE(e.err.empty()) << e.err;
  EXPECT_TRUE(fs::is_regular_file(dest + "/Contents/MacOS/Halvik"));
  // The run had no --no-dock, so the app must have been entered in the preferences that stand in
  // for the Dock's.
  const std::string prefs = home.path() + "/Library/Preferences/ai.halvik.setup.docktest.plist";
  EXPECT_NE(readFile(prefs).find("Halvik.app"), std::string::npos);
}

TEST_F(CommandE2E, PlainOutputOnAPipeIsLinesInWords) {
  Ended e = run({"install", "--no-dock", "--login"});
  ASSERT_EQ(e.status, 0) << e.said();
  ASSERT_FALSE(e.out.empty());
  EXPECT_EQ(e.out.back(), "Halvik 1.4.0 is installed in " + dest + ".");
  EXPECT_TRUE(std::any_of(e.out.begin(), e.out.end(),
                          [](const std::string& l) { return l.rfind("Checking\u2026 ", 0) == 0; }))
      << e.said();
  // No control characters of a self-updating line reach a pipe.
  for (const std::string& l : e.out) EXPECT_EQ(l.find('\r'), std::string::npos) << l;
  // --login wrote the app's first-run settings; --no-dock left no tile.
  EXPECT_EQ(readFile(apps + "/.support/Halvik Desktop/setup.json"), "{\"openAtLogin\":true}\n");
  const std::string prefs = home.path() + "/Library/Preferences/ai.halvik.setup.docktest.plist";
  // Either outcome is fine: the run may have written no preferences at all, or a file that doesn't
  // name the app.
  EXPECT_TRUE(!fs::exists(prefs) || readFile(prefs).find("Halvik.app") == std::string::npos);
}

TEST_F(CommandE2E, AnUpdateClosesTheRunningAppAndReplacesIt) {
  copySample(dest);
  // The new app has no such file. That it is gone afterwards shows that the bundle was exchanged
  // as a whole; copying the new files over the old ones would have left it there.
  writeFile(dest + "/Contents/old-marker", "old");
  std::unique_ptr<Child> app = startApp(false);

  Ended e = run({"install"});
  ASSERT_EQ(e.status, 0) << e.said();
  // The app was asked to quit and did.
  EXPECT_NE(app->wait(10), -1) << "waited for the sample app to end";
  EXPECT_TRUE(fs::is_regular_file(dest + "/Contents/MacOS/Halvik"));
  EXPECT_FALSE(fs::exists(dest + "/Contents/old-marker"));
  // Names starting with ".halvik-" belong to copies the setup stages next to the target, and none
  // may be left once the run is over.
  for (const auto& entry : fs::directory_iterator(apps))
    EXPECT_EQ(entry.path().filename().string().rfind(".halvik-", 0), std::string::npos)
        << entry.path();
}

TEST_F(CommandE2E, UninstallRemovesTheAppAndItsData) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  for (const Case& c : std::vector<Case>{
           {"with --dir", {"uninstall", "--dir", "DEST", "--remove-data"}},
           // Without --dir: the copy in the default folder.
           {"without --dir", {"uninstall", "--remove-data"}},
       }) {
    SCOPED_TRACE(c.name);
    copySample(dest);
    writeFile(apps + "/.support/Halvik Desktop/setup.json", "{\"openAtLogin\":true}\n");
    writeFile(apps + "/.library/Caches/ai.halvik.desktop/cache.db", "cached");
    std::vector<std::string> args = c.args;
    // The table can't hold the real path as a fixed text, so "DEST" stands in for it. Only an
    // argument equal to the whole word is replaced, and the case without --dir passes through as
    // it is.
    std::replace(args.begin(), args.end(), std::string("DEST"), dest);
    Ended e = run(args);
    ASSERT_EQ(e.status, 0) << e.said();
    EXPECT_EQ(e.out.back(), "Halvik 1.4.0 was removed from " + dest + ".") << e.said();
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_FALSE(fs::exists(apps + "/.support/Halvik Desktop/setup.json"));
    EXPECT_FALSE(fs::exists(apps + "/.library/Caches/ai.halvik.desktop"));
  }
}

// Status 2 means the command line itself was wrong, and the usage text must follow the sentence.
// Status 1 means a well-formed request was turned down, and there stderr must hold that sentence
// and nothing else. The cases share one folder and rely on no run installing anything, or "nothing
// to remove" would find a copy.
TEST_F(CommandE2E, EachRefusalHasItsStatusAndSentence) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;  // the whole of stderr; a usage error is checked by its start
  };
  const std::string elsewhere = scratch / "Elsewhere";
  // The folder really exists, so the refusal is about where it lies and not about a missing path.
  makeDirs(elsewhere);
  const std::vector<Case> cases = {
      {"unknown command", {"frobnicate"}, 2, "halvik-setup: unknown command"},
      {"option of another command", {"install", "--remove-data"}, 2, "halvik-setup: "},
      {"no command", {}, 2, "halvik-setup: a command is needed"},
      {"--dir without a path", {"uninstall", "--dir"}, 2, "halvik-setup: --dir needs a path"},
      {"folder outside the application folders",
       {"install", "--dir", elsewhere},
       1,
       "Halvik can\u2019t be installed in \u201C" + elsewhere + "\u201D: it goes in " + apps +
           ", or a folder inside it.\n"},
      {"--login with --no-login", {"install", "--login", "--no-login"}, 2, "halvik-setup: --login and"},
      {"--wait without seconds", {"install", "--wait", "soon"}, 2, "halvik-setup: --wait needs"},
      {"nothing to remove",
       {"uninstall"},
       1,
       "Halvik couldn\u2019t be found on this Mac, so nothing was removed.\n"},
      {"a folder that is not the app",
       {"uninstall", "--dir", elsewhere},
       1,
       "Halvik couldn\u2019t be found on this Mac, so nothing was removed.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ended e = run(c.args);
    EXPECT_EQ(e.status, c.status) << e.said();
    if (c.status == 2) {
      EXPECT_EQ(e.err.rfind(c.err, 0), 0u) << e.err;
      EXPECT_NE(e.err.find("usage: halvik-setup install"), std::string::npos) << e.err;
    } else {
      EXPECT_EQ(e.err, c.err);
    }
  }
  // Nothing was put anywhere by a refused run.
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(CommandE2E, AnotherSetupHoldingTheLockRefusesWithStatusFour) {
  const std::string lock = apps + "/.library/Caches/ai.halvik.desktop.setup-window";
  makeDirs(apps + "/.library/Caches");
  // The test takes the lock on the very file the setup uses. O_CLOEXEC matters because a flock
  // belongs to the open file: a child that inherited the descriptor could keep the lock held after
  // the close below. With LOCK_NB a lock that is already taken fails the test at once and doesn't
  // hang it.
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  for (const char* verb : {"install", "uninstall"}) {
    SCOPED_TRACE(verb);
    Ended e = run({verb});
    EXPECT_EQ(e.status, 4) << e.said();
    EXPECT_EQ(e.err, std::string(kBusy) + "\n");
  }
  ::close(fd);
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(CommandE2E, AWindowOpenRefusesTheCommandAndTheOtherWayRound) {
  // A window first: the command is refused.
  {
    RunOptions o;
    o.apps = apps;
    o.home = home.path();
    // This script never asks to quit, so the window stays open and keeps its lock. The "ready"
    // line tells that it is up; starting the command earlier would leave open which of the two
    // came first. The braces end this SetupRun's life before the second half, where a lock still
    // held would turn the command away.
    o.walk = "window.webkit.messageHandlers.hv.postMessage({id: 1, op: 'log', args: ['ready']});";
    SetupRun window(o);
    ASSERT_TRUE(window.waitForWalk("ready", 60)) << window.err();
    Ended e = run({"install"});
    EXPECT_EQ(e.status, 4) << e.said();
    EXPECT_EQ(e.err, std::string(kBusy) + "\n");
    EXPECT_FALSE(fs::exists(dest));
  }
  // A command first (held by the app's question): the window is refused.
  copySample(dest);
  std::unique_ptr<Child> app = startApp(true);
  SetupRun cli(options({"install", "--json"}));
  // An install that waits for the app's question holds the lock for as long as the test needs. The
  // text is searched as it is printed, so it depends on JSON without spaces around the colon.
  ASSERT_TRUE(waitForLine(cli, "\"event\":\"ask\"", 60))
      << "waited for the command to report the app's question";
  RunOptions o;
  o.apps = apps;
  o.home = home.path();
  SetupRun window(o);
  // The window has nothing to bring forward: it says why in an alert, and ends once the
  // alert is dismissed.
  ASSERT_TRUE(window.waitForWalk(kWindowRefused, 60)) << window.err();
  std::optional<XWin> alert;
  ASSERT_TRUE(waitUntil(
      [&] {
        ::usleep(200000);
        alert = dialogOf(window.pid());
        return alert.has_value();
      },
      60))
      << "waited for the window program's alert";
  EXPECT_EQ(alert->title, "Halvik Setup");
  ASSERT_TRUE(askToClose(alert->id));
  // The refused window ends with 0 once its alert is closed, unlike the refused command, which
  // ends with 4. The command is then stopped while still waiting for the app, hence its 3.
  EXPECT_EQ(window.wait(60), 0) << window.err();
  ::kill(cli.pid(), SIGINT);
  EXPECT_EQ(cli.wait(kRun), 3);
}

TEST_F(CommandE2E, CtrlCBeforeThePointOfNoReturnStopsTheInstall) {
  copySample(dest);
  writeFile(dest + "/Contents/old-marker", "old");
  // The app asks a question when asked to quit: the install waits before anything is
  // replaced, and says so in the page's words.
  std::unique_ptr<Child> app = startApp(true);
  // Plain output is used here, not --json, because the sentence for a person is what is being
  // checked. Seeing it also proves that the install has reached the wait, so the signal below
  // comes before anything was replaced.
  SetupRun cli(options({"install"}));
  const std::string question =
      "Halvik is asking a question before it quits. Answer it in Halvik, and setup carries on "
      "by itself.";
  ASSERT_TRUE(waitForLine(cli, question, 60))
      << "waited for the question line";
  ASSERT_EQ(::kill(cli.pid(), SIGINT), 0);
  EXPECT_EQ(cli.wait(kRun), 3);
  EXPECT_EQ(cli.err(), "Installation stopped.\n");
  // The installed copy is the old one, untouched, and nothing was left beside it.
  EXPECT_EQ(readFile(dest + "/Contents/old-marker"), "old");
  for (const auto& entry : fs::directory_iterator(apps))
    EXPECT_EQ(entry.path().filename().string().rfind(".halvik-", 0), std::string::npos)
        << entry.path();
  // The disk alone could not tell a stop by the user from an install that failed early; the log
  // line does.
  EXPECT_NE(logText().find("install: stopped by the user"), std::string::npos) << logText();
}

TEST_F(CommandE2E, CtrlCAfterThePointOfNoReturnLetsTheRunFinish) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // Both rounds start without an installed copy, so the second signal meets the same kind of run
    // as the first, and the executable found at the end was put there in this round.
    fs::remove_all(dest);
    SetupRun cli(options({"install", "--json"}));
    // The finishing phase lasts almost a second: a stop sent at its first event comes
    // well after the new copy is in place.
    ASSERT_TRUE(waitForLine(cli, "\"phase\":\"finish\"", kRun))
        << "waited for the finishing phase";
    // If the command had already ended, the signal would reach nobody and an exit status of 0
    // would prove nothing about how a late stop is handled.
    ASSERT_TRUE(cli.running());
    ASSERT_EQ(::kill(cli.pid(), sig), 0);
    EXPECT_EQ(cli.wait(kRun), 0) << cli.err();
    std::vector<nlohmann::json> events = objects(cli.lines());
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const nlohmann::json& ev) {
      return ev.value("event", "") == "note" &&
             ev.value("message", "") == "Halvik is being put in place and can\u2019t be stopped now.";
    }));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().value("ok", false), true);
    EXPECT_TRUE(fs::is_regular_file(dest + "/Contents/MacOS/Halvik"));
  }
}

TEST_F(CommandE2E, StatusListsCopiesPayloadAndRoom) {
  copySample(dest);
  std::unique_ptr<Child> app = startApp(false);
  Ended e = run({"status", "--json"});
  ASSERT_EQ(e.status, 0) << e.said();
  std::vector<nlohmann::json> events = objects(e.out);
  // "status" answers with a single object and no progress events, so the first entry is the whole
  // answer.
  ASSERT_EQ(events.size(), 1u) << e.said();
  const nlohmann::json& s = events[0];
  EXPECT_EQ(s.value("event", ""), "status");
  ASSERT_EQ(s["installed"].size(), 1u) << s.dump();
  EXPECT_EQ(s["installed"][0]["path"], dest);
  EXPECT_EQ(s["installed"][0]["running"], true);
  EXPECT_TRUE(s["installed"][0]["version"].is_string());
  EXPECT_TRUE(s["payload"]["version"].is_string());
  EXPECT_GT(s["payload"]["sizeBytes"].get<int64_t>(), 0);
  EXPECT_EQ(s["defaultDir"], apps);
  // Byte counts are read as 64-bit numbers, since the free space of a disk easily passes the 2 GB
  // that a 32-bit int can hold.
  EXPECT_GT(s["freeBytes"].get<int64_t>(), 0);

  // The same copy is asked about again with its app ended, so "running" and "not running" are both
  // seen, one in each output form.
  app->kill();
  Ended plain = run({"status"});
  ASSERT_EQ(plain.status, 0) << plain.said();
  ASSERT_FALSE(plain.out.empty());
  EXPECT_EQ(plain.out[0].rfind("Installed: " + dest + " (version ", 0), 0u) << plain.said();
  EXPECT_NE(plain.out[0].find("not running"), std::string::npos) << plain.said();
}

TEST_F(CommandE2E, StatusFindsACopyInASubfolderAndUninstallAndTheWindowFindItToo) {
  const std::string tools = apps + "/Tools";
  const std::string there = tools + "/Halvik.app";
  Ended put = run({"install", "--dir", tools, "--login"});
  ASSERT_EQ(put.status, 0) << put.said();

  auto status = [&](std::vector<std::string> more) {
    std::vector<std::string> args = {"status", "--json"};
    args.insert(args.end(), more.begin(), more.end());
    Ended e = run(args);
    EXPECT_EQ(e.status, 0) << e.said();
    std::vector<nlohmann::json> events = objects(e.out);
    // Without any object the answer is a null value, which can still be indexed, so a run gone
    // wrong shows up as failed checks and not as a crash of the whole test program.
    return events.empty() ? nlohmann::json() : events.back();
  };
  nlohmann::json s = status({});
  ASSERT_EQ(s["installed"].size(), 1u) << s.dump();
  EXPECT_EQ(s["installed"][0]["path"], there);
  EXPECT_EQ(s["installed"][0]["version"], "1.4.0");
  EXPECT_EQ(s["installed"][0]["whole"], true);
  EXPECT_EQ(s["installed"][0]["dock"], true);
  EXPECT_EQ(s["login"], true);
  EXPECT_EQ(s["launcher"]["bundle"], there) << s.dump();
  EXPECT_EQ(s["lock"]["held"], false);
  // status --dir shows that place, by the folder or by the app.
  EXPECT_EQ(status({"--dir", tools})["installed"].size(), 1u);
  EXPECT_EQ(status({"--dir", there})["installed"].size(), 1u);
  // With --dir the search is for that place alone: the copy in Tools, one level down, isn't
  // counted for the folder above it, though a status without --dir has just found it.
  EXPECT_EQ(status({"--dir", apps})["installed"].size(), 0u);

  // A copy whose executable is gone is listed as not whole.
  fs::rename(there + "/Contents/MacOS/Halvik", scratch / "Halvik.kept");
  EXPECT_EQ(status({})["installed"][0]["whole"], false);
  // The executable goes back before the window and the uninstall look for the copy, so both meet a
  // whole one. Moving it within the scratch folder keeps this a plain rename on one file system.
  fs::rename(scratch / "Halvik.kept", there + "/Contents/MacOS/Halvik");

  // The window's uninstall offers the same copy.
  {
    RunOptions o;
    o.apps = apps;
    o.home = home.path();
    o.args = {"--mode", "uninstall"};
    o.walk = "window.webkit.messageHandlers.hv.postMessage({id: 1, op: 'log', args: ['ready']});";
    SetupRun window(o);
    ASSERT_TRUE(window.waitForWalk("ready", 60)) << window.err();
    // The log's start line names the copy the window settled on. No --dir was passed, so it must
    // have found the subfolder by itself.
    EXPECT_NE(logText().find("start: window, uninstall " + there), std::string::npos) << logText();
    ::kill(window.pid(), SIGTERM);
    // Any exit status will do, as the signal ends the window; what counts is that it is gone,
    // because an open window would refuse the uninstall that follows.
    EXPECT_TRUE(window.wait(60).has_value());
  }

  // A plain uninstall finds it; a second one with --if-present finds nothing and is done.
  Ended removed = run({"uninstall", "--json"});
  ASSERT_EQ(removed.status, 0) << removed.said();
  EXPECT_EQ(objects(removed.out).back().value("path", ""), there);
  // Within a phase the share shown never goes back.
  std::string phase;
  // Each share is compared with the one before it only if the phase is the same. Shares of 10 and
  // 60 followed by 0 in a new phase are fine, while 60 followed by 50 within one phase fails.
  double last = 0;
  for (const nlohmann::json& ev : objects(removed.out)) {
    if (ev.value("event", "") != "progress") continue;
    if (ev.value("phase", "") == phase) EXPECT_GE(ev.value("percent", 0.0), last) << ev.dump();
    phase = ev.value("phase", "");
    last = ev.value("percent", 0.0);
  }
  EXPECT_FALSE(fs::exists(there));
  // --if-present is what makes this a success: the same run without it ends with status 1 when
  // there is no copy.
  Ended again = run({"uninstall", "--if-present", "--json"});
  ASSERT_EQ(again.status, 0) << again.said();
  EXPECT_EQ(objects(again.out).back().value("action", ""), "absent");
  EXPECT_EQ(objects(again.out).back().value("changed", true), false);
}

TEST_F(CommandE2E, UninstallDirTakesTheFolderOrTheApp) {
  // Both ways of naming the place must lead to the same bundle, so the expected sentence holds
  // `dest` in either round. The uninstall clears the target for the next copy.
  for (const std::string& given : {apps, dest}) {
    SCOPED_TRACE(given);
    copySample(dest);
    Ended e = run({"uninstall", "--dir", given});
    ASSERT_EQ(e.status, 0) << e.said();
    EXPECT_EQ(e.out.back(), "Halvik 1.4.0 was removed from " + dest + ".") << e.said();
    EXPECT_FALSE(fs::exists(dest));
  }
}

TEST_F(CommandE2E, ACheckTouchesNothingAndSaysWhatTheRunWouldDo) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool installed;  // a copy is there first
    int status;
    const char* action;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"install, nothing there", {"install", "--check"}, false, 0, "would-install", true},
      {"install over a copy", {"install", "--check"}, true, 0, "would-replace", true},
      {"install --if-needed over a current copy", {"install", "--if-needed", "--check"}, true, 0,
       "already-current", false},
      {"install outside the folders", {"install", "--check", "--dir", "/srv"}, false, 1, "refused",
       false},
      {"uninstall a copy", {"uninstall", "--check"}, true, 0, "would-remove", true},
      {"uninstall, nothing there", {"uninstall", "--check"}, false, 1, "absent", false},
      {"uninstall --if-present, nothing there", {"uninstall", "--check", "--if-present"}, false, 0,
       "absent", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest);
    if (c.installed && std::find(c.args.begin(), c.args.end(), "--if-needed") != c.args.end()) {
      // A copy current in every respect is one an install left: sealed and registered.
      ASSERT_EQ(run({"install"}).status, 0);
      fs::remove(apps + "/.library/Caches/ai.halvik.desktop.setup-window");
    } else if (c.installed) {
      copySample(dest);
    }
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    Ended e = run(args);
    EXPECT_EQ(e.status, c.status) << e.said();
    std::vector<nlohmann::json> events = objects(e.out);
    ASSERT_FALSE(events.empty()) << e.said();
    EXPECT_EQ(events.back().value("action", ""), c.action) << e.said();
    EXPECT_EQ(events.back().value("changed", !c.changed), c.changed) << e.said();
    EXPECT_EQ(fs::exists(dest), c.installed);
    // No lock was taken, nothing was swept or staged.
    EXPECT_FALSE(fs::exists(apps + "/.library/Caches/ai.halvik.desktop.setup-window"));
    for (const auto& entry : fs::directory_iterator(apps))
      EXPECT_EQ(entry.path().filename().string().rfind(".halvik-", 0), std::string::npos);
  }
  // A setup holding the lock: the check says the real run would be turned away.
  const std::string lock = apps + "/.library/Caches/ai.halvik.desktop.setup-window";
  makeDirs(apps + "/.library/Caches");
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  Ended held = run({"install", "--check"});
  EXPECT_EQ(held.status, 4) << held.said();
  ::close(fd);
}

TEST_F(CommandE2E, IfNeededCopiesNothingForACurrentCopyAndReplacesAChangedOne) {
  ASSERT_EQ(run({"install"}).status, 0);
  struct stat first;
  ASSERT_EQ(::stat(dest.c_str(), &first), 0);
  Ended same = run({"install", "--if-needed", "--json"});
  ASSERT_EQ(same.status, 0) << same.said();
  EXPECT_EQ(objects(same.out).back().value("action", ""), "already-current");
  struct stat after;
  ASSERT_EQ(::stat(dest.c_str(), &after), 0);
  // An unchanged inode number shows that the bundle folder is still the same one. Comparing
  // contents would not do, as a needless second copy would hold the same files.
  EXPECT_EQ(after.st_ino, first.st_ino);
  // One byte of one file differs: the copy is not current and is replaced.
  std::string icon = readFile(dest + "/Contents/Resources/AppIcon.icns");
  // Flipping the lowest bit of the middle byte leaves the file's size as it was, so a comparison
  // of names and sizes alone would take this copy for a current one.
  icon[icon.size() / 2] ^= 1;
  writeFile(dest + "/Contents/Resources/AppIcon.icns", icon);
  Ended changed = run({"install", "--if-needed", "--no-login", "--json"});
  ASSERT_EQ(changed.status, 0) << changed.said();
  // The element is copied on purpose: the list it comes from is gone at the end of this line, and
  // a reference would point at nothing.
  const nlohmann::json r = objects(changed.out).back();
  EXPECT_EQ(r.value("action", ""), "replaced");
  EXPECT_EQ(r.value("previous", ""), "1.4.0");
  EXPECT_EQ(readFile(apps + "/.support/Halvik Desktop/setup.json"), "{\"openAtLogin\":false}\n");
}

TEST_F(CommandE2E, TheLogRecordsARefusedAndASuccessfulRun) {
  Ended refused = run({"install", "--dir", "/nowhere"});
  ASSERT_EQ(refused.status, 1) << refused.said();
  Ended ok = run({"install"});
  ASSERT_EQ(ok.status, 0) << ok.said();

  const std::string text = logText();
  std::vector<std::string> lines;
  // Cuts the text at each line break: "a\nb\n" gives "a" and "b". Text after the last break is
  // dropped, so a line that was not finished doesn't count.
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  const std::regex shape(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[(\d+)\] .+$)");
  std::vector<std::string> events, pids;
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    // A process id is added only when it differs from the one before. Two runs one after the other
    // give two entries; lines of the first run turning up after the second had begun would give
    // three.
    if (pids.empty() || pids.back() != m[1]) pids.push_back(m[1]);
    // The first "] " closes the process id, since the time before it holds no bracket, so the rest
    // of the line is the bare message.
    events.push_back(line.substr(line.find("] ") + 2));
  }
  // Two runs, one after the other, each line carrying its own run's process id.
  EXPECT_EQ(pids.size(), 2u) << text;
  const std::vector<std::string> expected = {
      "start: command line, install --dir /nowhere",
      "install: started",
      "install: refused: Halvik goes in your Applications folder, or a folder inside it. "
      "Choose one of those.",
      "end: exit status 1",
      "start: command line, install",
      "install: started",
      "installed " + dest,
      "install: done",
      "end: exit status 0",
  };
  // The expected events appear in this order (a run may log more between them).
  size_t at = 0;
  for (const std::string& want : expected) {
    auto found = std::find(events.begin() + static_cast<long>(at), events.end(), want);
    ASSERT_NE(found, events.end()) << "missing \"" << want << "\" in\n" << text;
    // The next search starts just behind this match. That way the second "install: started" needs
    // a line of its own and can't be met by the first run's. The ASSERT above guards this step,
    // because moving on from end() would leave the range.
    at = static_cast<size_t>(found - events.begin()) + 1;
  }
}

TEST_F(CommandE2E, ALogThatCannotBeWrittenStopsNothing) {
  // The log's folder is a file: no line can be written, and the install goes on.
  writeFile(apps + "/.library/Logs", "not a folder");
  Ended e = run({"install"});
  EXPECT_EQ(e.status, 0) << e.said();
  EXPECT_TRUE(fs::is_regular_file(dest + "/Contents/MacOS/Halvik"));
}

// This needs no folders and starts neither program, so it stands outside the fixture. readelf
// lists the libraries a program names itself, not those its libraries pull in, and the checks
// cover just that.
TEST(CommandLink, TheCommandLineLinksNoGtkAndNoWebEngine) {
  auto needed = [](const std::string& program) {
    // stderr is merged into the output so that a missing readelf or a wrong path shows in the
    // failure message.
    std::string out;
    FILE* p = ::popen(("readelf -d '" + program + "' 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
  };
  const std::string command = needed(builtCommand());
  const std::string window = needed(builtProgram());
  // Without this the checks for absent libraries would pass on empty output, for instance when
  // readelf could not run.
  ASSERT_NE(command.find("(NEEDED)"), std::string::npos) << command;
  // The check can tell: the window program does link both.
  for (const char* lib : {"libgtk-3", "libwebkit2gtk"})
    EXPECT_NE(window.find(lib), std::string::npos) << lib << "\n" << window;
  // GDK proper is GTK's; gdk-pixbuf (the image loaders the icon step uses) is not.
  for (const char* lib : {"libgtk", "libgdk-3", "libwebkit", "libjavascriptcore", "libsoup"})
    EXPECT_EQ(command.find(lib), std::string::npos) << lib << "\n" << command;
}

}  // namespace
