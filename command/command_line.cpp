#include "command/command_line.h"

namespace hv::command {

const char* const usage =
    "usage: halvik-setup install [--dir PATH] [--no-dock] [--login] [--json]\n"
    "       halvik-setup uninstall [--dir PATH] [--remove-data] [--json]\n"
    "       halvik-setup status [--json]\n"
    "\n"
    "Exit status: 0 done, 1 refused or failed, 2 bad usage, 3 stopped by the user,\n"
    "4 another setup is running.\n";

std::variant<Command, BadUsage> parse(const std::vector<std::string>& argv) {
  Command c;
  if (argv.size() < 2) return BadUsage{"a command is needed"};
  const std::string& verb = argv[1];
  if (verb == "install") {
    c.verb = Command::Verb::install;
  } else if (verb == "uninstall") {
    c.verb = Command::Verb::uninstall;
  } else if (verb == "status") {
    c.verb = Command::Verb::status;
  } else if (verb == "--help" || verb == "-h" || verb == "help") {
    return c;
  } else {
    return BadUsage{"unknown command \u201C" + verb + "\u201D"};
  }
  const bool install = c.verb == Command::Verb::install;
  const bool uninstall = c.verb == Command::Verb::uninstall;
  for (size_t i = 2; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "--json") {
      c.json = true;
    } else if (arg == "--dir" && (install || uninstall)) {
      if (i + 1 >= argv.size() || argv[i + 1].empty()) return BadUsage{"--dir needs a path"};
      if (c.dir) return BadUsage{"--dir is given twice"};
      c.dir = argv[++i];
    } else if (arg == "--no-dock" && install) {
      c.noDock = true;
    } else if (arg == "--login" && install) {
      c.login = true;
    } else if (arg == "--remove-data" && uninstall) {
      c.removeData = true;
    } else {
      return BadUsage{"\u201C" + arg + "\u201D is not an option of " + verb};
    }
  }
  return c;
}

}  // namespace hv::command
