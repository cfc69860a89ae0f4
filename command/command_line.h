// What the command line asks for: one verb and its options.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace hv::command {

struct Command {
  enum class Verb { install, uninstall, status, help, version } verb = Verb::help;
  std::optional<std::string> dir;  // --dir PATH
  bool noDock = false;             // --no-dock
  bool login = false;              // --login
  bool noLogin = false;            // --no-login
  bool removeData = false;         // --remove-data
  bool json = false;               // --json
  bool ifNeeded = false;           // --if-needed: nothing when the copy there is current
  bool ifPresent = false;          // --if-present: nothing installed is no failure
  bool check = false;              // --check: every check, nothing touched
  bool verify = false;             // --verify: each copy checked item by item against its seal
  std::optional<double> wait;      // --wait SECONDS for the app to quit or answer
};

// The usage, as printed for --help and after a bad command line.
extern const char* const usage;

// Reads argv (argv[0] is the program's name): the command, or why it is not one.
struct BadUsage {
  std::string why;
};
std::variant<Command, BadUsage> parse(const std::vector<std::string>& argv);

}  // namespace hv::command
