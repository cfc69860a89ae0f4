// What an end-to-end run of the setup program is set in, and what it is judged by
// afterwards: a scratch Applications folder with an installed copy of the app, its data,
// the update helper registered and running with work in its pending folder, a copy of
// the app running, and a private X display. Shared by the tests that kill the program
// at a given moment and look at what the next start makes of it.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/e2e.h"
#include "support/testing.h"

namespace hv::testing {

// A private X server (Xvfb) for one group of runs; `display()` is empty when none could
// be started (the runs then use the test's own display).
class PrivateDisplay {
 public:
  PrivateDisplay();
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<Child> server_;
  std::string display_;
};

// A tree as path relative to its top → kind, mode and content (a link: its target).
using Tree = std::map<std::string, std::string>;
Tree treeOf(const std::string& top);

// The things a scene is made of, relative to its scratch folder.
struct Scene {
  // The setup bundle with the payload the runs install, laid out once per test program.
  static const std::string& setupBundle();
  static const Tree& newTree();  // the payload's tree
  static const Tree& oldTree();  // the installed copy's tree before any run

  // Laid out in a scratch folder of its own, or in the folder `under` when given (one on
  // a file system the test chose).
  explicit Scene(const std::string& display, const std::string& under = "");
  ~Scene();
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  // Run options for the program against this scene, with `walk` as its walk script.
  RunOptions options(const std::string& walk) const;
  std::string program() const;

  // Starts the installed copy of the app; `quit` is its answer to a close request
  // ("quit", "ask" or "refuse").
  bool startApp(const std::string& quit);
  // Starts the update helper as its job, with work in its pending folder.
  bool startHelper();
  // The helper's run state letter from /proc ('T' stopped, 'Z' ended), 0 when gone.
  char helperState() const;
  bool helperJobThere() const;
  // Kills and reaps what the scene started that still runs.
  void endProcesses();

  // `data`: a file among the app's data, which only an uninstall asked to remove it takes.
  std::string apps, dest, caches, pending, mark, data, jobFile;
  std::string homeDir;                 // HOME of the runs
  std::unique_ptr<Child> app, helper;  // the app's copy, the update helper
  std::string display;
  TempDir scratch, home;
};

// A walk script that presses Install (or, with `uninstall`, Remove with the app's data
// kept), reports "ready" and every phase as "phase <name>", cancels the install when the
// app's question shows (`cancelOnAsk`), and at the end reports
// "screen <screen> <failure message>" and quits; with `stay` it takes a picture of that
// screen instead ("snap" "<screen>") and stays open.
std::string pressWalk(bool uninstall, bool cancelOnAsk, bool stay = false);

// A walk script for a start that only has to come up (its start-up and sweep are what is
// judged): it reports "ready" and nothing else.
extern const char* const kComeUpWalk;
// The run's walk lines that begin with `prefix`, joined by "; ".
std::string walkLinesStarting(const SetupRun& run, const std::string& prefix);

// Every name in the folder that begins with ".halvik-".
std::vector<std::string> workingNames(const std::string& folder);
// How many items lie under `top` (0 when nothing is there).
int itemsUnder(const std::string& top);
// The process id of a child of `parent` whose command name is `comm`, or -1.
pid_t childNamed(pid_t parent, const std::string& comm);

}  // namespace hv::testing
