// The command line's start, run and end. It starts like the window program (the lock,
// a crashed run's hold given back, leftovers swept), runs one flow through the same
// Setup object with the terminal as its front end, and ends with an exit status.
#include "command/run.h"

#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
#include <variant>

#include "command/check.h"
#include "command/command_line.h"
#include "command/outcome.h"
#include "command/status.h"
#include "command/terminal.h"
#include "main/apps/copies.h"
#include "main/apps/discovery.h"
#include "main/constants.h"
#include "main/dock/launcher.h"
#include "main/location/location.h"
#include "main/log.h"
#include "main/setup.h"
#include "main/walk.h"
#include "platform/data/text.h"

namespace hv::command {
namespace {

constexpr const char* kNoStopInstall =
    "Halvik is being put in place and can\u2019t be stopped now.";
constexpr const char* kNoStopRemove = "Removing can\u2019t be stopped partway.";

struct Run {
  Setup* setup = nullptr;
  Terminal* terminal = nullptr;
  bool refusedStop = false;
};

// Ctrl-C, SIGTERM and a hang-up follow the cancel rule: before the point of no return
// the install stops cleanly; after it, and in an uninstall, the run finishes first.
gboolean onStopSignal(gpointer data) {
  auto* run = static_cast<Run*>(data);
  if (!run->setup->busy) return G_SOURCE_CONTINUE;
  if (run->setup->cancel()) {
    logLine("stop asked: the install stops");
    return G_SOURCE_CONTINUE;
  }
  if (!run->refusedStop) {
    run->refusedStop = true;
    logLine("stop asked past the point of no return: the run finishes first");
    run->terminal->note(run->setup->A.uninstall ? kNoStopRemove : kNoStopInstall);
  }
  return G_SOURCE_CONTINUE;
}

std::string describe(const Command& c) {
  std::string text = c.verb == Command::Verb::install     ? "install"
                     : c.verb == Command::Verb::uninstall ? "uninstall"
                                                          : "status";
  if (c.dir) text += " --dir " + *c.dir;
  if (c.noDock) text += " --no-dock";
  if (c.login) text += " --login";
  if (c.noLogin) text += " --no-login";
  if (c.ifNeeded) text += " --if-needed";
  if (c.removeData) text += " --remove-data";
  if (c.ifPresent) text += " --if-present";
  if (c.check) text += " --check";
  if (c.verify) text += " --verify";
  if (c.wait) text += " --wait " + secondsText(*c.wait);
  if (c.json) text += " --json";
  return text;
}

int finish(Terminal& terminal, const Outcome& outcome) {
  terminal.result(outcome);
  logLine("result: " + outcome.action + (outcome.changed ? ", changed" : ", unchanged"));
  for (const std::string& note : outcome.notes) logLine("note: " + note);
  logLine("end: exit status " + std::to_string(outcome.code));
  return outcome.code;
}

// The bundle an uninstall is about: the one --dir names (the app, or the folder holding
// it), else the one discovery finds, as the window and `status` find it.
std::optional<std::string> uninstallTarget(const Command& c) {
  if (!c.dir) return copyToRemove();
  if (std::optional<std::string> app = appAt(*c.dir)) return app;
  // Kept as given, so that the flow refuses it with its own sentence.
  return standardize(*c.dir);
}

}  // namespace

int run(int argc, char** argv, const std::string& version) {
  std::vector<std::string> words;
  for (int i = 0; i < argc; ++i) words.emplace_back(argv[i] ? argv[i] : "");
  return run(words, version, std::nullopt);
}

int run(const std::vector<std::string>& words, const std::string& version,
        const std::optional<std::string>& bundleAt) {
  std::variant<Command, BadUsage> parsed = parse(words);
  if (auto* bad = std::get_if<BadUsage>(&parsed)) {
    std::string text = "halvik-setup: " + bad->why + "\n" + usage;
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    return Exit::badUsage;
  }
  const Command c = std::get<Command>(parsed);
  if (c.verb == Command::Verb::version) {
    (void)!::write(STDOUT_FILENO, version.data(), version.size());
    return Exit::done;
  }
  if (c.verb == Command::Verb::help) {
    (void)!::write(STDOUT_FILENO, usage, std::char_traits<char>::length(usage));
    return Exit::done;
  }

  // A dry run and a status look and change nothing, the log included.
  if (c.check || c.verb == Command::Verb::status) logNothing();
  const bool uninstall = c.verb == Command::Verb::uninstall;
  Args args;
  args.uninstall = uninstall;
  startProcess(words, bundleAt, args);
  if (std::optional<std::string> trouble = testHomeTrouble()) {
    const std::string text = *trouble + "\n";
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    return Exit::failed;
  }

  const Terminal::Style style = c.json                    ? Terminal::Style::json
                                : ::isatty(STDOUT_FILENO) ? Terminal::Style::line
                                                          : Terminal::Style::plain;
  // Lives until the process ends, as the Setup object does.
  auto* terminal = new Terminal(style, uninstall);
  if (c.json) walkTo([terminal](const std::string& text) { terminal->walkLine(text); });
  logLine("start: command line, " + platform::printable(describe(c)));

  if (c.verb == Command::Verb::status) {
    Status s = readStatus(c.dir ? std::optional<std::string>(standardize(*c.dir)) : std::nullopt,
                          c.verify);
    if (c.json) {
      terminal->object(statusJson(s));
    } else {
      for (const std::string& line : statusLines(s)) terminal->line(line);
    }
    // A copy that no longer matches its seal is a finding a fleet tool acts on.
    int code = Exit::done;
    for (const InstalledCopy& copy : s.copies)
      if (c.verify && isDamaged(copy)) code = Exit::damaged;
    logLine("end: exit status " + std::to_string(code));
    return code;
  }

  if (uninstall) {
    args.dir = uninstallTarget(c);
    // The app's program names are read from the copy to remove.
    if (args.dir) startProcess(words, bundleAt, args);
  }

  auto* setup = new Setup(args);
  if (c.check) {
    logLine("check only: nothing is changed");
    return finish(*terminal, uninstall ? checkUninstall(*setup, c, *terminal)
                                       : checkInstall(*setup, c, *terminal));
  }
  if (!setup->takeWindow(0)) {
    if (setup->lockTrouble) {
      logLine("refused: " + *setup->lockTrouble);
      return finish(*terminal, outcome::failed(*setup->lockTrouble));
    }
    logLine("refused: another setup is running");
    return finish(*terminal, outcome::busy(setup->busyText));
  }
  setup->recoverHold();
  setup->sweepLeft();
  if (!uninstall && (setup->payload.empty() || !exists(setup->payload))) {
    logLine("refused: " + std::string(kIncomplete));
    setup->sweepEnded();
    return finish(*terminal, outcome::failed(kIncomplete));
  }

  // What stands where the run will act, before it acts.
  const std::string given = c.dir.value_or(defaultDir());
  std::optional<std::string> dest;
  if (uninstall) {
    dest = args.dir;
  } else if (std::optional<std::string> folder = normalize(given)) {
    dest = target(*folder);
  }
  // A link at the app's name is no copy: nothing there to remove, or to replace.
  const bool there = dest && isCopy(*dest);
  const std::optional<std::string> previous = there ? versionOf(*dest) : std::nullopt;

  if (uninstall && !there && c.ifPresent) {
    logLine("nothing to remove");
    setup->sweepEnded();
    return finish(*terminal, outcome::absent(c.dir, true));
  }
  if (!uninstall && c.ifNeeded && there && current(setup->payload, *dest, !c.noDock)) {
    logLine("already current: " + platform::printable(*dest));
    setup->sweepEnded();
    return finish(*terminal, outcome::alreadyCurrent(*dest, previous));
  }

  setup->frontEnd.reset(terminal);
  setup->waitLimit = c.wait;
  auto* run = new Run{setup, terminal};
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) g_unix_signal_add(sig, onStopSignal, run);

