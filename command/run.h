#pragma once

namespace hv::command {

// Exit statuses.
enum Exit : int { done = 0, failed = 1, badUsage = 2, stopped = 3, busy = 4, timedOut = 5 };

// The whole command-line program: reads argv, runs the command, answers its exit status.
int run(int argc, char** argv);

}  // namespace hv::command
