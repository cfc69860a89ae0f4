/*
 * Turns the argument list into a Command or a BadUsage that says what is wrong. The verb is
 * settled first, because it decides which options the loop then accepts. Parsing stops at the
 * first error, and nothing on the disk is looked at, so a path is only known to be non-empty here.
 */
#include "command/command_line.h"

#include <cmath>
#include <cstdlib>

namespace hv::command {

// The statuses listed here must agree with the codes set in command/outcome.cpp, such as 4 for
// busy and 5 for timed-out.
const char* const usage =
    "usage: halvik-setup install [--dir PATH] [--no-dock] [--login | --no-login]\n"
    "                            [--if-needed] [--check] [--wait SECONDS] [--json]\n"
    "       halvik-setup uninstall [--dir PATH] [--remove-data] [--if-present] [--check]\n"
    "                              [--wait SECONDS] [--json]\n"
    "       halvik-setup status [--dir PATH] [--verify] [--json]\n"
    "       halvik-setup --help | --version\n"
    "\n"
    "--dir names the folder that holds Halvik.app, or the app itself.\n"
    "\n"
    "Exit status: 0 done, 1 refused or failed, 2 bad usage, 3 stopped by the user,\n"
    "4 another setup is running, 5 Halvik didn\u2019t quit within the --wait time,\n"
    "6 (status --verify) a copy differs from its seal.\n";

namespace {

// A number of seconds: digits with at most one decimal point, at most a day.
std::optional<double> seconds(const std::string& text) {
  if (text.empty() || text.size() > 12) return std::nullopt;
  bool point = false, digit = false;
  for (char c : text) {
    // A second point fails this test and the digit test, so "1.2.3" is refused, as are signs,
    // spaces and exponents.
    if (c == '.' && !point) {
      point = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      return std::nullopt;
    }
  }
  // Refuses a lone "."; ".5" and "5." both pass, as 0.5 and 5.
  if (!digit) return std::nullopt;
  double value = std::strtod(text.c_str(), nullptr);
  // The limit itself is allowed: "86400" passes and "86400.5" does not. Zero passes too.
  if (!std::isfinite(value) || value > 86400) return std::nullopt;
  return value;
}

}  // namespace

std::variant<Command, BadUsage> parse(const std::vector<std::string>& argv) {
  Command c;
  // The first element is the program's name, so fewer than two means no verb was given.
  if (argv.size() < 2) return BadUsage{"a command is needed"};
  const std::string& verb = argv[1];
  if (verb == "install") {
    c.verb = Command::Verb::install;
  } else if (verb == "uninstall") {
    c.verb = Command::Verb::uninstall;
  } else if (verb == "status") {
    c.verb = Command::Verb::status;
  } else if (verb == "--help" || verb == "-h" || verb == "help") {
    // Command starts out with the help verb, so it is returned as it stands, and whatever follows
    // on the line is ignored.
    return c;
  } else if (verb == "--version") {
    if (argv.size() > 2) return BadUsage{"--version takes nothing after it"};
    c.verb = Command::Verb::version;
    return c;
  } else {
    return BadUsage{"unknown command \u201C" + verb + "\u201D"};
  }
  // An option that belongs to another verb fails its test below and falls through to the last
  // branch, so "status --no-dock" is refused by name.
  const bool install = c.verb == Command::Verb::install;
  const bool uninstall = c.verb == Command::Verb::uninstall;
  for (size_t i = 2; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "--json") {
      c.json = true;
    } else if (arg == "--dir") {
      if (i + 1 >= argv.size() || argv[i + 1].empty()) return BadUsage{"--dir needs a path"};
      if (c.dir) return BadUsage{"--dir is given twice"};
      // The step forward consumes the value, so the loop doesn't read the path as an option.
      // Options with a value may be given once, while a repeated flag just sets the same true
      // again.
      c.dir = argv[++i];
    } else if (arg == "--no-dock" && install) {
      c.noDock = true;
    } else if (arg == "--login" && install) {
      c.login = true;
    } else if (arg == "--no-login" && install) {
      c.noLogin = true;
    } else if (arg == "--if-needed" && install) {
      c.ifNeeded = true;
    } else if (arg == "--remove-data" && uninstall) {
      c.removeData = true;
    } else if (arg == "--if-present" && uninstall) {
      c.ifPresent = true;
    } else if (arg == "--verify" && c.verb == Command::Verb::status) {
      c.verify = true;
    } else if (arg == "--check" && (install || uninstall)) {
      c.check = true;
    } else if (arg == "--wait" && (install || uninstall)) {
      if (i + 1 >= argv.size()) return BadUsage{"--wait needs a number of seconds"};
      if (c.wait) return BadUsage{"--wait is given twice"};
      std::optional<double> s = seconds(argv[++i]);
      if (!s) return BadUsage{"--wait needs a number of seconds, at most 86400"};
      c.wait = s;
    } else {
      return BadUsage{"\u201C" + arg + "\u201D is not an option of " + verb};
    }
  }
  // Checked after the loop, so the order of the two options makes no difference.
  if (c.login && c.noLogin) return BadUsage{"--login and --no-login can\u2019t both be given"};
  return c;
}

}  // namespace hv::command
