// A process in which the kernel refuses some system calls with an error of the test's
// choosing (a seccomp filter), to see how code meets a file system or a kernel that
// answers so: a disk that fails a flush with EIO, a kernel without the no-replace rename.
#pragma once

#include <functional>
#include <optional>
#include <vector>

namespace hv::testing {

// Runs `check` in a child process in which each system call numbered in `calls` fails
// with `error` without being run. The child's exit status: 0 when `check` answered true,
// 1 when false, 128 plus the signal that ended it otherwise; absent when the filter could
// not be set here (the caller then skips, saying so).
std::optional<int> withCallsRefused(const std::vector<long>& calls, int error,
                                    const std::function<bool()>& check);

}  // namespace hv::testing
