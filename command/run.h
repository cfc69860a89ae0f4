#pragma once

#include <optional>
#include <string>
#include <vector>

namespace hv::command {

// Exit statuses.
enum Exit : int { done = 0, failed = 1, badUsage = 2, stopped = 3, busy = 4, timedOut = 5, damaged = 6 };

// The whole command-line program: reads argv, runs the command, answers its exit status.
// `version` is what --version prints.
int run(int argc, char** argv, const std::string& version);
// The same for the words of a command line (the program's name first), with the setup
// bundle at `bundleAt` instead of around the executable, so that a test can run the
// program in process, over a world and a clock of its own.
int run(const std::vector<std::string>& words, const std::string& version,
        const std::optional<std::string>& bundleAt);

}  // namespace hv::command