  nlohmann::json result;
  if (uninstall) {
    result = runMain(logged("uninstall", setup->uninstall({{"removeData", c.removeData}}, 1)));
  } else {
    nlohmann::json options = {{"desktop", !c.noDock}, {"login", c.login}, {"noLogin", c.noLogin}};
    if (c.dir) options["dir"] = *c.dir;
    result = runMain(logged("install", setup->install(options, 1)));
  }
  setup->applicationWillTerminate();

  if (result.value("ok", false)) {
    Outcome done;
    if (uninstall) {
      done = outcome::removed(args.dir.value_or(""), previous, false);
    } else {
      const std::string path = setup->installed.value_or(dest.value_or(""));
      done = outcome::installed(path, versionOf(path), there, previous, false);
    }
    for (const std::string& note : setup->notes) done.notes.push_back(platform::printable(note));
    return finish(*terminal, done);
  }
  if (result.value("cancelled", false)) return finish(*terminal, outcome::stopped());
  if (!uninstall && result.value("unflushed", false)) {
    const std::string path = setup->installed.value_or(dest.value_or(""));
    return finish(*terminal, outcome::placedUnflushed(path, versionOf(path), previous));
  }
  if (setup->waitRanOut) return finish(*terminal, outcome::timedOut(*c.wait, dest, previous));
  const std::string message = result.value("message", std::string("Setup failed."));
  if (uninstall && !there) return finish(*terminal, outcome::absent(c.dir, false));
  const std::string place = uninstall                           ? args.dir.value_or("")
                            : message == refusal::theirsInstall ? dest.value_or(given)
                                                                : given;
  return finish(*terminal, outcome::refused(forLog(message, place, appRoots()), dest, previous));
}

}  // namespace hv::command
