// What the command line asks for: one verb and its options.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace hv::command {

struct Command {
  enum class Verb { install, uninstall, status, help } verb = Verb::help;
  std::optional<std::string> dir;  // --dir PATH
  bool noDock = false;             // --no-dock
  bool login = false;              // --login
  bool removeData = false;         // --remove-data
  bool json = false;               // --json
};

// The usage, as printed for --help and after a bad command line.
extern const char* const usage;

// Reads argv (argv[0] is the program's name): the command, or why it is not one.
struct BadUsage {
  std::string why;
};
std::variant<Command, BadUsage> parse(const std::vector<std::string>& argv);

}  // namespace hv::command
