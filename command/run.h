#pragma once

#include <string>

namespace hv::command {

// Exit statuses.
enum Exit : int { done = 0, failed = 1, badUsage = 2, stopped = 3, busy = 4, timedOut = 5, damaged = 6 };

// The whole command-line program: reads argv, runs the command, answers its exit status.
// `version` is what --version prints.
int run(int argc, char** argv, const std::string& version);

}  // namespace hv::command
