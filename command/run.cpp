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

#include "command/command_line.h"
#include "command/status.h"
#include "command/terminal.h"
#include "main/apps/discovery.h"
#include "main/constants.h"
#include "main/location/location.h"
#include "main/log.h"
#include "main/setup.h"
#include "main/walk.h"

namespace hv::command {
namespace {

constexpr const char* kStopped = "Installation stopped.";
constexpr const char* kIncomplete = "This copy of Halvik Setup is incomplete.";
constexpr const char* kNoStopInstall = "Halvik is being put in place and can\u2019t be stopped now.";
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
  if (c.removeData) text += " --remove-data";
  if (c.json) text += " --json";
  return text;
}

int finish(Terminal& terminal, bool ok, int code, const std::string& message) {
  terminal.result(ok, code, message);
  logLine("end: exit status " + std::to_string(code));
  return code;
}

// Without --dir an uninstall removes the copy the window would offer to replace: the
// one in the default folder, else the first in another application folder.
std::optional<std::string> copyToRemove() {
  if (std::optional<std::string> there = target(defaultDir()); there && exists(*there) &&
                                                                isOurs(*there))
    return there;
  std::vector<std::string> copies = installedCopies();
  if (copies.empty()) return std::nullopt;
  return copies.front();
}

}  // namespace

int run(int argc, char** argv) {
  std::vector<std::string> words;
  for (int i = 0; i < argc; ++i) words.emplace_back(argv[i] ? argv[i] : "");
  std::variant<Command, BadUsage> parsed = parse(words);
  if (auto* bad = std::get_if<BadUsage>(&parsed)) {
    std::string text = "halvik-setup: " + bad->why + "\n" + usage;
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    return Exit::badUsage;
  }
  const Command c = std::get<Command>(parsed);
  if (c.verb == Command::Verb::help) {
    (void)!::write(STDOUT_FILENO, usage, std::char_traits<char>::length(usage));
    return Exit::done;
  }

  const bool uninstall = c.verb == Command::Verb::uninstall;
  Args args;
  args.uninstall = uninstall;
  if (uninstall && c.dir) args.dir = standardize(*c.dir);
  startProcess(argc, argv, args);

  const Terminal::Style style = c.json ? Terminal::Style::json
                                : ::isatty(STDOUT_FILENO) ? Terminal::Style::line
                                                          : Terminal::Style::plain;
  // Lives until the process ends, as the Setup object does.
  auto* terminal = new Terminal(style, uninstall);
  if (c.json) walkTo([terminal](const std::string& text) { terminal->walkLine(text); });
  logLine("start: command line, " + describe(c));

  if (c.verb == Command::Verb::status) {
    Status s = readStatus();
    if (c.json) {
      terminal->object(statusJson(s));
    } else {
      for (const std::string& line : statusLines(s)) terminal->line(line);
    }
    logLine("end: exit status 0");
    return Exit::done;
  }

  if (uninstall && !args.dir) {
    args.dir = copyToRemove();
    // The app's program names are read from the copy to remove.
    if (args.dir) startProcess(argc, argv, args);
  }

  auto* setup = new Setup(args);
  if (!setup->takeWindow(0)) {
    if (setup->lockTrouble) {
      logLine("refused: " + *setup->lockTrouble);
      return finish(*terminal, false, Exit::failed, *setup->lockTrouble);
    }
    logLine("refused: another setup is running");
    return finish(*terminal, false, Exit::busy, setup->busyText);
  }
  setup->recoverHold();
  setup->sweepLeft();
  if (!uninstall && (setup->payload.empty() || !exists(setup->payload))) {
    logLine("refused: " + std::string(kIncomplete));
    setup->sweepEnded();
    return finish(*terminal, false, Exit::failed, kIncomplete);
  }

  setup->frontEnd.reset(terminal);
  auto* run = new Run{setup, terminal};
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) g_unix_signal_add(sig, onStopSignal, run);

  nlohmann::json result;
  if (uninstall) {
    result = runMain(logged("uninstall", setup->uninstall({{"removeData", c.removeData}}, 1)));
  } else {
    nlohmann::json options = {{"desktop", !c.noDock}, {"login", c.login}};
    if (c.dir) options["dir"] = *c.dir;
    result = runMain(logged("install", setup->install(options, 1)));
  }
  setup->applicationWillTerminate();

  if (result.value("ok", false)) {
    std::string message = uninstall ? "Halvik was removed from " + args.dir.value_or("") + "."
                                     : "Halvik is installed in " +
                                           setup->installed.value_or("its folder") + ".";
    return finish(*terminal, true, Exit::done, message);
  }
  if (result.value("cancelled", false)) return finish(*terminal, false, Exit::stopped, kStopped);
  return finish(*terminal, false, Exit::failed, result.value("message", std::string("Setup failed.")));
}

}  // namespace hv::command
