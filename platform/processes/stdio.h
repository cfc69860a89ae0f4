// The three standard descriptors at start-up.
#pragma once

namespace hv::platform {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no file this
// program opens later (the lock file, the log) takes one of those numbers and receives
// what is meant for standard output or error. Called first thing in main.
void openStandardDescriptors();

}  // namespace hv::platform
