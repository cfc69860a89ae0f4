// The process-wide constants and the environment hooks. Set once at process start,
// before the Setup object exists, and never changed afterwards.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/paths.h"

namespace hv {

inline const std::string appId = "ai.halvik.desktop";
inline const std::string scheme = "halvik-setup";
inline const std::string origin = "halvik-setup://app";
// The product's web domain, fixed at build time.
inline const std::string webDomain = HV_WEB_DOMAIN;
// The file names the installed app may have, in order of preference.
inline const std::vector<std::string> names = {"Halvik.app", "Halvik Desktop.app"};

// Links that may be opened outside, judged on the whole text: the product's site over
// https ("https://", an optional "www.", the domain, then optionally a path that starts
// with "/" and holds no white space, '"', '<' or '>'), or a mail address there ("mailto:",
// one or more of a-z and ".", "@", the domain). One pass over the text with no
// backtracking and no recursion, so a link of any length is judged in linear time and
// constant stack.
bool okLink(std::string_view link);
// A snapshot of the process environment, taken once.
const std::map<std::string, std::string>& env();
// The come-forward notification's name (a test name in test mode).
const std::string& frontNote();
// Executable names that count as the app.
const std::set<std::string>& programs();

// Where the setup bundle lies, found from the executable.
struct Bundle {
  std::string root;           // .../HalvikSetup.app, empty when not in a bundle
  std::string resources;      // Contents/Resources, empty when missing
  std::string sharedSupport;  // Contents/SharedSupport, empty when missing
};
const Bundle& bundle();
// The app bundle the setup bundle carries: "Halvik.app" in its shared-support folder;
// empty when the bundle has no such folder.
std::string payloadPath();

// The environment hooks for unattended runs, each read once from env().
namespace Test {
const std::optional<std::string>& apps();
const std::optional<std::string>& walk();
const std::optional<std::string>& shots();
const std::optional<std::string>& dir();
const std::optional<std::string>& die();
// A copy program (`cp` is the one meant) that makes the staged copy of an install in
// place of the copy made in process, so that the two can be compared.
const std::optional<std::string>& copyTool();
bool on();
// HV_SETUP_TEST_SEEN: in test mode, the window is shown, takes clicks and keys and may be
// focused like any window, so tests under a real window manager can use it as a person
// would.
bool seen();
// HV_SETUP_TEST_REFUSE_FRONT: in test mode, the window manager is taken to refuse every
// request of this program to activate another program's window (some do, to keep focus
// from being stolen): the request is not made.
bool frontRefused();
}  // namespace Test

// The command line.
struct Args {
  bool uninstall = false;
  std::optional<std::string> dir;

  // Parses argv (argv[0] is the program's name).
  static Args parse(const std::vector<std::string>& argv);
  // Parses the process's own command line.
  static Args parse();
};

// Process start, steps 1 to 4: constants, hooks, programs, shim. `bundleAt` puts the
// setup bundle somewhere else than around the executable (tests). `as` is the command
// line as the program read it; absent, the window program's is read from argv.
void startProcess(int argc, char** argv, const std::optional<Args>& as = std::nullopt);
void startProcess(const std::vector<std::string>& argv,
                  const std::optional<std::string>& bundleAt = std::nullopt,
                  const std::optional<Args>& as = std::nullopt);


}  // namespace hv
