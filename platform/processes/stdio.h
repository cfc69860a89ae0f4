// The three standard descriptors: at start-up, and when their reader goes away.
#pragma once

namespace hv::platform {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no file this
// program opens later (the lock file, the log) takes one of those numbers and receives
// what is meant for standard output or error. Called first thing in main.
void openStandardDescriptors();

// A reader of our output that goes away (`| head -c1`) must not end the run half-way:
// writes to the closed pipe then fail with EPIPE instead of raising SIGPIPE. A handler
// rather than ignoring the signal, since an ignored signal stays ignored in the programs
// started from here, and a handler does not survive their exec.
void carryOnWhenOutputCloses();

}  // namespace hv::platform
